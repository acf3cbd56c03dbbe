#pragma once

#include "ui/popover/MenubarSurfaces.h"

#include <QPointer>
#include <QSet>

#include <map>

namespace zv::test {

// Surfaces that draw nothing and record what the menu bar controller did with them. The image
// catalogue holds every tray image unless a test takes some out.
class FakeMenubarSurfaces final : public ui::MenubarSurfaces {
 public:
  struct Button final : ui::StatusButton {
    ui::StatusImage image;
    QString toolTip;
    std::function<void()> action;
    std::map<QString, std::size_t> animations;  // key → frame count
    // Fixed geometry, so tests can compare the popover's anchor with it.
    QRect where{100, 0, 24, 24};

    void setImage(const ui::StatusImage& i) override { image = i; }
    void setToolTip(const QString& text) override { toolTip = text; }
    void setAction(std::function<void()> a) override { action = std::move(a); }
    bool hasAnimation(const QString& key) const override { return animations.count(key) != 0; }
    // Only the frame count is kept, and the interval is ignored. animationStarts counts every add,
    // so a restart shows as a second start.
    void addAnimation(const QString& key, std::vector<QImage> frames, int) override {
      animations.emplace(key, frames.size());
      ++animationStarts;
    }
    void removeAnimation(const QString& key) override { animations.erase(key); }
    QRect geometry() const override { return where; }
    void showMessage(const QString& title, const QString& text, std::function<void()> onClicked) override {
      messages.push_back({title, text, std::move(onClicked)});
    }
    int animationStarts = 0;
    struct Message {
      QString title, text;
      std::function<void()> onClicked;
    };
    std::vector<Message> messages;
  };

  struct FakePopover final : ui::Popover {
    bool shown = false;
    bool inWindow = false;
    QRect anchor;
    // Counters let tests tell a show that happened from a popover that was already up.
    int shows = 0, closes = 0, activations = 0;
    ui::PopoverActions actions;

    bool isShown() const override { return shown; }
    void show(const QRect& a) override {
      shown = true;
      anchor = a;
      ++shows;
    }
    void close() override {
      shown = false;
      ++closes;
    }
    void activate() override { ++activations; }
  };

  class Window final : public ui::AppWindow {
   public:
    explicit Window(ui::WindowSpec s) : spec(std::move(s)) {}
    void bringToFront() override { ++fronts; }
    // As the desktop does: closing, then gone.
    void close() override {
      // closing is emitted while the window is still alive, so its handlers can run.
      Q_EMIT closing();
      // After this, the window's QPointer in windows reads null.
      delete this;
    }
    ui::WindowSpec spec;
    int fronts = 0;
  };

  bool hasTray = true;
  QSet<QString> missingImages;

  Button* button = nullptr;    // owned by the controller
  FakePopover* popover = nullptr;  // owned by the controller
  std::vector<QPointer<Window>> windows;  // every window made, in order; null once closed

  std::unique_ptr<ui::StatusButton> makeStatusButton() override {
    // Without a tray the controller gets no button, and button stays null.
    if (!hasTray) return nullptr;
    auto b = std::make_unique<Button>();
    button = b.get();
    return b;
  }
  // The latest popover replaces the pointer. Its actions are kept so tests can call them as the
  // popover would.
  std::unique_ptr<ui::Popover> makePopover(AppState&, ui::PopoverActions actions, bool inWindow) override {
    auto p = std::make_unique<FakePopover>();
    p->inWindow = inWindow;
    p->actions = std::move(actions);
    popover = p.get();
    return p;
  }
  // Nothing here owns the window: it frees itself in close().
  ui::AppWindow* makeWindow(const ui::WindowSpec& spec) override {
    auto* w = new Window(spec);
    windows.emplace_back(w);
    return w;
  }
  std::optional<QImage> image(const QString& name) const override {
    // Any name not listed as missing yields a 4×4 black image.
    if (missingImages.contains(name)) return std::nullopt;
    QImage i(4, 4, QImage::Format_ARGB32);
    i.fill(Qt::black);
    return i;
  }
  std::optional<QImage> symbol(const QString&, int pointSize) const override {
    // Symbols come back pointSize pixels square, so a test can check the fallback's size.
    return QImage(pointSize, pointSize, QImage::Format_ARGB32);
  }

  void showDialog(const QString& title, const QString& text, const QString& actionTitle,
                  std::function<void()> onAction) override {
    dialogs.push_back({title, text, actionTitle, std::move(onAction)});
  }
  struct Dialog {
    QString title, text, actionTitle;
    std::function<void()> onAction;
  };
  std::vector<Dialog> dialogs;

  // The open windows with this identifier ("zv.settings").
  std::vector<Window*> open(const QString& identifier) const {
    std::vector<Window*> found;
    for (const auto& w : windows) {
      // Closed windows are skipped because their QPointer is null.
      if (w && w->spec.identifier == identifier) found.push_back(w.data());
    }
    return found;
  }
};

}  // namespace zv::test
