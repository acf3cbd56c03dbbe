// What the application's windows cost, in this process: the application as its entry composes it
// (state, delegate, the desktop's Qt Quick surfaces and rendering settings) over a defaults file
// in $XDG_CONFIG_HOME, with a tray icon stood in by a button the program clicks itself. Each
// figure is printed as "<name> <value>" for scripts/uicost.sh, which compares them with
// ui_reference's in the same run.
//
//   ui_cost prepare PROFILES   writes a defaults file with that many profiles and launches once
//   ui_cost windows            start, the popover's first opening, then each window open and closed
//   ui_cost profiles           start to ready, then the settings window's Profiles pane
//   ui_cost agent TURNS        the popover open in agent mode while transcript turns arrive
//
// Run on an X server (the script starts Xvfb), with nothing of the user's: it writes its files
// under $XDG_CONFIG_HOME and reaches no network.

#include "bench/ProcessCost.h"
#include "app/AppDelegate.h"
#include "model/AppSettings.h"
#include "model/Profile.h"
#include "model/ProfilesStore.h"
#include "engine/ConversationManager.h"
#include "platform/defaults/JsonFileDefaultsStore.h"
#include "platform/desktop/UrlOpener.h"
#include "platform/http/QtHttpClient.h"
#include "platform/tasks/Clock.h"
#include "ui/UiModule.h"
#include "ui/popover/MenubarController.h"
#include "ui/popover/QtMenubarSurfaces.h"

#include <QApplication>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTimer>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

namespace zv {
namespace {

using bench::report;

class NoUrlOpener final : public UrlOpener {
 public:
  bool open(const QUrl&) override { return false; }
};

// The tray icon's stand-in: remembers the action, which the program runs as the user's click.
class ClickableButton final : public ui::StatusButton {
 public:
  void setImage(const ui::StatusImage&) override {}
  void setToolTip(const QString&) override {}
  void setAction(std::function<void()> action) override { action_ = std::move(action); }
  bool hasAnimation(const QString& key) const override { return key == key_; }
  void addAnimation(const QString& key, std::vector<QImage>, int) override { key_ = key; }
  void removeAnimation(const QString& key) override {
    if (key == key_) key_.clear();
  }
  QRect geometry() const override { return {600, 0, 24, 24}; }
  void showMessage(const QString&, const QString&, std::function<void()>) override {}

  void click() {
    if (action_) action_();
  }

 private:
  std::function<void()> action_;
  QString key_;
};

// The desktop's surfaces, but for the tray icon.
class Surfaces final : public ui::MenubarSurfaces {
 public:
  ClickableButton* button = nullptr;

  std::unique_ptr<ui::StatusButton> makeStatusButton() override {
    auto b = std::make_unique<ClickableButton>();
    button = b.get();
    return b;
  }
  std::unique_ptr<ui::Popover> makePopover(AppState& state, ui::PopoverActions actions, bool inWindow) override {
    return real_.makePopover(state, std::move(actions), inWindow);
  }
  ui::AppWindow* makeWindow(const ui::WindowSpec& spec) override { return real_.makeWindow(spec); }
  std::optional<QImage> image(const QString& name) const override { return real_.image(name); }
  std::optional<QImage> symbol(const QString& name, int size) const override { return real_.symbol(name, size); }
  void showDialog(const QString&, const QString&, const QString&, std::function<void()>) override {}

 private:
  ui::QtMenubarSurfaces real_;
};

QString defaultsPath() { return JsonFileDefaultsStore::standardPath(); }

using bench::settle;

QQuickWindow* visibleWindow(const QString& title) {
  for (QWindow* w : QGuiApplication::topLevelWindows()) {
    if (w->isVisible() && (title.isEmpty() || w->title() == title)) return qobject_cast<QQuickWindow*>(w);
  }
  return nullptr;
}

// Runs `open`, then the event loop until a visible window titled `title` ("": the popover, the
// one without a title) has drawn its first frame and `quietMs` more. Reports the CPU time of all
// that as NAME_cpu_ms and the time to the first frame as NAME_frame_ms.
void openAndReport(const char* name, const QString& title, const std::function<void()>& open, int quietMs = 300) {
  const double cpu0 = bench::cpuMs();
  const double wall0 = bench::wallMs();
  open();
  QQuickWindow* window = nullptr;
  for (QWindow* any : QGuiApplication::topLevelWindows()) {
    if (any->isVisible() && any->title() == title) window = qobject_cast<QQuickWindow*>(any);
  }
  const double frameAt = bench::waitForFrame(window);
  settle(quietMs);
  report((std::string(name) + "_cpu_ms").c_str(), bench::cpuMs() - cpu0);
  report((std::string(name) + "_frame_ms").c_str(), frameAt - wall0);
}

void closeWindow(const QString& title) {
  if (QQuickWindow* w = visibleWindow(title)) w->close();
  settle(300);
}

struct App {
  JsonFileDefaultsStore defaults{defaultsPath()};
  QtHttpClient http;
  NoUrlOpener urlOpener;
  SystemClock clock;
  Surfaces surfaces;
  AppDelegate delegate{AppEnvironment{.defaults = defaults, .http = http, .urlOpener = urlOpener, .clock = clock},
                       &surfaces};

  // Launches and runs the event loop until every task posted during the launch has run.
  void launch() {
    delegate.applicationDidFinishLaunching();
    QEventLoop loop;
    QTimer::singleShot(0, &loop, &QEventLoop::quit);
    loop.exec();
  }
  void clickTray() { surfaces.button->click(); }
};

int prepare(int count) {
  QFile::remove(defaultsPath());
  {
    JsonFileDefaultsStore defaults(defaultsPath());
    // No network: the backend is a closed local port.
    defaults.setString(QString::fromLatin1(AppSettings::keyBackendURL), QStringLiteral("ws://127.0.0.1:9"));
    defaults.setBool(QString::fromLatin1(AppState::keyOnboardingSeen), true);
    std::vector<Profile> profiles;
    for (int i = 0; i < count; ++i) {
      Profile p = defaultProfiles()[std::size_t(i) % defaultProfiles().size()];
      p.id = QUuid::createUuid();
      p.name = QStringLiteral("Meeting %1").arg(i + 1);
      profiles.push_back(std::move(p));
    }
    defaults.setData(QString::fromLatin1(ProfilesStore::profilesKey), encodeProfiles(profiles));
    defaults.setString(QString::fromLatin1(ProfilesStore::activeKey), uuidString(profiles.front().id));
  }
  // A first launch does what a first launch does to the file; the measured launches come after.
  App app;
  app.launch();
  settle(200);
  return 0;
}

// Start to ready, the popover's first opening, and each window open and closed.
int windows(double mainAt) {
  App app;
  app.launch();
  report("ready_ms", bench::wallMs() - mainAt);
  settle(500);
  bench::reportMemory("start");

  openAndReport("popover_open", QString(), [&] { app.clickTray(); });
  bench::reportMemory("popover");
  const double popover = bench::privateMB(true);
  report("popover_threads", bench::threadCount());

  const double popoverTotal = bench::privateMB();
  double most = popover;
  double mostAfterClose = popover;
  double mostTotal = popoverTotal;
  double mostTotalAfterClose = popoverTotal;
  struct Step {
    const char* name;
    QString title;
    void (ui::MenubarController::*show)();
  };
  const Step steps[] = {
      {"settings", QStringLiteral("Zorvane — Settings"), &ui::MenubarController::showSettingsWindow},
      {"selftest", QStringLiteral("Test your double"), &ui::MenubarController::showSelfTestWindow},
      {"onboarding", QStringLiteral("Welcome to Zorvane"), &ui::MenubarController::showOnboarding},
  };
  for (const Step& s : steps) {
    openAndReport((std::string(s.name) + "_open").c_str(), s.title, [&] { (app.delegate.menubar()->*s.show)(); });
    bench::reportMemory(s.name);
    const double open = bench::privateMB(true);
    mostTotal = std::max(mostTotal, bench::privateMB());
    closeWindow(s.title);
    bench::reportMemory(std::string(s.name) + "_closed");
    const double closed = bench::privateMB(true);
    mostTotalAfterClose = std::max(mostTotalAfterClose, bench::privateMB());
    most = std::max(most, open);
    mostAfterClose = std::max(mostAfterClose, closed);
    // The popover again, as the user goes back to it between windows.
    if (!visibleWindow(QString())) app.clickTray();
    settle(200);
  }
  report("most_mb", mostTotal);
  report("most_dirty_mb", most);
  report("closed_above_popover_mb", mostTotalAfterClose - popoverTotal);
  report("closed_above_popover_dirty_mb", mostAfterClose - popover);
  return 0;
}

// Start to ready with the stored profiles, whether the launch wrote the defaults file, the
// popover's profile menu, and the settings window's Profiles pane opened and closed.
int profiles(double mainAt) {
  struct stat before{};
  ::stat(QFile::encodeName(defaultsPath()).constData(), &before);
  const double cpu0 = bench::cpuMs();
  App app;
  app.launch();
  report("ready_ms", bench::wallMs() - mainAt);
  report("ready_cpu_ms", bench::cpuMs() - cpu0);
  settle(300);
  struct stat after{};
  ::stat(QFile::encodeName(defaultsPath()).constData(), &after);
  report("launch_wrote_file",
         before.st_ino != after.st_ino || before.st_mtim.tv_sec != after.st_mtim.tv_sec ||
                 before.st_mtim.tv_nsec != after.st_mtim.tv_nsec
             ? 1
             : 0);
  bench::reportMemory("start");

  openAndReport("popover_open", QString(), [&] { app.clickTray(); });
  bench::reportMemory("popover");

  const QString title = QStringLiteral("Zorvane — Settings");
  app.delegate.menubar()->showSettingsWindow();
  settle(300);
  const double settings = bench::privateMB(true);
  QQuickWindow* window = visibleWindow(title);
  if (!window || !window->contentItem()->childItems().value(0)) {
    std::fprintf(stderr, "ui_cost: no settings window\n");
    return 1;
  }
  QQuickItem* root = window->contentItem()->childItems().value(0);
  openAndReport("profiles_pane", title, [&] { root->setProperty("section", QStringLiteral("profiles")); });
  report("profiles_pane_dirty_mb", bench::privateMB(true) - settings);
  // The cards made, as the pane makes them when they scroll into view.
  const QRegularExpression cardName(QStringLiteral("^card\\d+$"));
  int cards = 0;
  const std::function<void(const QQuickItem*)> count = [&](const QQuickItem* item) {
    if (cardName.match(item->objectName()).hasMatch()) ++cards;
    for (const QQuickItem* child : item->childItems()) count(child);
  };
  count(window->contentItem());
  report("profiles_pane_cards", cards);
  closeWindow(title);
  settle(300);
  bench::reportMemory("closed");
  return 0;
}

// The popover open in agent mode: `turns` turns have arrived, then its cost over three seconds in
// which a turn arrives every second (the user's sentence, and the agent's reply half a second
// later).
int agent(int turns) {
  App app;
  app.launch();
  app.delegate.state().setMicMode(MicMode::agent);
  app.clickTray();
  settle(500);
  ConversationManager& conversation = app.delegate.state().conversation();
  int turn = 0;
  const auto say = [&] {
    ++turn;
    conversation.handleServerEvent(voiceevent::UserTranscript{
        QStringLiteral("Turn %1: could you say where the roadmap stands for the next quarter?").arg(turn)});
    QTimer::singleShot(500, &conversation, [&conversation, n = turn] {
      conversation.handleServerEvent(voiceevent::AgentResponse{
          QStringLiteral("Reply %1: the roadmap is on track; the two open items land in the first month.").arg(n)});
    });
  };
  for (int i = 0; i < turns; ++i) {
    say();
    settle(20);
  }
  settle(1000);
  QTimer every;
  QObject::connect(&every, &QTimer::timeout, say);
  const double cpu0 = bench::cpuMs();
  const long long switches0 = bench::contextSwitches();
  const double wall0 = bench::wallMs();
  every.start(1000);
  settle(3000);
  const double seconds = (bench::wallMs() - wall0) / 1000.0;
  report("agent_cpu_percent", (bench::cpuMs() - cpu0) / (10.0 * seconds));
  report("agent_wakeups_per_s", double(bench::contextSwitches() - switches0) / seconds);
  return 0;
}

}  // namespace
}  // namespace zv

int main(int argc, char** argv) {
  const double mainAt = zv::bench::wallMs();
  if (argc < 2) {
    std::fprintf(stderr, "usage: ui_cost prepare PROFILES | windows | profiles | agent TURNS\n");
    return 2;
  }
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QLoggingCategory::setFilterRules(QStringLiteral("dev.kelmor.zorvane.*=false"));
  zv::ui::configureRendering();
  const char* mode = argv[1];
  const int n = argc > 2 ? std::atoi(argv[2]) : 0;
  if (std::strcmp(mode, "prepare") == 0) return zv::prepare(std::max(1, n));
  if (std::strcmp(mode, "windows") == 0) return zv::windows(mainAt);
  if (std::strcmp(mode, "profiles") == 0) return zv::profiles(mainAt);
  if (std::strcmp(mode, "agent") == 0) return zv::agent(n);
  std::fprintf(stderr, "ui_cost: unknown mode %s\n", mode);
  return 2;
}
