// Every QML file of the module loads on this machine, and so does every part of a view that is
// made only when the user reaches it (panes and steps behind Loaders, sheets, menus, dialogs,
// tooltips): a QML module that is not installed fails here rather than in front of a user.

#include "core/AppState.h"
#include "tests/support/TestEnvironment.h"
#include "tests/ui/onboarding/OnboardingFixture.h"
#include "tests/ui/settings/profiles/ProfileTestSupport.h"
#include "tests/ui/QmlView.h"
#include "tests/ui/selftest/SelfTestRig.h"
#include "ui/UiModule.h"
#include "ui/common/UiNotifications.h"
#include "ui/onboarding/OnboardingController.h"
#include "ui/settings/profiles/FilePicker.h"

#include <QDirIterator>
#include <QFileDialog>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

namespace zv {
namespace {

// Uses an engine configured the same way as the application's, so that imports resolve as they do
// at run time. The walk takes every .qml file in the module's resource tree, including nested
// folders.
TEST(QmlModuleTest, EveryFileOfTheModuleCompiles) {
  QQmlEngine engine;
  ui::configureEngine(engine);
  QStringList files;
  for (QDirIterator it(QStringLiteral(":/Zorvane"), {QStringLiteral("*.qml")}, QDir::Files,
                       QDirIterator::Subdirectories);
       it.hasNext();) {
    files << it.next();
  }
  // This guards the loop below, which would pass with nothing to load if the resources were
  // missing or the walk stayed at the top level. A known file in a nested folder proves that the
  // walk reached the subfolders.
  ASSERT_TRUE(files.contains(QStringLiteral(":/Zorvane/settings/profiles/ProfileEditor.qml"))) << files.join(' ').toStdString();
  for (const QString& file : files) {
    SCOPED_TRACE(file.toStdString());
    // The iterator returns paths of the form ":/…", so prefixing "qrc" yields a URL such as
    // "qrc:/x.qml".
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc") + file));
    // When the component is not ready, errorString lists every error that it has.
    EXPECT_TRUE(component.isReady()) << component.errorString().toStdString();
  }
}

// One way into a part made when needed: builds the view, works it as the user does, and says
// whether the part is there. QML warnings on the way fail the row (QmlView).
struct LazyPart {
  // Used as the trace label, so a failing row is named in the output.
  std::string name;
  // Builds its own environment, state and view, and destroys them before it returns. This way no
  // row sees what an earlier row left behind.
  std::function<bool()> reach;
};

// Settles the view first, so that a part just opened has had time to appear, and then asks whether
// the named item shows in the window.
bool shown(test::QmlView& view, const char* name) {
  test::settle(view);
  return test::shownInWindow(view, QString::fromLatin1(name));
}

// Returns false at once when no object of that name exists yet. Otherwise it waits up to 3 s for
// the popup's opened property to become true.
bool popupOpen(test::QmlView& view, const char* name) {
  const QObject* popup = view.root()->findChild<QObject*>(QString::fromLatin1(name));
  return popup && QTest::qWaitFor([&] { return popup->property("opened").toBool(); }, 3000);
}

std::vector<LazyPart> lazyParts() {
  std::vector<LazyPart> parts;
  // One row for each settings pane. A pane counts as made when its Loader, named "pane", holds an
  // item.
  for (const char* section : {"general", "account", "permissions", "profiles", "about"}) {
    parts.push_back({std::string("settings pane ") + section, [section] {
                       test::TestEnvironment e;
                       AppState state(e.env());
                       ui::UiNotifications notifications;
                       test::QmlView view("settings/SettingsView.qml",
                                          {{"appState", QVariant::fromValue(&state)},
                                           {"section", QString::fromLatin1(section)},
                                           {"notifications", QVariant::fromValue(&notifications)}},
                                          QSize(980, 640));
                       const QQuickItem* loader = view.item("pane");
                       return loader && loader->property("item").value<QQuickItem*>() != nullptr;
                     }});
  }
  // The loop covers every integer from 0 up to the value of done, inclusive, and each integer is
  // passed to the wizard as its step.
  for (int step = 0; step <= int(ui::OnboardingController::Step::done); ++step) {
    parts.push_back({"wizard step " + std::to_string(step), [step] {
                       test::OnboardingFixture f;
                       test::QmlView view("onboarding/OnboardingView.qml",
                                          {{"appState", QVariant::fromValue(f.state.get())}, {"step", step}});
                       const QQuickItem* page = view.item("page");
                       return page && page->property("item").value<QQuickItem*>() != nullptr;
                     }});
  }
  // Opens the editor sheet with the new-profile button, then clicks "Add files" and reaches the
  // picker's QFileDialog through the editor's picker property.
  parts.push_back({"profile editor sheet and its file dialog", [] {
                     test::TestEnvironment e;
                     AppState state(e.env());
                     test::QmlView view("settings/profiles/ProfilesPane.qml", {{"appState", QVariant::fromValue(&state)}},
                                        QSize(760, 700));
                     view.click("newProfile");
                     if (!shown(view, "profileEditor")) return false;
                     test::clickInWindow(view, "addFiles");
                     auto* editor = test::windowItem(view, "profileEditor");
                     auto* picker = editor ? editor->property("picker").value<ui::FilePicker*>() : nullptr;
                     QFileDialog* dialog = picker ? picker->dialog() : nullptr;
                     // Visibility is read before reject(), because reject() hides the dialog. The
                     // dialog is dismissed so that it does not stay open after the view goes.
                     const bool open = dialog && dialog->isVisible();
                     if (dialog) dialog->reject();
                     return open;
                   }});
  // Opens the first card's menu, then its delete item, and expects the confirmation dialog's title
  // to show.
  parts.push_back({"profile card menu and delete dialog", [] {
                     test::TestEnvironment e;
                     AppState state(e.env());
                     test::QmlView view("settings/profiles/ProfilesPane.qml", {{"appState", QVariant::fromValue(&state)}},
                                        QSize(760, 700));
                     test::settle(view);
                     test::clickItem(view, test::findItem(test::windowItem(view, "card0"), "menuButton"));
                     if (!shown(view, "menuDelete")) return false;
                     test::clickInWindow(view, "menuDelete");
                     return shown(view, "deleteTitle");
                   }});
  // A session token is stored before the state is built, so the popover comes up signed in. Each
  // button is mapped to the name of the menu that it opens.
  for (const char* button : {"profileMenuButton", "voiceMenuButton"}) {
    parts.push_back({std::string("popover menu of ") + button, [button] {
                       test::TestEnvironment e;
                       e.defaults.setString(AppSettings::keySessionToken, QStringLiteral("a.b.c"));
                       AppState state(e.env());
                       test::QmlView view("popover/MenubarPopoverView.qml", {{"appState", QVariant::fromValue(&state)}},
                                          QSize(360, 1200));
                       test::clickInWindow(view, QString::fromLatin1(button));
                       return popupOpen(view, button == std::string("profileMenuButton") ? "profileMenu" : "voiceMenu");
                     }});
  }
  // The voice menu is opened and then closed with Escape, so that it does not cover the refresh
  // button. The pointer then rests on the refresh button.
  parts.push_back({"self-test voice menu and refresh help", [] {
                     test::TestEnvironment e;
                     AppState state(e.env());
                     test::SelfTestRig rig;
                     test::QmlView view("selftest/SelfTestView.qml", {{"appState", QVariant::fromValue(&state)},
                                                                     {"test", QVariant::fromValue(rig.test())}});
                     view.click("voiceButton");
                     if (!shown(view, "voiceMenuItems")) return false;
                     QTest::keyClick(&view.window(), Qt::Key_Escape);
                     const QQuickItem* refresh = view.item("refreshButton");
                     QTest::mouseMove(&view.window(), refresh->mapToScene({refresh->width() / 2, refresh->height() / 2}).toPoint());
                     // The tooltip is made only on hover, so the code first waits up to 3 s for an
                     // object with that name to exist, and then for it to open.
                     return QTest::qWaitFor([&] { return view.root()->findChild<QObject*>("refreshHelp"); }, 3000) &&
                            popupOpen(view, "refreshHelp");
                   }});
  return parts;
}

// Each row runs inside its own trace, so a failure names the part that did not load, and the
// remaining rows still run.
TEST(QmlModuleTest, EveryPartMadeWhenNeededLoads) {
  for (const LazyPart& part : lazyParts()) {
    SCOPED_TRACE(part.name);
    EXPECT_TRUE(part.reach());
  }
}

}  // namespace
}  // namespace zv
