/*
 * Checks ProfileEditorController and the ProfileEditor.qml sheet bound to it. The controller edits
 * a copy of a Profile and, on save, hands the whole copy to a save callback, or on cancel calls a
 * cancel callback. The tests cover the name rules for the title and for saving, fields that pass
 * through unchanged, how rule selections are put in canonical form, knowledge files added from
 * URLs and removed by id, and the sheet driven through a fake picker and through the real file
 * dialog.
 */
#include "tests/ui/settings/profiles/ProfileTestSupport.h"
#include "ui/settings/profiles/FilePicker.h"
#include "ui/settings/profiles/ProfileEditorController.h"

#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace zv {
namespace {

using Rule = Profile::Rule;
using ui::ProfileEditorController;

// The rules are out of canonical order and repeat endCall, so the tests can tell stored rules from
// rewritten ones. Each call gets a fresh id.
Profile sample() {
  Profile p;
  p.id = QUuid::createUuid();
  p.name = QStringLiteral("Standup");
  p.tone = QStringLiteral("Terse");
  p.systemPrompt = QStringLiteral("Be brief.");
  p.knowledgeFiles = {{QUuid::createUuid(), QStringLiteral("notes.md"), QByteArray("bm")}};
  p.rules = {Rule::endCall, Rule::defer, Rule::endCall};
  p.voiceClipPath = QString();
  p.autoMatch = Profile::AutoMatch{QStringLiteral("meet"), QStringLiteral(".*")};
  p.voiceID = QStringLiteral("v-1");
  return p;
}

// An editor over a copy of `sample()`, recording what its callbacks receive.
struct Editor {
  // Declaration order matters: original and saved are built before controller, which is given
  // original and captures this.
  Profile original = sample();
  std::vector<Profile> saved;
  int cancelled = 0;
  ProfileEditorController controller{original, [this](const Profile& p) { saved.push_back(p); },
                                     [this] { ++cancelled; }};
};

// Whitespace-only names, including a no-break space, show as typed but cannot be saved. Only an
// empty name gets the placeholder title. save() while disabled does nothing.
TEST(ProfileEditorTest, TheTitleAndSaveFollowTheName) {
  struct Row {
    const char* name;
    QString typed;
    QString title;
    bool savable;
  };
  const Row rows[] = {
      {"empty", "", "New profile", false},
      {"spaces and tabs", " \t ", " \t ", false},
      {"a no-break space", QString(QChar(0x00A0)), QString(QChar(0x00A0)), false},
      {"spaces around a word", " Standup ", " Standup ", true},
      // Line breaks are not blanks to the check.
      {"a line break", "\n", "\n", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Editor e;
    e.controller.setName(row.typed);
    EXPECT_EQ(e.controller.title(), row.title);
    EXPECT_EQ(e.controller.saveEnabled(), row.savable);
    e.controller.save();
    ASSERT_EQ(e.saved.size(), row.savable ? 1u : 0u);
    if (row.savable) {
      EXPECT_EQ(e.saved[0].name, row.typed);  // untrimmed
    }
  }
}

// The expected value is the original with just the two edited fields changed. Whole-Profile
// equality therefore shows that the id, files, duplicated rules, autoMatch and voiceID come back
// unchanged.
TEST(ProfileEditorTest, SaveHandsBackTheEditsAndEveryFieldTheEditorDoesNotShow) {
  Editor e;
  e.controller.setTone(QStringLiteral("Warm"));
  e.controller.setSystemPrompt(QStringLiteral("Line one\nLine two"));
  e.controller.save();
  ASSERT_EQ(e.saved.size(), 1u);
  Profile expected = e.original;
  expected.tone = QStringLiteral("Warm");
  expected.systemPrompt = QStringLiteral("Line one\nLine two");
  EXPECT_EQ(e.saved[0], expected);
  EXPECT_EQ(e.cancelled, 0);
}

// Edits to the name and files before cancel() must not reach the save callback.
TEST(ProfileEditorTest, CancelHandsNothingBack) {
  Editor e;
  e.controller.setName(QStringLiteral("Changed"));
  e.controller.addFiles({QUrl::fromLocalFile("/tmp/a.pdf")});
  e.controller.cancel();
  EXPECT_EQ(e.cancelled, 1);
  EXPECT_TRUE(e.saved.empty());
}

TEST(ProfileEditorTest, RulesStayAsStoredUntilAChipIsToggledThenCanonical) {
  Editor e;
  // The selection drops the repeated endCall and keeps the stored order, while profile().rules
  // still holds all three entries.
  EXPECT_EQ(e.controller.rulesSelection(), (QStringList{"end call", "defer"}));
  EXPECT_EQ(e.controller.profile().rules, (std::vector{Rule::endCall, Rule::defer, Rule::endCall}));

  // Setting the selection rewrites the rules in ruleOptions() order and drops strings that name no
  // rule.
  e.controller.setRulesSelection({"end call", "defer", "skip question", "not a rule"});
  EXPECT_EQ(e.controller.profile().rules, (std::vector{Rule::skipQuestion, Rule::defer, Rule::endCall}));

  e.controller.setRulesSelection({});
  e.controller.save();
  ASSERT_EQ(e.saved.size(), 1u);
  EXPECT_TRUE(e.saved[0].rules.empty());
  EXPECT_EQ(ProfileEditorController::ruleOptions(),
            (QStringList{"skip question", "defer", "take notes", "schedule follow-up", "end call"}));
}

// Each URL becomes its own entry appended after the existing file, even when the same URL is
// repeated, and each entry gets a new id. `files` is read again after each call, so it tracks the
// controller's live list.
TEST(ProfileEditorTest, FilesAreAppendedInOrderAndRemovedOnlyByTheirOwnId) {
  Editor e;
  const QUrl report = QUrl::fromLocalFile("/home/u/docs/report.pdf");
  e.controller.addFiles({report, QUrl::fromLocalFile("/home/u/b.txt"), report});
  const auto& files = e.controller.profile().knowledgeFiles;
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0], e.original.knowledgeFiles[0]);
  EXPECT_EQ(files[1].name, "report.pdf");
  EXPECT_EQ(files[2].name, "b.txt");
  EXPECT_EQ(files[3].name, "report.pdf");
  EXPECT_NE(files[1].id, files[3].id);
  EXPECT_EQ(files[1].bookmark, QByteArray("file:///home/u/docs/report.pdf"));

  // Two rows of the same name: each remove takes only its own entry.
  const QUuid second = files[3].id;
  e.controller.removeFile(uuidString(files[1].id));
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[2].id, second);
  // A string that is not a valid id matches nothing, and the list stays as it was.
  e.controller.removeFile(QStringLiteral("not an id"));
  EXPECT_EQ(files.size(), 3u);

  // The view gets each file as a map carrying its id as a string and its name.
  const QVariantList shown = e.controller.knowledgeFiles();
  ASSERT_EQ(shown.size(), 3);
  EXPECT_EQ(shown[2].toMap().value("id").toString(), uuidString(second));
  EXPECT_EQ(shown[2].toMap().value("name").toString(), "report.pdf");
}

TEST(ProfileEditorTest, AFileWithoutALocalPathHasNoBookmark) {
  // A URL that is not a local file still gets a name from its last path segment and a fresh id,
  // but its bookmark optional stays empty.
  const Profile::KnowledgeFile remote = ui::knowledgeFileFor(QUrl("https://example.com/x/deck.key"));
  EXPECT_EQ(remote.name, "deck.key");
  EXPECT_FALSE(remote.bookmark);
  EXPECT_FALSE(remote.id.isNull());
  // Characters that need escaping survive in the stored form.
  const Profile::KnowledgeFile spaced = ui::knowledgeFileFor(QUrl::fromLocalFile("/tmp/a b#1.txt"));
  EXPECT_EQ(spaced.name, "a b#1.txt");
  EXPECT_EQ(QUrl::fromEncoded(*spaced.bookmark).toLocalFile(), "/tmp/a b#1.txt");
}

// The sheet as the user works it.
class ProfileEditorViewTest : public ::testing::Test {
 protected:
  // e is declared before view, so the controller exists when the sheet binds to it.
  Editor e;
  test::FakeFilePicker picker;
  test::QmlView view{"settings/profiles/ProfileEditor.qml",
                     {{"editor", QVariant::fromValue(&e.controller)}, {"picker", QVariant::fromValue(&picker)}}};

  QString title() { return view.item("editorTitle")->property("text").toString(); }
  // Clicks the field, then types; the results below show the text landing after the existing text.
  void type(const QString& field, const QString& text) {
    test::clickItem(view, field);
    test::typeText(view, text);
  }
  // Setting the text property alone does not run the edit handler, so textEdited is invoked by
  // hand to pass the empty name to the controller.
  void clearName() {
    view.item("nameField")->setProperty("text", QString());
    QMetaObject::invokeMethod(view.item("nameField"), "textEdited");
  }
};

TEST_F(ProfileEditorViewTest, EachFieldWritesIntoTheCopy) {
  type("nameField", " 2");
  EXPECT_EQ(e.controller.name(), "Standup 2");
  EXPECT_EQ(title(), "Standup 2");
  type("toneField", "!");
  EXPECT_EQ(e.controller.tone(), "Terse!");
  view.item("promptField")->forceActiveFocus();
  // Ctrl+End puts the cursor after the existing prompt, so the typed line is appended.
  QTest::keyClick(&view.window(), Qt::Key_End, Qt::ControlModifier);
  QTest::keyClick(&view.window(), Qt::Key_Return);  // a new line, not Save
  test::typeText(view, "More.");
  EXPECT_EQ(e.controller.systemPrompt(), "Be brief.\nMore.");
  EXPECT_TRUE(e.saved.empty());

  test::clickItem(view, test::anyItem(view, "chip-take notes"));
  // Toggling a chip rewrites the stored rules in canonical order, which also drops the repeated
  // endCall.
  EXPECT_EQ(e.controller.profile().rules, (std::vector{Rule::defer, Rule::takeNotes, Rule::endCall}));
}

TEST_F(ProfileEditorViewTest, FilesComeFromThePickerAndGoByTheirRowsButton) {
  // The sample already has one file, so the empty-files hint is hidden at the start.
  EXPECT_FALSE(view.isShown("noFiles"));
  view.click("addFiles");
  EXPECT_EQ(picker.opened, 1);
  picker.reject();
  EXPECT_EQ(e.controller.profile().knowledgeFiles.size(), 1u);
  // A reject leaves the files as they were. The same URL accepted twice adds two entries.
  picker.accept({QUrl::fromLocalFile("/d/a.txt"), QUrl::fromLocalFile("/d/a.txt")});
  ASSERT_EQ(e.controller.profile().knowledgeFiles.size(), 3u);
  const QUuid last = e.controller.profile().knowledgeFiles[2].id;

  // Each removal builds the rows anew.
  const auto removeFirst = [&] {
    // The rows are rebuilt after each removal, so the old row 0 must be gone and the new rows
    // placed before row 0 is clicked again.
    test::settle(view);
    test::clickItem(view, test::anyItem(view, "removeFile0"));
  };
  removeFirst();
  removeFirst();
  ASSERT_EQ(e.controller.profile().knowledgeFiles.size(), 1u);
  EXPECT_EQ(e.controller.profile().knowledgeFiles[0].id, last);
  removeFirst();
  EXPECT_TRUE(view.isShown("noFiles"));
  EXPECT_TRUE(view.isShown("addFiles"));
}

TEST_F(ProfileEditorViewTest, SaveAndCancelByButtonAndKey) {
  clearName();
  EXPECT_EQ(title(), "New profile");
  // With an empty name, neither the click on Save here nor Return in the name field below saves
  // anything.
  view.click("saveButton");
  view.item("nameField")->forceActiveFocus();
  QTest::keyClick(&view.window(), Qt::Key_Return);
  EXPECT_TRUE(e.saved.empty());  // disabled: neither click nor Return

  type("nameField", "Client");
  view.click("saveButton");
  // Once the name is valid, the button and Return each save, which gives two saves.
  QTest::keyClick(&view.window(), Qt::Key_Return);
  ASSERT_EQ(e.saved.size(), 2u);
  EXPECT_EQ(e.saved[1].name, "Client");

  view.click("cancelButton");
  // The button and Escape each cancel once, which gives a count of 2.
  QTest::keyClick(&view.window(), Qt::Key_Escape);
  EXPECT_EQ(e.cancelled, 2);
}

// The sheet with its own file picker, as the application shows it.
TEST(ProfileEditorPickerTest, AddFilesOpensAModalPickerInWhichSeveralFilesAreChosen) {
  // Three empty files to pick, one with a space in its name.
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  for (const char* name : {"agenda.md", "pricing.pdf", "b c.txt"}) {
    QFile f(dir.filePath(QString::fromLatin1(name)));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  Editor e;
  test::QmlView view{"settings/profiles/ProfileEditor.qml", {{"editor", QVariant::fromValue(&e.controller)}}};
  // No picker is passed in, so the sheet creates its own, exposed as the root's picker property.
  auto* picker = view.root()->property("picker").value<ui::FilePicker*>();
  ASSERT_TRUE(picker);

  // Each opening works the dialog as the user does: a folder, names typed, a button.
  const auto pick = [&](const QString& typed, QDialogButtonBox::StandardButton button) {
    view.click("addFiles");
    QFileDialog* dialog = picker->dialog();
    ASSERT_TRUE(dialog && dialog->isVisible());
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFiles);
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_EQ(dialog->windowHandle()->transientParent(), &view.window());
    EXPECT_TRUE(QGuiApplication::modalWindow() == dialog->windowHandle());
    dialog->setDirectory(dir.path());
    auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
    auto* buttons = dialog->findChild<QDialogButtonBox*>("buttonBox");
    ASSERT_TRUE(name && buttons);
    name->setText(typed);
    QTest::mouseClick(buttons->button(button), Qt::LeftButton);
    // The closed dialog is deleted later, so deferred deletions are flushed before checking that
    // the picker has let go of it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(picker->dialog());
  };

  pick(QStringLiteral("agenda.md"), QDialogButtonBox::Cancel);
  EXPECT_EQ(e.controller.profile().knowledgeFiles.size(), 1u);

  // Several quoted names in one field; they are appended in the order typed, after the sample's
  // own file.
  pick(QStringLiteral("\"pricing.pdf\" \"b c.txt\" \"agenda.md\""), QDialogButtonBox::Open);
  const auto& files = e.controller.profile().knowledgeFiles;
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].name, "notes.md");
  EXPECT_EQ(files[1].name, "pricing.pdf");
  EXPECT_EQ(files[2].name, "b c.txt");
  EXPECT_EQ(files[3].name, "agenda.md");
  EXPECT_EQ(QUrl::fromEncoded(*files[2].bookmark).toLocalFile(), dir.filePath("b c.txt"));
}

TEST_F(ProfileEditorViewTest, TheSectionsShowAScrollBarOnlyWhileTheyOverflow) {
  test::expectScrollBar(view, "editorScrollBar", false);
  // Forty lines overflow the sections, and a short prompt brings them back within the view, so the
  // bar must follow the content both ways.
  e.controller.setSystemPrompt(QStringLiteral("One more line of the prompt.\n").repeated(40));
  test::expectScrollBar(view, "editorScrollBar", true);
  e.controller.setSystemPrompt(QStringLiteral("Short again."));
  test::expectScrollBar(view, "editorScrollBar", false);
}

}  // namespace
}  // namespace zv
