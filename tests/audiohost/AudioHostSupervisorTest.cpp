// The application's supervisor of the audio host, with a stand-in host program that takes the
// per-user lock in a temp runtime folder.

#include "core/AudioHostSupervisor.h"
#include "shared/AudioHostLock.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <optional>

namespace zv {
namespace {

class AudioHostSupervisorTest : public ::testing::Test {
 public:  // the tables' rows arrange the fixture
  AudioHostSupervisorTest() {
    QDir(dir.path()).mkpath("run");
    QDir(dir.path()).mkpath("plugins/ZorvaneDriver.driver/Contents");
    savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir.filePath("run")));
  }
  ~AudioHostSupervisorTest() override {
    supervisor.reset();
    if (otherLock >= 0) ::close(otherLock);
    qputenv("XDG_RUNTIME_DIR", savedRuntime);
    qunsetenv("ZV_STAND_IN_EXIT");
  }

  AudioHostSupervisor::Options options() {
    return {.program = ZV_STAND_IN_HOST,
            .plugInFolder = dir.filePath("plugins"),
            .lockPath = audioHostLockPath(),
            .restartDelayMs = 20,
            .managedBySystemd = [this] { return systemd; }};
  }
  AudioHostSupervisor& make(AudioHostSupervisor::Options o) {
    supervisor = std::make_unique<AudioHostSupervisor>(std::move(o));
    started = std::make_unique<QSignalSpy>(supervisor.get(), &AudioHostSupervisor::hostStarted);
    ended = std::make_unique<QSignalSpy>(supervisor.get(), &AudioHostSupervisor::hostEnded);
    return *supervisor;
  }
  pid_t lockHolder() const { return runningAudioHostPid(audioHostLockPath()); }
  // Another host (this process) takes the lock.
  void holdLock() { otherLock = acquireAudioHostLock(audioHostLockPath()); }

  QTemporaryDir dir;
  QByteArray savedRuntime;
  bool systemd = false;
  int otherLock = -1;
  std::unique_ptr<AudioHostSupervisor> supervisor;
  std::unique_ptr<QSignalSpy> started;
  std::unique_ptr<QSignalSpy> ended;
};

TEST_F(AudioHostSupervisorTest, LaunchStartsAHostOnlyWhereNothingElseServes) {
  struct Row {
    const char* name;
    bool startsHost;
    void (*arrange)(AudioHostSupervisorTest&, AudioHostSupervisor::Options&);
  };
  const Row rows[] = {
      {"plug-in installed, no host, no user manager", true, [](auto&, auto&) {}},
      {"no plug-in bundle", false,
       [](auto& t, auto&) { ASSERT_TRUE(QDir(t.dir.filePath("plugins/ZorvaneDriver.driver")).removeRecursively()); }},
      {"another host holds the lock", false, [](auto& t, auto&) { t.holdLock(); }},
      {"the user manager runs the unit", false, [](auto& t, auto&) { t.systemd = true; }},
      {"no host program", false, [](auto&, auto& o) { o.program.clear(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QDir(dir.filePath("plugins")).mkpath("ZorvaneDriver.driver");
    AudioHostSupervisor::Options o = options();
    row.arrange(*this, o);
    AudioHostSupervisor& s = make(o);
    s.start();
    if (row.startsHost) {
      ASSERT_EQ(started->size(), 1);
      const auto pid = started->at(0).at(0).toLongLong();
      EXPECT_EQ(s.hostPid(), pid);
      EXPECT_TRUE(QTest::qWaitFor([&] { return lockHolder() == pid; }, 5000));
    } else {
      EXPECT_EQ(started->size(), 0);
      EXPECT_EQ(s.hostPid(), 0);
    }
    // The application quits: the host it started is gone, and the lock is free.
    supervisor.reset();
    if (otherLock >= 0) ::close(std::exchange(otherLock, -1));
    EXPECT_EQ(lockHolder(), 0);
    systemd = false;
  }
}

TEST_F(AudioHostSupervisorTest, AHostEndedByTheInstallerComesBack) {
  AudioHostSupervisor& s = make(options());
  s.start();
  ASSERT_EQ(started->size(), 1);
  const qint64 first = s.hostPid();
  ASSERT_TRUE(QTest::qWaitFor([&] { return lockHolder() == first; }, 5000));

  // As the plug-in installer ends it, to load the new copy; then a crash.
  ::kill(pid_t(first), SIGTERM);
  ASSERT_TRUE(QTest::qWaitFor([&] { return started->size() == 2; }, 5000));
  EXPECT_EQ(ended->at(0).at(0).toInt(), 0);
  const qint64 second = s.hostPid();
  EXPECT_NE(second, first);
  EXPECT_TRUE(QTest::qWaitFor([&] { return lockHolder() == second; }, 5000));

  ::kill(pid_t(second), SIGKILL);
  ASSERT_TRUE(QTest::qWaitFor([&] { return started->size() == 3; }, 5000));
  EXPECT_EQ(ended->at(1).at(0).toInt(), -1);
}

TEST_F(AudioHostSupervisorTest, NoNewHostWhenTheEndedOneShouldNotComeBack) {
  struct Row {
    const char* name;
    void (*whenEnded)(AudioHostSupervisorTest&);  // runs before the restart delay passes
    const char* exitStatus;                       // the stand-in's, or empty to end it by SIGTERM
  };
  const Row rows[] = {
      {"the plug-in was uninstalled",
       [](auto& t) { QDir(t.dir.filePath("plugins/ZorvaneDriver.driver")).removeRecursively(); }, ""},
      {"another host took the lock", [](auto& t) { t.holdLock(); }, ""},
      {"the host found another one running", [](auto&) {}, "3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QDir(dir.filePath("plugins")).mkpath("ZorvaneDriver.driver");
    qputenv("ZV_STAND_IN_EXIT", row.exitStatus);
    AudioHostSupervisor& s = make(options());
    QObject::connect(&s, &AudioHostSupervisor::hostEnded, &s, [&] { row.whenEnded(*this); });
    s.start();
    ASSERT_EQ(started->size(), 1);
    if (*row.exitStatus == '\0') ::kill(pid_t(s.hostPid()), SIGTERM);
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended->size() == 1; }, 5000));
    QTest::qWait(100);  // five restart delays
    EXPECT_EQ(started->size(), 1);
    EXPECT_EQ(s.hostPid(), 0);
    supervisor.reset();
    if (otherLock >= 0) ::close(std::exchange(otherLock, -1));
  }
}

}  // namespace
}  // namespace zv
