/*
 * Tests the launch-at-login toggle of AppState against an XDG autostart entry written under a
 * temporary config folder. It also tests the free setLaunchAtLogin against a login item that
 * counts its writes, the quoting of the entry's Exec value, and relaunchApp driven by a
 * ManualScheduler. Each LaunchAtLoginTest builds its AppStates from the fixture's environment with
 * loginItem pointed at the fixture's item, so the entry file is the only state shared between two
 * AppStates in one test. The relaunch tests advance the scheduler by hand to reach the quit, while
 * the new instance's start is awaited in real time.
 */
#include "core/AppState.h"
#include "core/LaunchAtLogin.h"
#include "core/Relaunch.h"
#include "platform/login/LoginItemLayer.h"
#include "platform/tasks/Scheduler.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnvironment.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace zv {
namespace {

// Counts the calls that change the registration.
class CountingLoginItem final : public LoginItemLayer {
 public:
  // Reported by isEnabled; tests preset it to decide whether setLaunchAtLogin has anything to
  // write.
  bool enabled = false;
  // Incremented only by setEnabled, so it counts the writes a toggle made; the test resets it
  // before each pair of calls.
  int calls = 0;
  bool isEnabled() const override { return enabled; }
  std::optional<QString> setEnabled(bool on) override {
    ++calls;
    enabled = on;
    return std::nullopt;
  }
};

class LaunchAtLoginTest : public ::testing::Test {
 protected:
  test::LogCapture log;
  test::TestEnvironment e;
  QTemporaryDir configHome;
  // The program path holds a space, so the written Exec line must quote it, as the first test
  // checks.
  XdgAutostartLoginItem item{configHome.path(), QStringLiteral("/opt/Zorvane app/Zorvane")};

  // Copies the test environment and swaps in this fixture's autostart item, so every AppState in a
  // test reads and writes the same entry file.
  AppEnvironment env() {
    AppEnvironment env = e.env();
    env.loginItem = &item;
    return env;
  }
};

TEST_F(LaunchAtLoginTest, TheEntryFollowsTheToggleAndOutlivesTheState) {
  auto s = std::make_unique<AppState>(env());
  EXPECT_FALSE(s->launchAtLogin());
  s->setLaunchAtLogin(true);
  EXPECT_TRUE(s->launchAtLogin());
  QFile entry(item.entryPath());
  ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
  const QByteArray text = entry.readAll();
  EXPECT_TRUE(text.startsWith("[Desktop Entry]\n")) << text.constData();
  EXPECT_TRUE(text.contains("\nExec=\"/opt/Zorvane app/Zorvane\"\n")) << text.constData();
  EXPECT_TRUE(text.contains("\nType=Application\n"));

  // Replacing the state acts as a restart: the toggle must be read back from the entry file, not
  // remembered by the old AppState.
  s = std::make_unique<AppState>(env());  // the next launch
  EXPECT_TRUE(s->launchAtLogin());
  s->setLaunchAtLogin(false);
  EXPECT_FALSE(QFile::exists(item.entryPath()));
  // A third, temporary AppState confirms that switching off removed the entry rather than leaving
  // one that reads off.
  EXPECT_FALSE(AppState(env()).launchAtLogin());
}

TEST_F(LaunchAtLoginTest, ARefusedWriteLeavesTheToggleShowingOff) {
  // The autostart folder's place is taken by a file (permissions don't stop root).
  QFile blocker(configHome.filePath("autostart"));
  // An empty file at the autostart path makes creating that folder impossible, so writing the
  // entry fails.
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();

  AppState s(env());
  QSignalSpy changed(&s, &AppState::launchAtLoginChanged);
  s.setLaunchAtLogin(true);
  // After the failure the toggle reports the item's real state, off, rather than the requested
  // one.
  EXPECT_FALSE(s.launchAtLogin());
  EXPECT_EQ(changed.size(), 2);  // on as asked, then off as it is
  EXPECT_TRUE(log.contains("toggle failed: ", "dev.kelmor.zorvane.LaunchAtLogin")) << log.text().toStdString();
}

TEST_F(LaunchAtLoginTest, AnEntryTheDesktopTurnedOffReadsOffAndIsWrittenAgainWhenTurnedOn) {
  // Each key is one way a desktop disables an entry without deleting it; either must make the item
  // read off.
  for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    SCOPED_TRACE(off);
    // The entry is truncated and rewritten each pass, so the entry switched on by the previous
    // pass doesn't carry over.
    QDir().mkpath(configHome.filePath("autostart"));
    QFile entry(item.entryPath());
    ASSERT_TRUE(entry.open(QIODevice::WriteOnly | QIODevice::Truncate));
    entry.write(QByteArray("[Desktop Entry]\nType=Application\nExec=Zorvane\n") + off + "\n");
    entry.close();

    AppState s(env());
    EXPECT_FALSE(s.launchAtLogin());
    s.setLaunchAtLogin(true);
    EXPECT_TRUE(s.launchAtLogin());
    // Turning on must rewrite the entry so the disabling key no longer applies, not just accept
    // that the file exists.
    EXPECT_TRUE(item.isEnabled());
  }
}

// The entry of a copy that was moved or rebuilt elsewhere starts nothing of ours: it reads off,
// and switching on writes it for this program. Another name for the same file is this program.
TEST(LaunchAtLoginEntry, OnlyAnEntryThatStartsThisProgramReadsOn) {
  QTemporaryDir dir;
  const QString program = dir.filePath("bin/Zorvane");
  QDir().mkpath(dir.filePath("bin"));
  QFile binary(program);
  ASSERT_TRUE(binary.open(QIODevice::WriteOnly));
  binary.close();
  // A symbolic link gives the same executable a second name, which the item must count as this
  // program.
  ASSERT_TRUE(QFile::link(program, dir.filePath("Zorvane-link")));
  QFile other(dir.filePath("Other"));
  ASSERT_TRUE(other.open(QIODevice::WriteOnly));
  other.close();

  struct Row {
    const char* name;
    QString exec;
    bool on;
  } rows[] = {
      {"this program, as written", XdgAutostartLoginItem::execValue(program), true},
      {"this program, unquoted, with an argument", program + " --hidden", true},
      {"a link to this program", dir.filePath("Zorvane-link"), true},
      {"a moved copy", "\"/opt/old place/Zorvane\"", false},
      {"another program that exists", dir.filePath("Other"), false},
      {"a name not on the path", "Zorvane-nowhere", false},
      {"no Exec", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QTemporaryDir configHome;
    XdgAutostartLoginItem item(configHome.path(), program);
    QDir().mkpath(configHome.filePath("autostart"));
    QFile entry(item.entryPath());
    ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
    // The no-Exec row writes an entry with no Exec key at all, not an empty one.
    entry.write("[Desktop Entry]\nType=Application\n" + (row.exec.isEmpty() ? QByteArray() : "Exec=" + row.exec.toUtf8() + "\n"));
    entry.close();

    EXPECT_EQ(item.isEnabled(), row.on);
    // Switching on succeeds in every row, whether or not the entry already read on.
    EXPECT_TRUE(setLaunchAtLogin(item, true));
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QByteArray text = entry.readAll();
    entry.close();
    // An entry that already starts this program is kept as written, with its argument or link
    // name; any other gets the quoted path of this program.
    const QByteArray expected = "\nExec=" + (row.on ? row.exec : XdgAutostartLoginItem::execValue(program)).toUtf8() + "\n";
    EXPECT_TRUE(text.contains(expected)) << text.constData();
  }
}

TEST(LaunchAtLogin, NoCallWhenTheItemAlreadyMatches) {
  CountingLoginItem item;
  for (bool on : {false, true}) {
    item.enabled = on;
    item.calls = 0;
    // With the item already in the wanted state, setLaunchAtLogin returns that state without
    // calling setEnabled.
    EXPECT_EQ(setLaunchAtLogin(item, on), on);
    EXPECT_EQ(item.calls, 0);
    // A real change costs exactly one setEnabled call.
    EXPECT_EQ(setLaunchAtLogin(item, !on), !on);
    EXPECT_EQ(item.calls, 1);
  }
}

TEST(LaunchAtLogin, TheExecLineQuotesEveryCharacterThatDesktopEntriesGiveAMeaning) {
  struct Row {
    const char* program;
    const char* exec;
  } rows[] = {
      {"/opt/Zorvane app/Zorvane", R"("/opt/Zorvane app/Zorvane")"},
      {"/opt/it's/Zorvane", R"("/opt/it's/Zorvane")"},
      {"/opt/a\"b/Zorvane", R"("/opt/a\\"b/Zorvane")"},
      {"/opt/$HOME`id`/Zorvane", R"("/opt/\\$HOME\\`id\\`/Zorvane")"},
      {"/opt/a\\b/Zorvane", R"("/opt/a\\\\b/Zorvane")"},
      {"/opt/100%u/Zorvane", R"("/opt/100%%u/Zorvane")"},
      {"/opt/a\nb/Zorvane", R"("/opt/a\nb/Zorvane")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.program);
    // The expected values are raw strings: a double quote, dollar sign or backquote gets a
    // backslash that is itself doubled, a backslash becomes four, percent is doubled, a newline
    // becomes backslash n, and space and apostrophe rely on the enclosing quotes.
    EXPECT_EQ(XdgAutostartLoginItem::execValue(QString::fromUtf8(row.program)), QString::fromUtf8(row.exec));
    // Read back, the entry names the same program.
    EXPECT_EQ(XdgAutostartLoginItem::execProgram(QString::fromUtf8(row.exec)), QString::fromUtf8(row.program));
  }
}

// Relaunch: a new instance from the executable's own path 0.6 s later, the quit after 0.2 s.
class RelaunchTest : public ::testing::Test {
 protected:
  test::LogCapture log;
  QTemporaryDir dir;
  ManualScheduler scheduler;
  QObject context;
  int quits = 0;

  // Every relaunch here quits through the counter and schedules on the manual scheduler; the shell
  // can be replaced by one that doesn't exist.
  RelaunchOptions options(const QString& program, const QString& shell = QStringLiteral("/bin/sh")) {
    return {.program = program, .shell = shell, .scheduler = scheduler, .context = &context, .quit = [this] { ++quits; }};
  }
};

TEST_F(RelaunchTest, StartsTheProgramFromAPathWithQuotesAndQuitsAfterTheDelay) {
  // The folder name holds an apostrophe, double quotes and a command substitution, so the path
  // only survives intact if it reaches the shell fully quoted.
  const QString folder = dir.filePath("it's \"a\" $(touch pwned) app");
  ASSERT_TRUE(QDir().mkpath(folder));
  const QString program = folder + "/Zorvane";
  QFile script(program);
  ASSERT_TRUE(script.open(QIODevice::WriteOnly));
  // The script marks its start by creating a file named started beside itself, which the test
  // polls for.
  script.write("#!/bin/sh\ntouch \"$(dirname \"$0\")/started\"\n");
  script.close();
  script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

  // Stands in for the instance that quits: the new one waits for it to end.
  test::ChildProcess::Options sleeper;
  sleeper.program = "sleep";
  sleeper.arguments = {"60"};
  test::ChildProcess oldInstance(sleeper);
  ASSERT_TRUE(oldInstance.started());
  RelaunchOptions o = options(program);
  o.oldInstance = oldInstance.pid();
  relaunchApp(o);
  // The quit fires on exactly kQuitDelayMs of scheduler time, not a millisecond earlier.
  scheduler.advance(kQuitDelayMs - 1);
  EXPECT_EQ(quits, 0);
  scheduler.advance(1);
  EXPECT_EQ(quits, 1);
  // The new instance runs in real time, so the test waits past kRelaunchDelayMs; it must still not
  // have started while the old process lives.
  QTest::qWait(kRelaunchDelayMs + 300);
  EXPECT_FALSE(QFile::exists(folder + "/started")) << "started while the old instance runs";
  // Only ending the old process lets the new one proceed.
  oldInstance.kill();
  ASSERT_TRUE(oldInstance.waitForFinished(5000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return QFile::exists(folder + "/started"); }, 10000));
  // Had the command substitution in the folder name run, a file named pwned would appear in the
  // working directory.
  EXPECT_FALSE(QFile::exists(QDir::current().filePath("pwned")));
}

TEST_F(RelaunchTest, AShellThatCannotStartIsLoggedAndTheApplicationQuitsAnyway) {
  // The shell points at a missing file, so spawning fails.
  relaunchApp(options(dir.filePath("Zorvane"), dir.filePath("no-such-shell")));
  EXPECT_TRUE(log.contains("zvRelaunchApp: spawn failed: ")) << log.text().toStdString();
  // The quit is scheduled even after a failed spawn.
  scheduler.advance(kQuitDelayMs);
  EXPECT_EQ(quits, 1);
}

}  // namespace
}  // namespace zv
