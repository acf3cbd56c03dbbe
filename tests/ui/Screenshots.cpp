// Renders each surface of the interface in each of its states to OUTDIR/NAME.png, for a person to
// judge by eye: run scripts/screenshots.sh, which starts it on a private X server.
//
// Every row of kShots is one picture: a stable name, and how to bring the surface into that state
// and draw it. Add a row for each new view or state. A QML warning while drawing fails the run.

#include "core/AppState.h"
#include "model/VoicesStore.h"
#include "engine/ConversationManager.h"
#include "tests/support/TestEnvironment.h"
#include "core/PermissionsMonitor.h"
#include "core/SignIn.h"
#include "core/UpdaterService.h"
#include "tests/support/Jwt.h"
#include "tests/ui/FakeServicesState.h"
#include "tests/ui/onboarding/OnboardingFixture.h"
#include "tests/ui/QmlView.h"
#include "tests/ui/selftest/SelfTestRig.h"
#include "tests/ui/settings/SettingsTestSupport.h"
#include "ui/common/Icon.h"
#include "ui/common/Palette.h"
#include "ui/common/UiNotifications.h"
#include "ui/popover/MenubarController.h"
#include "ui/onboarding/OnboardingController.h"
#include "ui/popover/QtMenubarSurfaces.h"
#include "core/Recorder.h"
#include "tests/ui/settings/profiles/ProfileTestSupport.h"
#include "ui/settings/profiles/FilePicker.h"
#include "ui/settings/profiles/ProfilesPaneController.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QDir>
#include <QPainter>
#include <QScreen>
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
  // Holds the in-memory defaults and the loopback server. Renders use the server to answer voice
  // lists and update feeds.
  test::TestEnvironment env;
  // Owned by the scene. Most renders draw from it, but the insecure-download render replaces it
  // with a state built over its own feed.
  std::unique_ptr<AppState> state;
  // Warnings gathered from every view the render drew. main prints them, and any entry fails the
  // shot even when its picture was saved.
  QStringList warnings;

  // Builds the state; `signedIn` stores a session token first.
  explicit Scene(bool signedIn = false) {
    // The token is written into the defaults before AppState is built, so the state starts out
    // signed in.
    if (signedIn) env.defaults.setString(AppSettings::keySessionToken, QStringLiteral("a.b.c"));
    state = std::make_unique<AppState>(env.env());
  }
};

using Render = std::function<QImage(Scene&)>;

// One row of the table. main builds a Scene from signedIn, runs setup on its state and then calls
// render. A null image from render fails the row.
struct Shot {
  // Both the output file name and the name that main's optional filter argument matches.
  const char* name;
  bool signedIn;
  std::function<void(AppState&)> setup;  // may be empty
  Render render;
};

// A view of the module with these properties and, unless `withState` is false, the scene's state
// as `appState`.
Render view(const char* path, QVariantMap extra = {}, bool withState = true) {
  // The path is captured as a pointer to a literal. extra is copied into the closure, so the
  // Render stays valid after this call returns.
  return [path, extra, withState](Scene& scene) {
    QVariantMap properties = extra;
    // The status-pill rows pass false here and get no appState.
    if (withState) properties.insert(QStringLiteral("appState"), QVariant::fromValue(scene.state.get()));
    test::QmlView v(QString::fromLatin1(path), properties);
    QTest::qWait(50);  // icons load asynchronously
    const QImage image = v.grab();
    // Copied out before the view goes, because main judges the shot only by scene.warnings.
    scene.warnings += v.warnings();
    return image;
  };
}

// The top-level window titled `title`, as the menu bar controller opened it on the real surfaces.
QImage grabWindow(const QString& title) {
  // Takes the first visible QQuickWindow whose title matches exactly. Windows that are hidden, or
  // that are not Quick windows, are skipped.
  for (QWindow* w : QGuiApplication::topLevelWindows()) {
    auto* quick = qobject_cast<QQuickWindow*>(w);
    if (quick && w->isVisible() && w->title() == title) {
      // An empty image, which main counts as a failure, when the window is not exposed in time.
      if (!QTest::qWaitForWindowExposed(w)) return {};
      QTest::qWait(50);
      return quick->grabWindow();
    }
  }
  // Logged so that a failed row shows which title was looked for. The null image fails the row in
  // main.
  std::fprintf(stderr, "no window titled %s\n", qPrintable(title));
  return {};
}

// A window the controller opens through `open`, drawn on the real surfaces.
Render controllerWindow(const QString& title, void (ui::MenubarController::*open)()) {
  // With a null open, nothing is called after the controller is built, so the no-tray row draws
  // whatever window the controller opens by itself.
  return [title, open](Scene& scene) {
    ui::QtMenubarSurfaces surfaces;
    ui::MenubarController menubar(*scene.state, surfaces, [] {});
    if (open) (menubar.*open)();
    // The surfaces and the controller are destroyed only after the grab, while their window still
    // exists.
    return grabWindow(title);
  };
}

// The tray images, four times their size, on a light and a dark panel; the wave's twelve frames.
QImage trayIcons(Scene&) {
  // Each of these four images is drawn twice, once in row 0 on paper and once in row 1 on the dark
  // band.
  const QStringList names = {"MenubarIcon", "MenubarIcon-muted", "MenubarIcon-live", "MenubarIcon-real"};
  // Each 88-pixel icon sits 4 pixels inside its 96-pixel cell: 4 + 88 + 4 = 96.
  constexpr int cell = 96, icon = 88;
  // Twelve columns fit the twelve wave frames, and three rows hold light, dark and wave. The sheet
  // is 1152 × 288.
  QImage sheet(cell * 12, cell * 3, QImage::Format_ARGB32);
  sheet.fill(ui::Palette::paper());
  QPainter p(&sheet);
  // Only the middle row, y 96 to 191, is painted dark.
  p.fillRect(0, cell, cell * 12, cell, QColor(0x2b, 0x2d, 0x33));
  for (int row = 0; row < 2; ++row) {
    for (int i = 0; i < names.size(); ++i) {
      // renderIcon returns an optional. An icon that does not render leaves its cell blank and
      // does not fail the shot.
      if (const auto image = ui::renderIcon(names[i], QSize(icon, icon))) {
        p.drawImage(i * cell + 4, row * cell + 4, *image);
      }
    }
  }
  for (int i = 0; i < 12; ++i) {
    // The twelve frames, numbered 0 to 11, go across the third row on paper.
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
    // Resizing the window does not resize the root, which is parented into the content item, so
    // the root is sized to the window by hand.
    v.root()->setSize(QSizeF(980, 640));
    QTest::qWait(80);  // icons load asynchronously
    const QImage image = v.grab();
    scene.warnings += v.warnings();
    return image;
  };
}

// The About pane after an update check whose feed (the scene's loopback server) offers a newer
// version at a download address that is not https.
Render aboutWithInsecureDownload() {
  return [](Scene& scene) {
    // Queued before the new state is built, so that the one update check below receives this
    // answer.
    scene.env.server.enqueue(test::LoopbackHttpServer::Answer{
        200,
        "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><item><title>Zorvane 9.0</title>"
        "<enclosure url=\"http://downloads.example.com/Zorvane-9.0.tar.gz\" version=\"9.0\"/></item></channel></rss>"});
    AppEnvironment env = scene.env.env();
    // The feed address is set at construction, which is why a fresh AppState is built over it
    // rather than changing the scene's state.
    env.updateFeed = QUrl(scene.env.server.origin() + QStringLiteral("/appcast.xml"));
    scene.state = std::make_unique<AppState>(env);
    scene.state->updater().checkForUpdates();
    (void)QTest::qWaitFor([&] { return scene.state->updater().status() != UpdaterService::Status::checking; }, 10000);
    // Draws through the same path as the plain About row, on the scene that now holds the new
    // state.
    return settingsView("about")(scene);
  };
}

// The push-to-talk key field on paper, idle or clicked into recording.
Render keyField(bool compact, bool recording) {
  return [compact, recording](Scene& scene) {
    test::QmlView v(QStringLiteral("common/KeyRecorderField.qml"),
                    {{"appState", QVariant::fromValue(scene.state.get())}, {"compact", compact}}, QSize(180, 44));
    // Paper instead of the view's default white, matching the surface the field sits on.
    v.window().setColor(ui::Palette::paper());
    // Leaves a 16 × 12 margin around the field inside the 180 × 44 window.
    v.root()->setPosition({16, 12});
    if (recording) {
      // A click in the centre of the field puts it into recording, as a user's click would.
      const QPointF centre = v.root()->mapToScene(QPointF(v.root()->width() / 2, v.root()->height() / 2));
      QTest::mouseClick(&v.window(), Qt::LeftButton, {}, centre.toPoint());
    }
    QTest::qWait(50);
    const QImage image = v.grab();
    scene.warnings += v.warnings();
    return image;
  };
}

// The settings window on `section` over a state with fake permissions, installer and delays,
// brought into its state by `setup` and then, on screen, by `interact` (clicks and keys).
Render servicesSettings(const char* section, std::function<void(test::FakeServicesState&)> setup,
                        std::function<void(test::QmlView&)> interact = {}) {
  // Copies section, setup and interact into the closure, so the Render outlives this call.
  return [=](Scene& scene) {
    // Draws from this fixture's state, not from the scene's. The scene is used only to collect
    // warnings, so the row's signedIn flag has no effect here.
    test::FakeServicesState f;
    if (setup) setup(f);
    ui::UiNotifications notifications;
    // Taller than the plain settings window, so that the account and permission panes fit without
    // scrolling.
    const QSize size(980, 900);
    test::QmlView v(QStringLiteral("settings/SettingsView.qml"),
                    {{"appState", QVariant::fromValue(f.state.get())},
                     {"section", QString::fromLatin1(section)},
                     {"notifications", QVariant::fromValue(&notifications)}},
                    size);
    v.root()->setSize(size);
    // Runs after the view is shown, so the clicks land on items that are laid out.
    if (interact) interact(v);
    QTest::qWait(50);  // icons load asynchronously
    const QImage image = v.grab();
    scene.warnings += v.warnings();
    return image;
  };
}

// A signed-in account on a paid plan, part-way through its minutes.
void signedInAccount(test::FakeServicesState& f) {
  AppState& s = *f.state;
  // The token is a JWT built with an email claim, so the account pane has an address to read from
  // it.
  s.settings().setBackendURL(QStringLiteral("wss://api.zorvane.app"));
  s.settings().setSessionToken(test::makeJwt({{"email", "ada@example.com"}}));
  s.setAccountEmail(QStringLiteral("ada@example.com"));
  s.setPlan(QStringLiteral("Zorvane Pro"));
  s.setCycle(QStringLiteral("Monthly"));
  s.setSubscription(AppState::SubscriptionStatus::active);
  // 215 of 600 minutes used leaves 385. The over-quota row later raises the used count past the
  // quota.
  s.setMinutesQuota(600);
  s.setMinutesUsed(215);
  s.setRenewsOn(QDateTime(QDate(2026, 9, 14), QTime(12, 0), Qt::UTC));
}

void expandDeveloperOptions(test::QmlView& v) { test::clickItem(v, "developerOptionsToggle"); }

// Profiles for the pane's pictures: a mix of tones, files, rules and voices; the second active.
void someProfiles(AppState& s) {
  // Removing the front profile until none is left clears out the built-in profiles, so the cards
  // below sit at known positions: 0, 1 and 2.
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
  // Cleared, unlike the first profile's rules, so that one card shows no rules. Its name stays
  // whatever blankProfile gives.
  untitled.rules = {};
  for (const Profile& p : {standup, client, untitled}) store.add(p);
  // Set after all three are added, making the second card the active one.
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
  // Both callbacks do nothing, so whatever the sheet saves or cancels reaches no store.
  ui::ProfileEditorController editor(p, [](const Profile&) {}, [] {});
  test::QmlView v(QStringLiteral("settings/profiles/ProfileEditor.qml"), {{"editor", QVariant::fromValue(&editor)}});
  QTest::qWait(80);
  const QImage image = v.grab();
  // This render prints its own warnings and fails by returning a null image, instead of adding the
  // warnings to scene.warnings.
  if (!v.warnings().isEmpty()) std::fprintf(stderr, "%s\n", qPrintable(v.warnings().join('\n')));
  return v.warnings().isEmpty() ? image : QImage();
}

// The account's voices as the loopback backend lists them for the voice row.
constexpr char kVoices[] = R"([{"voice_id":"v1","name":"My voice"},{"voice_id":"v2","name":"Calm narrator"}])";

// Finds an item by name among the window's items, menus included.
QQuickItem* findItem(QQuickItem* in, const QString& name) {
  // A depth-first, pre-order walk over visual children, starting with the item itself. The first
  // match wins.
  if (in->objectName() == name) return in;
  for (QQuickItem* child : in->childItems()) {
    if (QQuickItem* found = findItem(child, name)) return found;
  }
  return nullptr;
}

// The popover (FILE "MenubarPopoverView.qml") or one of its sections at the popover's inner width
// on paper with the popover's margins, with the account's voices listed; `click` names an item to
// click before the picture (a menu's button, the key field), and `extraHeight` makes room for
// what opens.
Render popoverPart(const char* file, const char* click = nullptr, int extraHeight = 0, const char* voices = kVoices,
                   std::function<void(test::QmlView&)> then = {}) {
  return [file, click, extraHeight, voices, then](Scene& scene) {
    // Every request to the loopback server gets this list, so the voice fetch succeeds whatever
    // path it uses.
    scene.env.server.setDefaultAnswer(test::LoopbackHttpServer::json(200, voices));
    const bool whole = QLatin1String(file) == QLatin1String("MenubarPopoverView.qml");
    QVariantMap properties{{"appState", QVariant::fromValue(scene.state.get())}};
    // Sections get 324, the 360-pixel window less the 18-pixel margin on each side.
    if (!whole) properties.insert(QStringLiteral("width"), 324);
    const QString path = (whole ? QStringLiteral("popover/") : QStringLiteral("popover/sections/")) + QLatin1String(file);
    // Starts 2000 pixels tall so nothing is cut off before the height is measured. The window is
    // shrunk to fit below.
    test::QmlView v(path, properties, QSize(360, 2000));
    v.window().setColor(ui::Palette::paper());
    if (!whole) v.root()->setPosition({18, 18});
    // Voices are fetched only for a signed-in scene, so the wait is skipped for signed-out rows,
    // whose store would stay empty for the whole 3 s.
    if (!scene.state->settings().sessionToken().isEmpty()) {
      (void)QTest::qWaitFor([&] { return !scene.state->voicesStore().voices().isEmpty(); }, 3000);
    }
    v.grab();  // lays the view out
    const int margin = whole ? 0 : 18;
    // For example, a section 300 pixels high gives 300 + 36 = 336, and 376 with 40 extra for a
    // message that opens below.
    v.window().resize(360, int(v.root()->height()) + 2 * margin + extraHeight);
    if (click) {
      // Searches from the content item, not the root, so that items outside the root's own
      // children are found too.
      if (QQuickItem* it = findItem(v.window().contentItem(), QString::fromLatin1(click))) {
        const QPointF centre = it->mapToScene(QPointF(it->width() / 2, it->height() / 2));
        QTest::mouseClick(&v.window(), Qt::LeftButton, {}, centre.toPoint());
      } else {
        // A missing target is recorded as a warning and fails the shot, rather than quietly
        // drawing the unclicked state.
        scene.warnings += QStringLiteral("no item named %1").arg(QLatin1String(click));
      }
    }
    // Runs after the click, such as a key press while the field records.
    if (then) then(v);
    QTest::qWait(50);  // icons load asynchronously
    const QImage image = v.grab();
    scene.warnings += v.warnings();
    return image;
  };
}

// The wizard at `step`, over permissions and a driver that `setup` brings into the state drawn;
// `act` then works the view (the voice step's recorder belongs to the view).
Render onboarding(ui::OnboardingController::Step step, std::function<void(test::OnboardingFixture&)> setup = {},
                  std::function<void(test::QmlView&, test::OnboardingFixture&)> act = {}) {
  return [step, setup, act](Scene& scene) {
    test::OnboardingFixture f;
    // A 44,100 Hz mono float input, set before setup, so setup can still change it.
    f.audio.inputFormat = {44100, 1, SampleFormat::float32};
    if (setup) setup(f);
    test::QmlView v(QStringLiteral("onboarding/OnboardingView.qml"),
                    {{"appState", QVariant::fromValue(f.state.get())}, {"step", int(step)}});
    if (act) act(v, f);
    QTest::qWait(50);  // icons load asynchronously
    const QImage image = v.grab();
    scene.warnings += v.warnings();
    return image;
  };
}

// A conversation's texts as its events leave them, after the mode's tasks have run.
void transcript(AppState& s, const QString& user, const QString& agent) {
  // Lets the tasks that setMicMode queued run first, so the events below land on the mode's
  // conversation. An empty text sends no event.
  QTest::qWait(50);
  if (!user.isEmpty()) s.conversation().handleServerEvent(voiceevent::UserTranscript{user});
  if (!agent.isEmpty()) s.conversation().handleServerEvent(voiceevent::AgentResponse{agent});
}

// The self-test window's view over a real engine that `drive` brings into a state (against a
// loopback peer and a fake microphone); false from it fails the picture.
Render selfTestView(std::function<bool(test::SelfTestRig&)> drive) {
  return [drive](Scene& scene) {
    // The rig's backend lists two voices, and the code waits up to 5 s for the engine to load them
    // before driving the test.
    test::SelfTestRig rig;
    rig.answerVoices({{"v1", "Ada (warm)"}, {"v2", "Studio take 2"}});
    rig.engine->loadVoices();
    (void)QTest::qWaitFor([&] { return !rig.engine->voices().isEmpty(); }, 5000);
    // An empty drive leaves the test idle. A drive that returns false gives a null image and a
    // warning, so the row fails.
    if (drive && !drive(rig)) {
      scene.warnings << QStringLiteral("the self-test did not reach its state");
      return QImage();
    }
    // Drawn through view(), so the scene's state is passed as appState alongside the test.
    return view("selftest/SelfTestView.qml", {{"test", QVariant::fromValue(rig.test())}})(scene);
  };
}

bool selfTestTalk(test::SelfTestRig& rig) {
  using Speaker = SelfTest::Turn::Speaker;
  // The voice is chosen before activation, so the session starts with v1.
  rig.engine->setSelectedVoiceID(QStringLiteral("v1"));
  // The chain stops at the first step that fails, and that false fails the picture.
  return rig.activate() && rig.feedLevel(0.012f) &&
         rig.say(Speaker::user, "Can you give the team a quick status on the release?") &&
         rig.say(Speaker::agent,
                 "Sure. The build is green, the last two fixes landed this morning, and we ship on Thursday "
                 "unless the load test says otherwise.") &&
         rig.say(Speaker::user, "What about the migration?") &&
         rig.say(Speaker::agent, "Scheduled for Wednesday night, with a rollback plan ready.");
}

// The recorder of the wizard's voice step.
Recorder* recorderOf(test::QmlView& v) {
  // The recorder is owned by the voice step's item, not by the fixture, so it is reached through
  // that item's property.
  return v.item(QStringLiteral("voiceRecorder"))->property("recorder").value<Recorder*>();
}

// The microphone is denied and screen recording is refused, which gives the wizard's waiting
// states.
void denyBoth(test::OnboardingFixture& f) { f.setPermissions(PermissionLayer::denied, false); }

// The profile editor's "Add files" as the user clicks it: the file dialog that opens over the
// sheet, in a folder of a few documents.
QImage profileEditorPicker(Scene& scene) {
  QTemporaryDir dir;
  // Three empty files, so the dialog lists exactly three entries. The folder is deleted when the
  // function returns.
  for (const char* name : {"agenda.md", "pricing.pdf", "case-study-acme-2024.pdf"}) {
    QFile f(dir.filePath(QString::fromLatin1(name)));
    (void)f.open(QIODevice::WriteOnly);
  }
  ui::ProfileEditorController editor(ui::blankProfile(), [](const Profile&) {}, [] {});
  test::QmlView v(QStringLiteral("settings/profiles/ProfileEditor.qml"), {{"editor", QVariant::fromValue(&editor)}});
  // Clicking is what makes the picker create and open its dialog. The dialog is read from the
  // root's picker property afterwards.
  test::clickItem(v, "addFiles");
  auto* picker = v.root()->property("picker").value<ui::FilePicker*>();
  QFileDialog* dialog = picker ? picker->dialog() : nullptr;
  if (!dialog) {
    scene.warnings << QStringLiteral("no file dialog opened");
    return {};
  }
  dialog->setDirectory(dir.path());
  dialog->resize(720, 460);
  (void)QTest::qWaitFor([&] { return dialog->findChild<QAbstractItemView*>("listView")->model()->rowCount(
                                         dialog->findChild<QAbstractItemView*>("listView")->rootIndex()) == 3; },
                        3000);
  QTest::qWait(100);
  // The dialog is a widget window, so it is grabbed as a widget and not through the Quick window.
  const QImage image = dialog->grab().toImage();
  // Closed so that no dialog stays open once the editor and its view go.
  dialog->reject();
  scene.warnings += v.warnings();
  return image;
}

// The editor sheet with a prompt longer than its scrolling area.
QImage profileEditorLong(Scene& scene) {
  Profile p = ui::blankProfile();
  p.name = QStringLiteral("Board review");
  // Thirty copies of the line make the prompt longer than the sheet's scroll area.
  p.systemPrompt = QStringLiteral("Answer for the board in short, plain sentences; cite the figure and its source.\n").repeated(30);
  ui::ProfileEditorController editor(p, [](const Profile&) {}, [] {});
  test::QmlView v(QStringLiteral("settings/profiles/ProfileEditor.qml"), {{"editor", QVariant::fromValue(&editor)}});
  QTest::qWait(80);
  const QImage image = v.grab();
  scene.warnings += v.warnings();
  return image;
}

// Voices whose names are longer than the popover is wide.
constexpr char kLongVoices[] =
    R"json([{"voice_id":"v1","name":"My voice"},)json"
    R"json({"voice_id":"v2","name":"Calm narrator for long product walkthroughs and quarterly reviews (studio take 3)"}])json";

// Super+Left pressed while the key field records: a key push-to-talk can't take.
void pressUnusableKey(test::QmlView& v) { QTest::keyClick(&v.window(), Qt::Key_Left, Qt::MetaModifier); }

// The whole screen of a first start on a desktop without a tray, as the delegate opens it: the
// wizard, and nothing over it.
QImage firstStartWithoutTray(Scene& scene) {
  ui::QtMenubarSurfaces surfaces;
  ui::MenubarController menubar(*scene.state, surfaces, [] {});
  // On a desktop without a tray, this opens the wizard window on its own.
  menubar.showOnboarding();
  // The grab serves only as a wait for the wizard window to appear. When it does, another 100 ms
  // let it draw.
  if (!grabWindow(QStringLiteral("Welcome to Zorvane")).isNull()) QTest::qWait(100);
  QScreen* screen = QGuiApplication::primaryScreen();
  // Window id 0 grabs the whole primary screen, so the picture shows everything on screen and not
  // only the wizard.
  return screen ? screen->grabWindow(0).toImage() : QImage();
}

// The General pane with the key field recording after a key push-to-talk can't take.
QImage generalPaneKeyRefused(Scene& scene) {
  ui::UiNotifications notifications;
  test::QmlView v(QStringLiteral("settings/SettingsView.qml"),
                  {{"appState", QVariant::fromValue(scene.state.get())},
                   {"section", QStringLiteral("general")},
                   {"notifications", QVariant::fromValue(&notifications)}},
                  QSize(980, 640));
  v.root()->setSize(QSizeF(980, 640));
  QTest::qWait(80);
  // The field is clicked into recording before the key press, so the refusal happens while it
  // records.
  test::clickItem(v, "keyField");
  pressUnusableKey(v);
  QTest::qWait(50);
  const QImage image = v.grab();
  scene.warnings += v.warnings();
  return image;
}

// The Profiles pane's delete confirmation for the card `card`, over the pane's own window.
Render profilesDelete(int card) {
  return [card](Scene& scene) {
    // someProfiles leaves three cards at 0 to 2, and the long name added next becomes card 3.
    // profilesDelete(0) therefore asks about the first of the three, and profilesDelete(3) about
    // the long name.
    someProfiles(*scene.state);
    Profile longName = ui::blankProfile();
    longName.name = QStringLiteral("Quarterly planning with the regional sales leads, finance and the new "
                                   "partner team from the Lisbon office");
    scene.state->profiles().add(longName);
    test::QmlView v(QStringLiteral("settings/profiles/ProfilesPane.qml"), {{"appState", QVariant::fromValue(scene.state.get())}},
                    QSize(700, 560));
    v.window().setColor(ui::Palette::paper());
    auto* controller = v.root()->findChild<ui::ProfilesPaneController*>();
    // The controller takes the id without braces. With no controller found, nothing is asked and
    // the plain pane is drawn.
    if (controller) controller->askDelete(scene.state->profiles().profiles()[size_t(card)].id.toString(QUuid::WithoutBraces));
    test::settle(v);
    QTest::qWait(50);
    const QImage image = v.grab();
    scene.warnings += v.warnings();
    return image;
  };
}

// The active-profile section with the pointer resting on the monitor toggle, on or off.
Render monitorHelp(bool on) {
  return [on](Scene& scene) {
    // Set before the view is built, so the toggle starts in that position.
    scene.state->settings().setMonitorAgentVoice(on);
    test::QmlView v(QStringLiteral("popover/sections/ActiveProfileSection.qml"),
                    {{"appState", QVariant::fromValue(scene.state.get())}, {"width", 324}}, QSize(360, 200));
    v.window().setColor(ui::Palette::paper());
    v.root()->setPosition({18, 18});
    QObject* help = v.root()->findChild<QObject*>("monitorHelp");
    QQuickItem* toggle = v.item("monitorToggle");
    // A null image, which fails the row, when the tooltip or the toggle is missing.
    if (!help || !toggle) return QImage();
    // A zero delay lets the tooltip open as soon as the pointer arrives, so the 3 s wait below is
    // enough.
    help->setProperty("delay", 0);
    QTest::mouseMove(&v.window(), toggle->mapToScene({toggle->width() / 2, toggle->height() / 2}).toPoint());
    (void)QTest::qWaitFor([&] { return help->property("opened").toBool(); }, 3000);
    QTest::qWait(50);
    const QImage image = v.grab();
    scene.warnings += v.warnings();
    return image;
  };
}

// The self-test after a failed attempt, the moment "Start" is pressed again.
Render selfTestRetry() {
  return [](Scene& scene) {
    test::SelfTestRig rig;
    // With the token cleared, the start below fails, and the view is created over that failed
    // attempt.
    rig.settings.setSessionToken(QString());
    rig.engine->start();
    test::QmlView v(QStringLiteral("selftest/SelfTestView.qml"),
                    {{"appState", QVariant::fromValue(scene.state.get())}, {"test", QVariant::fromValue(rig.test())}});
    // This click is the second start. The picture is taken 50 ms later, while it is still under
    // way.
    test::clickItem(v, "startButton");
    QTest::qWait(50);
    const QImage image = v.grab();
    scene.warnings += v.warnings();
    return image;
  };
}

// Two profiles whose long names differ only at the end, as "Duplicate" leaves them.
void duplicatedLongName(AppState& s) {
  ProfilesStore& store = s.profiles();
  while (!store.profiles().empty()) store.remove(QUuid(store.profiles().front().id));
  Profile p = ui::blankProfile();
  p.name = QStringLiteral("Quarterly business review with the enterprise customer advisory board");
  p.tone = QStringLiteral("Calm, precise, defers numbers to the follow-up");
  store.add(p);
  // Added after the original, so the duplicate is the second card and the original stays active.
  store.add(ui::duplicateOf(p));
  store.setActive(p.id);
}

const std::vector<Shot>& shots() {
  using Step = ui::OnboardingController::Step;
  using Driver = test::OnboardingFixture::Driver;
  // Static, so it is built once, on the first call from main, which comes after the QApplication
  // exists.
  static const std::vector<Shot> table = {
      {"popover-signed-out", false, {}, popoverPart("MenubarPopoverView.qml")},
      // A sign-in link that arrived when no sign-in was pending (too late, or after a restart).
      {"popover-sign-in-link-expired", false,
       [](AppState& s) { s.signIn().handleDeepLink(QStringLiteral("zorvane://signed-in?jwt=a.b.c")); },
       popoverPart("MenubarPopoverView.qml")},
      {"popover-silence", true, [](AppState& s) { s.setMicMode(MicMode::silence); },
       popoverPart("MenubarPopoverView.qml")},
      {"popover-agent", true, [](AppState& s) { s.setMicMode(MicMode::agent); },
       popoverPart("MenubarPopoverView.qml")},
      {"popover-real", true, [](AppState& s) { s.setMicMode(MicMode::real); },
       popoverPart("MenubarPopoverView.qml")},
      {"popover-ptt-held", true,
       [](AppState& s) {
         s.setMicMode(MicMode::agent);
         // Held on top of agent mode, so the popover shows talking through the agent.
         s.setPttHeld(true);
       },
       popoverPart("MenubarPopoverView.qml")},
      // On a desktop without a tray (this X server has none) the popover opens as a window.
      {"no-tray-window", false, [](AppState& s) { s.setHasSeenOnboarding(true); },
       controllerWindow(QStringLiteral("Zorvane"), nullptr)},
      // A first start without a tray: the wizard alone; the popover's window follows it.
      {"first-start-no-tray-screen", false, {}, firstStartWithoutTray},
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
                    // Screen recording is asked for after both have been denied, which gives the
                    // state that the row's name calls restart.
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
                    // Without the resource bundle, the install has nothing to copy, which gives
                    // the error state.
                    f.resourceBundle.reset();
                    f.state->driver().installDriver();
                  })},
      {"onboarding-driver-installed", false, {},
       onboarding(Step::driver, [](test::OnboardingFixture& f) { f.setDriver(Driver::installed); })},
      {"onboarding-driver-no-pkexec", false, {},
       onboarding(Step::driver,
                  [](test::OnboardingFixture& f) {
                    f.state->driver().installDriver();
                    // The fake runner holds the script until it is finished. Finishing with
                    // cannotStart reports that the administrator tool could not be launched.
                    f.runner.finish({.ok = false, .message = {}, .failure = PrivilegedFailure::cannotStart});
                  })},
      {"onboarding-driver-reinstall-failed", false, {},
       onboarding(Step::driver,
                  [](test::OnboardingFixture& f) {
                    f.setDriver(Driver::installed);
                    f.state->driver().installDriver();
                    // A reinstall over an installed driver that is refused, so the step shows an
                    // installed driver whose reinstall failed.
                    f.runner.finish({.ok = false, .message = {}, .failure = PrivilegedFailure::notAuthorized});
                  })},
      {"onboarding-driver-host-fails", false, {},
       onboarding(Step::driver,
                  [](test::OnboardingFixture& f) {
                    f.setDriver(Driver::installed);
                    // The host is started after the driver is installed, so its failure is the
                    // state that the step shows.
                    f.state->audioHost().start();
                  })},
      {"onboarding-voice", false, {}, onboarding(Step::voiceClone)},
      {"onboarding-voice-recording", false, {},
       onboarding(Step::voiceClone, {},
                  [](test::QmlView& v, test::OnboardingFixture& f) {
                    v.click(QStringLiteral("recordButton"));
                    // The clock is moved 42.3 s, and tick makes the recorder read it, so the
                    // elapsed time shows without waiting.
                    f.elapsed.advance(42.3);
                    recorderOf(v)->tick();
                  })},
      {"onboarding-voice-recorded", false, {},
       onboarding(Step::voiceClone, {},
                  [](test::QmlView& v, test::OnboardingFixture& f) {
                    v.click(QStringLiteral("recordButton"));
                    f.elapsed.advance(12.6);
                    recorderOf(v)->tick();
                    // The second click stops the recording after 12.6 s, which leaves a finished
                    // clip.
                    v.click(QStringLiteral("recordButton"));
                  })},
      {"onboarding-done", false, {}, onboarding(Step::done)},
      {"settings-window", true, {},
       controllerWindow(QStringLiteral("Zorvane — Settings"), &ui::MenubarController::showSettingsWindow)},
      {"selftest-window", true, {},
       controllerWindow(QStringLiteral("Test your double"), &ui::MenubarController::showSelfTestWindow)},
      {"selftest-idle", false, {}, selfTestView({})},
      {"selftest-connecting", false, {},
       selfTestView([](test::SelfTestRig& r) {
         r.engine->start();
         // The drive succeeds once the engine reports connecting. The picture is taken in that
         // state.
         return r.waitConnecting();
       })},
      {"selftest-active", false, {}, selfTestView(selfTestTalk)},
      {"selftest-error", false, {},
       selfTestView([](test::SelfTestRig& r) {
         // A zero-rate, zero-channel input. The drive succeeds when the engine reaches connecting
         // and confirm() then fails.
         r.fakeAudio.inputFormat = {0, 0, SampleFormat::float32};
         r.engine->start();
         return r.waitConnecting() && !r.confirm();
       })},
      {"selftest-error-refused", false, {},
       selfTestView([](test::SelfTestRig& r) {
         // Nothing listens on port 1 of the loopback address, so the connection is refused. The
         // drive waits up to 5 s for the error status.
         r.settings.setBackendURL(QStringLiteral("wss://127.0.0.1:1"));
         r.engine->start();
         return QTest::qWaitFor([&] { return r.engine->status().kind == SelfTest::Status::Kind::error; }, 5000);
       })},
      {"selftest-retry-connecting", false, {}, selfTestRetry()},
      {"selftest-long-transcript", false, {},
       selfTestView([](test::SelfTestRig& r) {
         if (!selfTestTalk(r)) return false;
         for (int i = 0; i < 16; ++i) {
           // Sixteen extra turns alternate, starting with the user at i = 0 and numbered 1 to 16,
           // which makes the transcript longer than its view.
           if (!r.say(i % 2 ? SelfTest::Turn::Speaker::agent : SelfTest::Turn::Speaker::user,
                      QStringLiteral("And one more point about the rollout, number %1.").arg(i + 1))) {
             return false;
           }
         }
         return true;
       })},
      {"tray-icons", false, {}, trayIcons},
      {"settings-general", true, [](AppState& s) { s.setMicMode(MicMode::agent); }, settingsView("general")},
      {"settings-about", true, {}, settingsView("about")},
      {"settings-about-insecure-download", true, {}, aboutWithInsecureDownload()},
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
      {"settings-profiles-duplicate-long-name", true, duplicatedLongName, settingsView("profiles")},
      {"settings-general-key-refused", true, {}, generalPaneKeyRefused},
      {"profile-editor", true, {}, profileEditor},
      {"profile-editor-long", true, {}, profileEditorLong},
      {"profile-editor-file-picker", true, {}, profileEditorPicker},
      {"settings-profiles-delete", true, {}, profilesDelete(0)},
      {"settings-profiles-delete-long-name", true, {}, profilesDelete(3)},
      {"settings-general-small", true, [](AppState& s) { s.setMicMode(MicMode::agent); },
       [](Scene& scene) {
         ui::UiNotifications notifications;
         test::QmlView v(QStringLiteral("settings/SettingsView.qml"),
                         {{"appState", QVariant::fromValue(scene.state.get())},
                          {"section", QStringLiteral("general")},
                          {"notifications", QVariant::fromValue(&notifications)}},
                         QSize(820, 560));
         // A smaller 820 × 560 window than the other settings rows, with the root sized to match
         // as in settingsView.
         v.root()->setSize(QSizeF(820, 560));
         QTest::qWait(80);
         const QImage image = v.grab();
         scene.warnings += v.warnings();
         return image;
       }},
      {"section-profile-monitor-help-off", true, {}, monitorHelp(false)},
      {"section-profile-monitor-help-on", true, {}, monitorHelp(true)},
      // The popover with everything filled in, and with its menus and key field open.
      {"popover-full", true,
       [](AppState& s) {
         s.setMicMode(MicMode::agent);
         s.settings().setMonitorAgentVoice(true);
         s.settings().setMeetingVoiceID(QStringLiteral("v2"));
         // Runs after the mode is set, so the texts land on the agent-mode conversation.
         transcript(s, "Can you send the numbers before Friday?", "Sure, I'll have them over by Thursday afternoon.");
       },
       popoverPart("MenubarPopoverView.qml")},
      {"popover-profile-menu", true, {}, popoverPart("MenubarPopoverView.qml", "profileMenuButton")},
      {"popover-voice-menu", true, [](AppState& s) { s.settings().setMeetingVoiceID(QStringLiteral("v1")); },
       popoverPart("MenubarPopoverView.qml", "voiceMenuButton")},
      {"popover-key-recording", true, {}, popoverPart("MenubarPopoverView.qml", "keyField")},
      {"popover-voice-menu-long-names", true, [](AppState& s) { s.settings().setMeetingVoiceID(QStringLiteral("v1")); },
       popoverPart("MenubarPopoverView.qml", "voiceMenuButton", 0, kLongVoices)},
      {"popover-profile-menu-duplicate", true, duplicatedLongName,
       popoverPart("MenubarPopoverView.qml", "profileMenuButton")},
      // Agent mode chosen before signing in: nothing can start, and the card says so.
      {"popover-agent-signed-out", false, [](AppState& s) { s.setMicMode(MicMode::agent); },
       popoverPart("MenubarPopoverView.qml")},
      // Each section in each of its states.
      {"section-mic-source-silence", false, {}, popoverPart("MicSourcePicker.qml")},
      {"section-mic-source-agent", false, [](AppState& s) { s.setMicMode(MicMode::agent); },
       popoverPart("MicSourcePicker.qml")},
      {"section-mic-source-real", false, [](AppState& s) { s.setMicMode(MicMode::real); },
       popoverPart("MicSourcePicker.qml")},
      {"section-profile-silence", true, {}, popoverPart("ActiveProfileSection.qml")},
      {"section-profile-silence-held", true, [](AppState& s) { s.setPttHeld(true); },
       popoverPart("ActiveProfileSection.qml")},
      {"section-profile-agent-monitor-on", true,
       [](AppState& s) {
         s.setMicMode(MicMode::agent);
         // The agent mode together with monitoring on, the combination this row draws.
         s.settings().setMonitorAgentVoice(true);
       },
       popoverPart("ActiveProfileSection.qml")},
      {"section-profile-agent-signed-out", false, [](AppState& s) { s.setMicMode(MicMode::agent); },
       popoverPart("ActiveProfileSection.qml")},
      {"section-profile-none", true,
       [](AppState& s) {
         while (!s.profiles().profiles().empty()) s.profiles().remove(s.profiles().profiles()[0].id);
       },
       popoverPart("ActiveProfileSection.qml")},
      {"section-ptt-silence", false, {}, popoverPart("PushToTalkCard.qml")},
      {"section-ptt-silence-held", false, [](AppState& s) { s.setPttHeld(true); }, popoverPart("PushToTalkCard.qml")},
      {"section-ptt-agent", false, [](AppState& s) { s.setMicMode(MicMode::agent); }, popoverPart("PushToTalkCard.qml")},
      {"section-ptt-agent-held", false,
       [](AppState& s) {
         s.setMicMode(MicMode::agent);
         s.setPttHeld(true);
       },
       popoverPart("PushToTalkCard.qml")},
      {"section-ptt-real", false, [](AppState& s) { s.setMicMode(MicMode::real); }, popoverPart("PushToTalkCard.qml")},
      {"section-ptt-key-recording", false, {}, popoverPart("PushToTalkCard.qml", "keyField")},
      {"section-ptt-key-refused", false, {},
       popoverPart("PushToTalkCard.qml", "keyField", 40, kVoices, pressUnusableKey)},
      {"section-voice-default", true, {}, popoverPart("VoiceRow.qml")},
      {"section-voice-chosen", true, [](AppState& s) { s.settings().setMeetingVoiceID(QStringLiteral("v2")); },
       popoverPart("VoiceRow.qml")},
      {"section-transcript-empty", false, {}, popoverPart("TranscriptCard.qml")},
      {"section-transcript-agent-only", false, [](AppState& s) { transcript(s, {}, "Happy to take that one."); },
       popoverPart("TranscriptCard.qml")},
      {"section-transcript-full", false,
       [](AppState& s) { transcript(s, "What did we decide about the launch?", "We moved it to the 14th."); },
       popoverPart("TranscriptCard.qml")},
      {"section-transcript-long", false,
       [](AppState& s) {
         // A reply long enough to wrap over several lines in the card.
         transcript(s, "Walk me through the plan.",
                    QStringLiteral("First we freeze the scope on Monday, then the team runs the migration in two "
                                   "batches, and on Thursday we review the numbers together before anything ships."));
       },
       popoverPart("TranscriptCard.qml")},
      {"status-pill-amber", false, {},
       view("common/StatusPill.qml", {{"text", "NOT INSTALLED"}, {"tint", ui::Palette::accentAmber()}}, false)},
      {"status-pill-blue", false, {},
       view("common/StatusPill.qml", {{"text", "SIGNED IN"}, {"tint", ui::Palette::accentBlue()}}, false)},
      {"account-signed-out", false, {}, servicesSettings("account", {})},
      {"account-signed-in", false, {}, servicesSettings("account", signedInAccount)},
      {"account-developer-options", false, {}, servicesSettings("account", signedInAccount, expandDeveloperOptions)},
      {"account-token-revealed", false, {},
       servicesSettings("account", signedInAccount,
                        [](test::QmlView& v) {
                          expandDeveloperOptions(v);
                          // Developer options are expanded first, so the reveal button is on
                          // screen to be clicked.
                          test::clickItem(v, "revealButton");
                        })},
      {"account-over-quota-paused", false, {},
       servicesSettings("account",
                        [](test::FakeServicesState& f) {
                          signedInAccount(f);
                          f.state->setSubscription(AppState::SubscriptionStatus::paused);
                          // 750 of the 600-minute quota is 150 over, shown together with the
                          // paused subscription.
                          f.state->setMinutesUsed(750);
                        })},
      {"account-signed-out-page-error", false, {},
       servicesSettings(
           "account",
           [](test::FakeServicesState& f) {
             f.state->settings().setBackendURL(QStringLiteral("ftp://api.example.com"));
             // Sign-in is begun against an ftp backend address, which gives the error shown with
             // developer options open.
             f.state->signIn().beginSignIn();
           },
           expandDeveloperOptions)},
      {"permissions-not-set", false, {}, servicesSettings("permissions", {})},
      {"permissions-granted", false, {},
       servicesSettings("permissions",
                        [](test::FakeServicesState& f) {
                          f.installBundle(QStringLiteral("1.0.3"));
                          // The driver's status is refreshed after the bundle is written, so that
                          // it reads version 1.0.3.
                          f.state->driver().refreshStatus();
                          f.permissions.microphone = PermissionLayer::authorized;
                          f.permissions.screen = true;
                          // The fake layer's answers change only what the next refresh reads, so
                          // refresh comes last.
                          f.state->permissions().refresh();
                        })},
      {"permissions-host-fails", false, {},
       servicesSettings("permissions",
                        [](test::FakeServicesState& f) {
                          f.installBundle(QStringLiteral("1.0.3"));
                          f.state->driver().refreshStatus();
                          // The host program in FakeServicesState does not exist, so starting it
                          // gives the host failure state.
                          f.state->audioHost().start();
                        })},
      {"permissions-installing-mic-denied", false, {},
       servicesSettings("permissions",
                        [](test::FakeServicesState& f) {
                          // The fake runner is never finished here, so the install stays pending
                          // and the pane shows it installing.
                          f.state->driver().installDriver();
                          f.permissions.microphone = PermissionLayer::denied;
                          f.state->permissions().refresh();
                        })},
      {"permissions-driver-reinstall-failed", false, {},
       servicesSettings("permissions",
                        [](test::FakeServicesState& f) {
                          f.installBundle(QStringLiteral("1.0.3"));
                          f.state->driver().refreshStatus();
                          f.state->driver().installDriver();
                          // A dismissed install over an existing 1.0.3 bundle gives the failed
                          // reinstall state.
                          f.runner.finish({.ok = false, .message = {}, .failure = PrivilegedFailure::dismissed});
                        })},
      {"permissions-driver-uninstall-refused", false, {},
       servicesSettings("permissions",
                        [](test::FakeServicesState& f) {
                          f.installBundle(QStringLiteral("1.0.3"));
                          f.state->driver().refreshStatus();
                          f.state->driver().uninstallDriver();
                          // A refusal with a message and no failure kind, so the pane shows the
                          // message text as given.
                          f.runner.finish({.ok = false,
                                           .message = QStringLiteral(
                                               "Nothing was removed: /usr/local/lib/zorvane/audio-plugins is "
                                               "writable by others. The plug-in folder and every folder above it "
                                               "must be writable only by root.")});
                        })},
      {"permissions-driver-no-agent", false, {},
       servicesSettings("permissions",
                        [](test::FakeServicesState& f) {
                          f.state->driver().installDriver();
                          // notAuthorized reported for a first install, which the row's name calls
                          // no agent.
                          f.runner.finish({.ok = false, .message = {}, .failure = PrivilegedFailure::notAuthorized});
                        })},
      {"permissions-error-restart-banner", false, {},
       servicesSettings("permissions",
                        [](test::FakeServicesState& f) {
                          f.state->driver().installDriver();
                          // A failed install with a message, followed by a screen request, gives
                          // both an error and the restart banner in one picture.
                          f.runner.finish({.ok = false, .message = QStringLiteral("Request dismissed")});
                          f.permissions.microphone = PermissionLayer::authorized;
                          f.state->permissions().requestScreenRecording();
                        })},
  };
  return table;
}

}  // namespace
}  // namespace zv

int main(int argc, char** argv) {
  // Sends the application's standard paths to test locations, so the shots never read or write the
  // user's own settings.
  QStandardPaths::setTestModeEnabled(true);
  // Drawn by the software renderer: the same pictures on every machine, no GPU needed.
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QApplication app(argc, argv);
  const QStringList args = app.arguments();
  // The first argument is the output folder, which defaults to build/screenshots. The second, when
  // given, names the only row to draw.
  const QString outDir = args.size() > 1 ? args[1] : QStringLiteral("build/screenshots");
  const QString only = args.size() > 2 ? args[2] : QString();
  QDir().mkpath(outDir);
  int failures = 0;
  for (const zv::Shot& shot : zv::shots()) {
    if (!only.isEmpty() && only != QLatin1String(shot.name)) continue;
    // A new scene for each row, so no state carries over from one picture to the next.
    zv::Scene scene(shot.signedIn);
    if (shot.setup) shot.setup(*scene.state);
    const QImage image = shot.render(scene);
    const QString path = outDir + u'/' + QLatin1String(shot.name) + QStringLiteral(".png");
    for (const QString& w : scene.warnings) std::fprintf(stderr, "%s: QML: %s\n", shot.name, qPrintable(w));
    // The image is saved before the warnings are checked, so a shot with warnings leaves a file
    // but still counts as failed. A null image is never saved.
    if (image.isNull() || !image.save(path) || !scene.warnings.isEmpty()) {
      std::fprintf(stderr, "%s: FAILED\n", shot.name);
      ++failures;
      continue;
    }
    std::printf("%s (%dx%d)\n", qPrintable(path), image.width(), image.height());
  }
  // Exits with 1 when any row failed, so the script that runs this program sees the failure.
  return failures == 0 ? 0 : 1;
}
