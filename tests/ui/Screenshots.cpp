// Renders each surface of the interface in each of its states to OUTDIR/NAME.png, for a person to
// judge by eye: run scripts/screenshots.sh, which starts it on a private X server.
//
// Every row of kShots is one picture: a stable name, and how to bring the surface into that state
// and draw it. Add a row for each new view or state. A QML warning while drawing fails the run.

#include "core/AppState.h"
#include "tests/support/TestEnvironment.h"
#include "tests/ui/OnboardingFixture.h"
#include "tests/ui/QmlView.h"
#include "ui/common/Icon.h"
#include "ui/common/Palette.h"
#include "ui/common/UiNotifications.h"
#include "ui/menubar/MenubarController.h"
#include "ui/menubar/OnboardingController.h"
#include "ui/menubar/QtMenubarSurfaces.h"
#include "ui/menubar/Recorder.h"
#include "ui/settings/profiles/ProfilesPaneController.h"

#include <QApplication>
#include <QDir>
#include <QPainter>
#include <QStandardPaths>
#include <QTest>

#include <cstdio>
#include <functional>

// libdbus keeps a buffer past exit (Qt asks the session bus whether a tray exists).
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace zv {
namespace {

using MicMode = AppState::MicMode;

// The state a picture is drawn from: an AppState over in-memory defaults and fakes.
struct Scene {
  test::TestEnvironment env;
  std::unique_ptr<AppState> state;
  QStringList warnings;

  // Builds the state; `signedIn` stores a session token first.
  explicit Scene(bool signedIn = false) {
    if (signedIn) env.defaults.setString(AppSettings::keySessionToken, QStringLiteral("a.b.c"));
    state = std::make_unique<AppState>(env.env());
  }
};

using Render = std::function<QImage(Scene&)>;

struct Shot {
  const char* name;
  bool signedIn;
  std::function<void(AppState&)> setup;  // may be empty
  Render render;
};

// A view of the module with these properties and, unless `withState` is false, the scene's state
// as `appState`.
Render view(const char* path, QVariantMap extra = {}, bool withState = true) {
  return [path, extra, withState](Scene& scene) {
    QVariantMap properties = extra;
    if (withState) properties.insert(QStringLiteral("appState"), QVariant::fromValue(scene.state.get()));
    test::QmlView v(QString::fromLatin1(path), properties);
    QTest::qWait(50);  // icons load asynchronously
    const QImage image = v.grab();
    scene.warnings += v.warnings();
    return image;
  };
}

// The top-level window titled `title`, as the menu bar controller opened it on the real surfaces.
QImage grabWindow(const QString& title) {
  for (QWindow* w : QGuiApplication::topLevelWindows()) {
    auto* quick = qobject_cast<QQuickWindow*>(w);
    if (quick && w->isVisible() && w->title() == title) {
      if (!QTest::qWaitForWindowExposed(w)) return {};
      QTest::qWait(50);
      return quick->grabWindow();
    }
  }
  std::fprintf(stderr, "no window titled %s\n", qPrintable(title));
  return {};
}

// A window the controller opens through `open`, drawn on the real surfaces.
Render controllerWindow(const QString& title, void (ui::MenubarController::*open)()) {
  return [title, open](Scene& scene) {
    ui::QtMenubarSurfaces surfaces;
    ui::MenubarController menubar(*scene.state, surfaces, [] {});
    if (open) (menubar.*open)();
    return grabWindow(title);
  };
}

// The tray images, four times their size, on a light and a dark panel; the wave's twelve frames.
QImage trayIcons(Scene&) {
  const QStringList names = {"MenubarIcon", "MenubarIcon-muted", "MenubarIcon-live", "MenubarIcon-real"};
  constexpr int cell = 96, icon = 88;
  QImage sheet(cell * 12, cell * 3, QImage::Format_ARGB32);
  sheet.fill(ui::Palette::paper());
  QPainter p(&sheet);
  p.fillRect(0, cell, cell * 12, cell, QColor(0x2b, 0x2d, 0x33));
  for (int row = 0; row < 2; ++row) {
    for (int i = 0; i < names.size(); ++i) {
      if (const auto image = ui::renderIcon(names[i], QSize(icon, icon))) {
        p.drawImage(i * cell + 4, row * cell + 4, *image);
      }
    }
  }
  for (int i = 0; i < 12; ++i) {
    if (const auto image = ui::renderIcon(QStringLiteral("MenubarWave-%1").arg(i), QSize(icon, icon))) {
      p.drawImage(i * cell + 4, 2 * cell + 4, *image);
    }
  }
  return sheet;
}

// The settings window's view on the pane `section`, at the window's size.
Render settingsView(const char* section) {
  return [section](Scene& scene) {
    ui::UiNotifications notifications;
    test::QmlView v(QStringLiteral("settings/SettingsView.qml"),
                    {{"appState", QVariant::fromValue(scene.state.get())},
                     {"section", QString::fromLatin1(section)},
                     {"notifications", QVariant::fromValue(&notifications)}},
                    QSize(980, 640));
    v.root()->setSize(QSizeF(980, 640));
    QTest::qWaitFor([] { return false; }, 80);  // icons load asynchronously
    const QImage image = v.grab();
    scene.warnings += v.warnings();
    return image;
  };
}

// The push-to-talk key field on paper, idle or clicked into recording.
Render keyField(bool compact, bool recording) {
  return [compact, recording](Scene& scene) {
    test::QmlView v(QStringLiteral("settings/KeyRecorderField.qml"),
                    {{"appState", QVariant::fromValue(scene.state.get())}, {"compact", compact}}, QSize(180, 44));
    v.window().setColor(ui::Palette::paper());
    v.root()->setPosition({16, 12});
    if (recording) {
      const QPointF centre = v.root()->mapToScene(QPointF(v.root()->width() / 2, v.root()->height() / 2));
      QTest::mouseClick(&v.window(), Qt::LeftButton, {}, centre.toPoint());
    }
    QTest::qWait(50);
    const QImage image = v.grab();
    scene.warnings += v.warnings();
    return image;
  };
}

// Profiles for the pane's pictures: a mix of tones, files, rules and voices; the second active.
void someProfiles(AppState& s) {
  ProfilesStore& store = s.profiles();
  while (!store.profiles().empty()) store.remove(QUuid(store.profiles().front().id));
  Profile standup = ui::blankProfile();
  standup.name = QStringLiteral("Engineering Standup");
  standup.tone = QStringLiteral("Terse · technical · mirror tone");
  standup.rules = {Profile::Rule::defer, Profile::Rule::takeNotes, Profile::Rule::endCall};
  standup.knowledgeFiles = {ui::knowledgeFileFor(QUrl::fromLocalFile("/home/u/sprint-board.md"))};
  Profile client = ui::blankProfile();
  client.name = QStringLiteral("Client Discovery");
  client.tone = QStringLiteral("Curious, warm, asks one question at a time");
  client.voiceClipPath = QStringLiteral("/tmp/zorvane-clone-1700000000.wav");
  client.knowledgeFiles = {ui::knowledgeFileFor(QUrl::fromLocalFile("/home/u/pricing.pdf")),
                           ui::knowledgeFileFor(QUrl::fromLocalFile("/home/u/case-study.pdf"))};
  Profile untitled = ui::blankProfile();
  untitled.rules = {};
  for (const Profile& p : {standup, client, untitled}) store.add(p);
  store.setActive(client.id);
}

// The editor sheet on a filled-in profile, as the pane presents it.
QImage profileEditor(Scene&) {
  Profile p = ui::blankProfile();
  p.name = QStringLiteral("Client Discovery");
  p.tone = QStringLiteral("Curious, warm, asks one question at a time");
  p.systemPrompt = QStringLiteral(
      "You are <Name>'s stand-in on discovery calls. Listen for the client's goals and constraints,\n"
      "ask one short follow-up question at a time, and never commit to prices or dates.");
  p.rules = {Profile::Rule::defer, Profile::Rule::takeNotes, Profile::Rule::endCall};
  p.knowledgeFiles = {ui::knowledgeFileFor(QUrl::fromLocalFile("/home/u/pricing.pdf")),
                      ui::knowledgeFileFor(QUrl::fromLocalFile("/home/u/case-study-acme-2024.pdf"))};
  ui::ProfileEditorController editor(p, [](const Profile&) {}, [] {});
  test::QmlView v(QStringLiteral("settings/profiles/ProfileEditor.qml"), {{"editor", QVariant::fromValue(&editor)}});
  QTest::qWaitFor([] { return false; }, 80);
  const QImage image = v.grab();
  if (!v.warnings().isEmpty()) std::fprintf(stderr, "%s\n", qPrintable(v.warnings().join('\n')));
  return v.warnings().isEmpty() ? image : QImage();
}

// The wizard at `step`, over permissions and a driver that `setup` brings into the state drawn;
// `act` then works the view (the voice step's recorder belongs to the view).
Render onboarding(ui::OnboardingController::Step step, std::function<void(test::OnboardingFixture&)> setup = {},
                  std::function<void(test::QmlView&, test::OnboardingFixture&)> act = {}) {
  return [step, setup, act](Scene& scene) {
    test::OnboardingFixture f;
    f.audio.inputFormat = {44100, 1, SampleFormat::float32};
    if (setup) setup(f);
    test::QmlView v(QStringLiteral("menubar/OnboardingView.qml"),
                    {{"appState", QVariant::fromValue(f.state.get())}, {"step", int(step)}});
    if (act) act(v, f);
    QTest::qWait(50);  // icons load asynchronously
    const QImage image = v.grab();
    scene.warnings += v.warnings();
    return image;
  };
}

// The recorder of the wizard's voice step.
Recorder* recorderOf(test::QmlView& v) {
  return v.item(QStringLiteral("voiceRecorder"))->property("recorder").value<Recorder*>();
}

void denyBoth(test::OnboardingFixture& f) { f.setPermissions(PermissionLayer::denied, false); }

const std::vector<Shot>& shots() {
  using Step = ui::OnboardingController::Step;
  using Driver = test::OnboardingFixture::Driver;
  static const std::vector<Shot> table = {
      {"popover-signed-out", false, {}, view("menubar/MenubarPopoverView.qml")},
      {"popover-silence", true, [](AppState& s) { s.setMicMode(MicMode::silence); },
       view("menubar/MenubarPopoverView.qml")},
      {"popover-agent", true, [](AppState& s) { s.setMicMode(MicMode::agent); },
       view("menubar/MenubarPopoverView.qml")},
      {"popover-real", true, [](AppState& s) { s.setMicMode(MicMode::real); },
       view("menubar/MenubarPopoverView.qml")},
      {"popover-ptt-held", true,
       [](AppState& s) {
         s.setMicMode(MicMode::agent);
         s.setPttHeld(true);
       },
       view("menubar/MenubarPopoverView.qml")},
      // On a desktop without a tray (this X server has none) the popover opens as a window.
      {"no-tray-window", false, {}, controllerWindow(QStringLiteral("Zorvane"), nullptr)},
      {"onboarding-window", false, {},
       controllerWindow(QStringLiteral("Welcome to Zorvane"), &ui::MenubarController::showOnboarding)},
      {"onboarding-welcome", false, {}, onboarding(Step::welcome)},
      {"onboarding-consent", false, {}, onboarding(Step::consent)},
      {"onboarding-mic-waiting", false, {}, onboarding(Step::micPermission, denyBoth)},
      {"onboarding-mic-granted", false, {}, onboarding(Step::micPermission)},
      {"onboarding-screen-waiting", false, {}, onboarding(Step::screenPermission, denyBoth)},
      {"onboarding-screen-restart", false, {},
       onboarding(Step::screenPermission,
                  [](test::OnboardingFixture& f) {
                    denyBoth(f);
                    f.state->permissions().requestScreenRecording();
                  })},
      {"onboarding-screen-granted", false, {}, onboarding(Step::screenPermission)},
      {"onboarding-driver-missing", false, {},
       onboarding(Step::driver, [](test::OnboardingFixture& f) { f.setDriver(Driver::missing); })},
      {"onboarding-driver-installing", false, {},
       onboarding(Step::driver, [](test::OnboardingFixture& f) { f.setDriver(Driver::installing); })},
      {"onboarding-driver-error", false, {},
       onboarding(Step::driver,
                  [](test::OnboardingFixture& f) {
                    f.resourceBundle.reset();
                    f.state->driver().installDriver();
                  })},
      {"onboarding-driver-installed", false, {},
       onboarding(Step::driver, [](test::OnboardingFixture& f) { f.setDriver(Driver::installed); })},
      {"onboarding-voice", false, {}, onboarding(Step::voiceClone)},
      {"onboarding-voice-recording", false, {},
       onboarding(Step::voiceClone, {},
                  [](test::QmlView& v, test::OnboardingFixture& f) {
                    v.click(QStringLiteral("recordButton"));
                    f.elapsed.advance(42.3);
                    recorderOf(v)->tick();
                  })},
      {"onboarding-voice-recorded", false, {},
       onboarding(Step::voiceClone, {},
                  [](test::QmlView& v, test::OnboardingFixture& f) {
                    v.click(QStringLiteral("recordButton"));
                    f.elapsed.advance(12.6);
                    recorderOf(v)->tick();
                    v.click(QStringLiteral("recordButton"));
                  })},
      {"onboarding-done", false, {}, onboarding(Step::done)},
      {"settings-window", true, {},
       controllerWindow(QStringLiteral("Zorvane — Settings"), &ui::MenubarController::showSettingsWindow)},
      {"selftest-window", true, {},
       controllerWindow(QStringLiteral("Test your double"), &ui::MenubarController::showSelfTestWindow)},
      {"tray-icons", false, {}, trayIcons},
      {"settings-general", true, [](AppState& s) { s.setMicMode(MicMode::agent); }, settingsView("general")},
      {"settings-about", true, {}, settingsView("about")},
      {"key-field-idle", false, {}, keyField(false, false)},
      {"key-field-recording", false, {}, keyField(false, true)},
      {"key-field-compact-idle", false, {}, keyField(true, false)},
      {"key-field-compact-recording", false, {}, keyField(true, true)},
      {"settings-profiles-empty", true,
       [](AppState& s) {
         while (!s.profiles().profiles().empty()) s.profiles().remove(QUuid(s.profiles().profiles().front().id));
       },
       settingsView("profiles")},
      {"settings-profiles-builtin", true, {}, settingsView("profiles")},
      {"settings-profiles-several", true, someProfiles, settingsView("profiles")},
      {"profile-editor", true, {}, profileEditor},
      {"status-pill-amber", false, {},
       view("common/StatusPill.qml", {{"text", "NOT INSTALLED"}, {"tint", ui::Palette::accentAmber()}}, false)},
      {"status-pill-blue", false, {},
       view("common/StatusPill.qml", {{"text", "SIGNED IN"}, {"tint", ui::Palette::accentBlue()}}, false)},
  };
  return table;
}

}  // namespace
}  // namespace zv

int main(int argc, char** argv) {
  QStandardPaths::setTestModeEnabled(true);
  // Drawn by the software renderer: the same pictures on every machine, no GPU needed.
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QApplication app(argc, argv);
  const QStringList args = app.arguments();
  const QString outDir = args.size() > 1 ? args[1] : QStringLiteral("build/screenshots");
  const QString only = args.size() > 2 ? args[2] : QString();
  QDir().mkpath(outDir);
  int failures = 0;
  for (const zv::Shot& shot : zv::shots()) {
    if (!only.isEmpty() && only != QLatin1String(shot.name)) continue;
    zv::Scene scene(shot.signedIn);
    if (shot.setup) shot.setup(*scene.state);
    const QImage image = shot.render(scene);
    const QString path = outDir + u'/' + QLatin1String(shot.name) + QStringLiteral(".png");
    for (const QString& w : scene.warnings) std::fprintf(stderr, "%s: QML: %s\n", shot.name, qPrintable(w));
    if (image.isNull() || !image.save(path) || !scene.warnings.isEmpty()) {
      std::fprintf(stderr, "%s: FAILED\n", shot.name);
      ++failures;
      continue;
    }
    std::printf("%s (%dx%d)\n", qPrintable(path), image.width(), image.height());
  }
  return failures == 0 ? 0 : 1;
}
