// The application's supervisor of the audio host, with a stand-in host program (of the host's
// file name) that takes the per-user lock in a temp runtime folder. Restart delays run on a manual
// scheduler and clock; the hosts are real processes, and the built host's `--stop` ends them.

#include "core/AudioHostSupervisor.h"
#include "platform/tasks/Clock.h"
#include "platform/tasks/Scheduler.h"
#include "shared/AudioHostLock.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LogCapture.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <utility>

namespace zv {
namespace {

// A program the test starts itself; its output goes to `output` (empty: inherited).
test::ChildProcess::Options program(const QString& path, const QStringList& arguments = {},
                                    const QString& output = {}) {
  return {.program = path,
          .arguments = arguments,
          .environment = QProcessEnvironment::systemEnvironment(),
          .inputFile = {},
          .outputFile = output};
}

class AudioHostSupervisorTest : public ::testing::Test {
 public:  // the tables' rows arrange the fixture
  AudioHostSupervisorTest() {
    QDir(dir.path()).mkpath("run");
    QFile::setPermissions(dir.filePath("run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QDir(dir.path()).mkpath("plugins/ZorvaneDriver.driver/Contents");
    savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir.filePath("run")));
    // Where a host started here would keep its log: the supervisor names it.
    for (const auto& [name, folder] : {std::pair{"XDG_STATE_HOME", "state"}, std::pair{"XDG_CACHE_HOME", "cache"}}) {
      savedFolders.emplace_back(name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
      qputenv(name, QFile::encodeName(dir.filePath(folder)));
    }
  }
  ~AudioHostSupervisorTest() override {
    endWatchedHost();
    supervisor.reset();
    endHosts();
    qputenv("XDG_RUNTIME_DIR", savedRuntime);
    for (const auto& [name, value] : savedFolders) {
      if (value) {
        qputenv(name, *value);
      } else {
        qunsetenv(name);
      }
    }
    qunsetenv("ZV_STAND_IN_EXIT");
    qunsetenv("ZV_STAND_IN_SIGNALS");
  }

  AudioHostSupervisor::Options options() {
    return {.program = ZV_STAND_IN_HOST,
            .plugInFolder = dir.filePath("plugins"),
            .lockPath = audioHostLockPath(),
            .controlUnit = [this](const QString& verb) { unitRequests << verb; },
            .scheduler = &scheduler,
            .clock = &clock,
            .managedBySystemd = [this] { return systemd; }};
  }
  AudioHostSupervisor& make(AudioHostSupervisor::Options o) {
    supervisor = std::make_unique<AudioHostSupervisor>(std::move(o));
    started = std::make_unique<QSignalSpy>(supervisor.get(), &AudioHostSupervisor::hostStarted);
    ended = std::make_unique<QSignalSpy>(supervisor.get(), &AudioHostSupervisor::hostEnded);
    return *supervisor;
  }
  pid_t lockHolder() const { return runningAudioHostPid(audioHostLockPath()); }
  // Another host, not started by the supervisor, takes the lock (with `wait`, before this returns).
  pid_t startOtherHost(bool wait = true) {
    children.push_back(std::make_unique<test::ChildProcess>(program(ZV_STAND_IN_HOST)));
    const pid_t pid = children.back()->pid();
    if (wait) {
      EXPECT_TRUE(QTest::qWaitFor([&] { return lockHolder() == pid; }, 5000));
    }
    return pid;
  }
  // This process takes the lock and names `pid` in it, as a process of another account could where
  // the lock's folder let it.
  void holdLockNaming(pid_t pid) {
    otherLock = ::open(audioHostLockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(otherLock, LOCK_EX | LOCK_NB), 0);
    const std::string text = std::to_string(pid) + "\n";
    ASSERT_EQ(::pwrite(otherLock, text.data(), text.size(), 0), ssize_t(text.size()));
  }
  // What the user runs to remove the microphone: `zorvane-audio-host --stop`.
  void stopOnRequest() {
    test::ChildProcess stop(program(ZV_AUDIO_HOST, {"--stop"}, dir.filePath("stop.txt")));
    ASSERT_TRUE(stop.waitForFinished(10000));
    QFile output(dir.filePath("stop.txt"));
    output.open(QIODevice::ReadOnly);
    EXPECT_EQ(stop.exitCode(), 0) << output.readAll().toStdString();
  }
  bool waitForEnds(int n) { return QTest::qWaitFor([&] { return ended->size() >= n; }, 5000); }
  // Hosts outlive their supervisor: the test ends what it left running. The watched one first, by
  // its pid (unreaped while watched, so never another process's), as it may not hold the lock yet.
  void endWatchedHost() {
    if (!supervisor || supervisor->hostPid() <= 0 || supervisor->hostPid() == ::getpid()) return;
    ::kill(pid_t(supervisor->hostPid()), SIGTERM);
    EXPECT_TRUE(QTest::qWaitFor([&] { return supervisor->hostPid() == 0; }, 5000));
  }
  void endHosts() {
    children.clear();
    if (otherLock >= 0) ::close(std::exchange(otherLock, -1));
    if (const pid_t pid = lockHolder(); pid > 0 && pid != ::getpid()) ::kill(pid, SIGTERM);
    EXPECT_TRUE(QTest::qWaitFor([&] { return lockHolder() == 0; }, 5000));
  }

  QTemporaryDir dir;
  QByteArray savedRuntime;
  std::vector<std::pair<const char*, std::optional<QByteArray>>> savedFolders;
  ManualScheduler scheduler;
  ManualMonotonicClock clock;
  bool systemd = false;
  QStringList unitRequests;
  int otherLock = -1;
  // Processes the test started itself (ended and reaped when dropped).
  std::vector<std::unique_ptr<test::ChildProcess>> children;
  std::unique_ptr<AudioHostSupervisor> supervisor;
  std::unique_ptr<QSignalSpy> started;
  std::unique_ptr<QSignalSpy> ended;
};

TEST_F(AudioHostSupervisorTest, LaunchStartsAHostOnlyWhereNothingElseServes) {
  struct Row {
    const char* name;
    bool startsHost;
    bool watchesOtherHost;
    void (*arrange)(AudioHostSupervisorTest&, AudioHostSupervisor::Options&);
  };
  const Row rows[] = {
      {"plug-in installed, no host, no user manager", true, false, [](auto&, auto&) {}},
      {"no plug-in bundle", false, false,
       [](auto& t, auto&) { ASSERT_TRUE(QDir(t.dir.filePath("plugins/ZorvaneDriver.driver")).removeRecursively()); }},
      {"another host holds the lock", false, true, [](auto& t, auto&) { t.startOtherHost(); }},
      {"the user manager runs the unit", false, false, [](auto& t, auto&) { t.systemd = true; }},
      {"no host program", false, false, [](auto&, auto& o) { o.program.clear(); }},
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
      EXPECT_EQ(s.hostPid(), row.watchesOtherHost ? children.back()->pid() : 0);
    }
    endWatchedHost();
    supervisor.reset();
    endHosts();
    systemd = false;
  }
}

// The host's stderr is not the application's to read: the application's log says where the host
// logs, by the host's own rules (the first private folder of the user's own), or that it keeps no
// log; where the user manager runs the unit, that it logs to the journal.
TEST_F(AudioHostSupervisorTest, TheApplicationsLogSaysWhereTheHostLogs) {
  struct Row {
    const char* name;
    const char* files;  // made as files where the log's folders would be: "state", "cache"
    bool systemd;
    QString says;
  };
  const Row rows[] = {
      {"the state folder", "", false, "the audio host logs to " + dir.filePath("state/zorvane/audio-host.log")},
      {"a file in the state folder's place", "state", false,
       "the audio host logs to " + dir.filePath("cache/zorvane/audio-host.log")},
      {"no folder for the log", "state cache", false, "the audio host keeps no log: no folder for it"},
      {"the user manager runs the unit", "", true, "the audio host logs to the journal"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const char* folder : {"state", "cache"}) {
      QFile::remove(dir.filePath(folder));
      QDir(dir.filePath(folder)).removeRecursively();
      if (QString::fromLatin1(row.files).split(' ').contains(QLatin1String(folder))) {
        QFile file(dir.filePath(folder));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      }
    }
    systemd = row.systemd;
    test::LogCapture log;
    AudioHostSupervisor& s = make(options());
    s.start();
    EXPECT_EQ(started->size(), row.systemd ? 0 : 1);
    EXPECT_TRUE(log.contains(row.says)) << log.text().toStdString();
    endWatchedHost();
    supervisor.reset();
    endHosts();
    systemd = false;
  }
}

// The application quits (or dies): the microphone's host stays, in a session of its own that no
// hang-up of the application's terminal reaches.
TEST_F(AudioHostSupervisorTest, TheHostOutlivesTheApplication) {
  AudioHostSupervisor& s = make(options());
  s.start();
  const pid_t pid = pid_t(s.hostPid());
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return lockHolder() == pid; }, 5000));
  EXPECT_EQ(::getsid(pid), pid);
  supervisor.reset();
  QTest::qWait(200);
  EXPECT_EQ(lockHolder(), pid);
}

TEST_F(AudioHostSupervisorTest, AHostThatRanAWhileComesBackAfterASecond) {
  AudioHostSupervisor& s = make(options());
  s.start();
  const qint64 first = s.hostPid();
  ASSERT_TRUE(QTest::qWaitFor([&] { return lockHolder() == first; }, 5000));

  for (int sig : {SIGTERM, SIGKILL}) {
    clock.advance(60);
    scheduler.advance(60'000);
    const qint64 pid = s.hostPid();
    ::kill(pid_t(pid), sig);
    ASSERT_TRUE(waitForEnds(started->size()));
    EXPECT_EQ(ended->last().at(0).toInt(), sig == SIGTERM ? 0 : -1);
    const auto startsBefore = started->size();
    scheduler.advance(AudioHostSupervisor::kFirstRestartDelayMs - 1);
    EXPECT_EQ(started->size(), startsBefore) << "the restart waits its delay";
    EXPECT_EQ(s.hostPid(), 0);
    scheduler.advance(1);
    ASSERT_EQ(s.hostPid(), started->last().at(0).toLongLong());
    EXPECT_NE(s.hostPid(), pid);
    EXPECT_TRUE(QTest::qWaitFor([&] { return lockHolder() == s.hostPid(); }, 5000));
    EXPECT_TRUE(s.problem().isEmpty());
  }
}

// A host that fails at once is tried again after 1, 2, 4 … s, at most a minute apart, and the
// problem is published; a reinstall tries again at once, and a host that then serves clears it.
TEST_F(AudioHostSupervisorTest, QuickFailuresBackOffUpToAMinuteAndAReinstallTriesAgain) {
  qputenv("ZV_STAND_IN_EXIT", "1");
  AudioHostSupervisor& s = make(options());
  QSignalSpy problems(&s, &AudioHostSupervisor::problemChanged);
  s.start();
  const int delays[] = {1, 2, 4, 8, 16, 32, 60, 60};
  for (int i = 0; i < int(std::size(delays)); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(waitForEnds(i + 1));
    EXPECT_EQ(s.problem(), QStringLiteral("The audio host stops right after it starts (exit status 1); next try in %1 s.")
                               .arg(delays[i]));
    clock.advance(delays[i]);
    scheduler.advance(delays[i] * 1000 - 1);
    EXPECT_EQ(started->size(), i + 1) << "started early";
    scheduler.advance(1);
    ASSERT_EQ(started->size(), i + 2);
  }

  // The copy is replaced by one that works.
  qunsetenv("ZV_STAND_IN_EXIT");
  ASSERT_TRUE(waitForEnds(int(std::size(delays)) + 1));
  const int starts = started->size();
  s.plugInChanged();
  EXPECT_EQ(started->size(), starts + 1) << "no fresh try at once";
  EXPECT_TRUE(s.problem().isEmpty());
  EXPECT_TRUE(QTest::qWaitFor([&] { return lockHolder() == s.hostPid(); }, 5000));
  EXPECT_FALSE(problems.isEmpty());
}

TEST_F(AudioHostSupervisorTest, TheProblemClearsOnceAHostKeepsRunning) {
  qputenv("ZV_STAND_IN_EXIT", "1");
  AudioHostSupervisor& s = make(options());
  s.start();
  ASSERT_TRUE(waitForEnds(1));
  qunsetenv("ZV_STAND_IN_EXIT");
  scheduler.advance(AudioHostSupervisor::kFirstRestartDelayMs);
  ASSERT_EQ(started->size(), 2);
  EXPECT_FALSE(s.problem().isEmpty());
  clock.advance(AudioHostSupervisor::kQuickFailureMs / 1000.0);
  scheduler.advance(AudioHostSupervisor::kQuickFailureMs);
  EXPECT_TRUE(s.problem().isEmpty());
}

TEST_F(AudioHostSupervisorTest, NoNewHostWhenTheEndedOneShouldNotComeBack) {
  struct Row {
    const char* name;
    void (*whenEnded)(AudioHostSupervisorTest&);  // runs before the restart delay passes
    bool watchesOtherHost;
  };
  const Row rows[] = {
      {"the plug-in was uninstalled",
       [](auto& t) { QDir(t.dir.filePath("plugins/ZorvaneDriver.driver")).removeRecursively(); }, false},
      {"another host took the lock", [](auto& t) { t.startOtherHost(false); }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QDir(dir.filePath("plugins")).mkpath("ZorvaneDriver.driver");
    AudioHostSupervisor& s = make(options());
    QObject::connect(&s, &AudioHostSupervisor::hostEnded, &s, [&] { row.whenEnded(*this); });
    s.start();
    ASSERT_EQ(started->size(), 1);
    ::kill(pid_t(s.hostPid()), SIGTERM);
    ASSERT_TRUE(waitForEnds(1));
    if (row.watchesOtherHost) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return lockHolder() == children.back()->pid(); }, 5000));
    }
    scheduler.advance(AudioHostSupervisor::kMaxRestartDelayMs);
    EXPECT_EQ(started->size(), 1);
    EXPECT_EQ(s.hostPid(), row.watchesOtherHost ? children.back()->pid() : 0);
    endWatchedHost();
    supervisor.reset();
    endHosts();
  }
}

// After an install the host serving the old copy is ended and a new one started at once, also
// when the running one was started by an earlier run of the application; after an uninstall none
// runs. A host replaced by another hands its sources over to it (SIGUSR1), so that a recording
// stays on them; after an uninstall it removes them (SIGTERM).
TEST_F(AudioHostSupervisorTest, APlugInChangeReplacesTheRunningHost) {
  const QString signals = dir.filePath("signals.txt");
  qputenv("ZV_STAND_IN_SIGNALS", QFile::encodeName(signals));
  QProcess earlier;
  earlier.start(ZV_STAND_IN_HOST, {});
  ASSERT_TRUE(QTest::qWaitFor([&] { return lockHolder() == earlier.processId(); }, 5000));
  AudioHostSupervisor& s = make(options());
  s.start();
  EXPECT_EQ(started->size(), 0);
  EXPECT_EQ(s.hostPid(), earlier.processId());

  s.plugInChanged();
  ASSERT_TRUE(earlier.waitForFinished(5000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return started->size() == 1; }, 5000));
  const qint64 mine = s.hostPid();
  EXPECT_TRUE(QTest::qWaitFor([&] { return lockHolder() == mine; }, 5000));

  s.plugInChanged();
  ASSERT_TRUE(QTest::qWaitFor([&] { return started->size() == 2; }, 5000));
  EXPECT_NE(s.hostPid(), mine);
  EXPECT_TRUE(QTest::qWaitFor([&] { return lockHolder() == s.hostPid(); }, 5000));

  ASSERT_TRUE(QDir(dir.filePath("plugins/ZorvaneDriver.driver")).removeRecursively());
  s.plugInChanged();
  EXPECT_TRUE(QTest::qWaitFor([&] { return s.hostPid() == 0; }, 5000));
  scheduler.advance(AudioHostSupervisor::kMaxRestartDelayMs);
  EXPECT_EQ(started->size(), 2);
  EXPECT_EQ(lockHolder(), 0);

  QFile ends(signals);
  ASSERT_TRUE(ends.open(QIODevice::ReadOnly));
  EXPECT_EQ(ends.readAll().toStdString(), "USR1\nUSR1\nTERM\n");
}

// Someone else's lock names one of the user's processes: it is neither taken for the host nor
// signalled when the plug-in changes, and the driver card says why no host runs.
TEST_F(AudioHostSupervisorTest, ALockNamingAnotherProgramIsNeitherWatchedNorSignalled) {
  test::ChildProcess victim(program("sleep", {"1000"}));
  holdLockNaming(victim.pid());
  AudioHostSupervisor& s = make(options());
  s.start();
  EXPECT_EQ(s.hostPid(), 0);
  EXPECT_TRUE(s.problem().contains("not an audio host")) << s.problem().toStdString();
  s.plugInChanged();
  scheduler.advance(AudioHostSupervisor::kStopWaitMs);
  clock.advance(60);
  scheduler.advance(AudioHostSupervisor::kMaxRestartDelayMs);
  EXPECT_EQ(started->size(), 0);
  EXPECT_EQ(s.hostPid(), 0);
  EXPECT_TRUE(victim.running()) << "the process the lock named was signalled";
}

// `zorvane-audio-host --stop` removes the microphone while the application runs: the host it ended
// is not started again until the plug-in changes (or the application starts again), whether the
// supervisor started it or found it running. A host that ends otherwise is still started again,
// also when a request for an earlier host was left beside the lock.
TEST_F(AudioHostSupervisorTest, AHostStoppedOnRequestStaysStoppedUntilTheNextInstall) {
  for (const bool foundRunning : {false, true}) {
    SCOPED_TRACE(foundRunning ? "a host found running" : "a host started here");
    if (foundRunning) startOtherHost();
    AudioHostSupervisor& s = make(options());
    s.start();
    const pid_t pid = pid_t(s.hostPid());
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return lockHolder() == pid; }, 5000));
    const int starts = started->size();

    stopOnRequest();
    ASSERT_TRUE(waitForEnds(1));
    clock.advance(60);
    scheduler.advance(AudioHostSupervisor::kMaxRestartDelayMs);
    EXPECT_EQ(started->size(), starts);
    EXPECT_EQ(s.hostPid(), 0);
    EXPECT_EQ(lockHolder(), 0);
    EXPECT_TRUE(s.problem().isEmpty());

    s.plugInChanged();
    ASSERT_EQ(started->size(), starts + 1);
    const pid_t next = pid_t(s.hostPid());
    ASSERT_TRUE(QTest::qWaitFor([&] { return lockHolder() == next; }, 5000));
    ASSERT_TRUE(requestAudioHostStop(audioHostLockPath(), pid));
    ::kill(next, SIGKILL);
    ASSERT_TRUE(waitForEnds(2));
    scheduler.advance(AudioHostSupervisor::kMaxRestartDelayMs);
    EXPECT_EQ(started->size(), starts + 2) << "a crash was taken for a requested stop";

    endWatchedHost();
    supervisor.reset();
    endHosts();
  }
}

// A host that finds no device to offer in the plug-in folder ends with a status of its own: the
// driver card says what is wrong, tries are spaced as after any quick failure, and a new install
// tries again at once.
TEST_F(AudioHostSupervisorTest, AHostWithNothingToOfferIsAProblemInWords) {
  qputenv("ZV_STAND_IN_EXIT", QByteArray::number(AudioHostSupervisor::kExitNothingToOffer));
  AudioHostSupervisor& s = make(options());
  s.start();
  const int delays[] = {1, 2, 4};
  for (int i = 0; i < int(std::size(delays)); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(waitForEnds(i + 1));
    const QString expected = QStringLiteral("The audio host found no plug-in it could load in %1; next try in %2 s.")
                                 .arg(dir.filePath("plugins"))
                                 .arg(delays[i]);
    EXPECT_EQ(s.problem().toStdString(), expected.toStdString());
    clock.advance(delays[i]);
    scheduler.advance(delays[i] * 1000 - 1);
    EXPECT_EQ(started->size(), i + 1) << "started early";
    scheduler.advance(1);
    ASSERT_EQ(started->size(), i + 2);
  }
  ASSERT_TRUE(waitForEnds(int(std::size(delays)) + 1));
  s.plugInChanged();
  EXPECT_EQ(started->size(), int(std::size(delays)) + 2) << "no fresh try at once";
}

// The host the supervisor starts holds none of the application's descriptors: a terminal or a
// pipe that the application's output goes to is not kept open by the host.
TEST_F(AudioHostSupervisorTest, TheHostHoldsNoneOfTheApplicationsDescriptors) {
  AudioHostSupervisor& s = make(options());
  s.start();
  ASSERT_GT(s.hostPid(), 0);
  for (int fd : {0, 1, 2}) {
    SCOPED_TRACE(fd);
    EXPECT_EQ(QFileInfo(QStringLiteral("/proc/%1/fd/%2").arg(s.hostPid()).arg(fd)).symLinkTarget().toStdString(),
              "/dev/null");
  }
}

TEST_F(AudioHostSupervisorTest, WithoutAHostProgramTheProblemFollowsThePlugIn) {
  AudioHostSupervisor::Options o = options();
  o.program.clear();
  AudioHostSupervisor& s = make(std::move(o));
  s.start();
  EXPECT_TRUE(s.problem().contains("was not found"));
  ASSERT_TRUE(QDir(dir.filePath("plugins/ZorvaneDriver.driver")).removeRecursively());
  s.plugInChanged();
  EXPECT_TRUE(s.problem().isEmpty()) << "uninstalled: no microphone is missing";
  ASSERT_TRUE(QDir(dir.path()).mkpath("plugins/ZorvaneDriver.driver/Contents"));
  s.plugInChanged();
  EXPECT_TRUE(s.problem().contains("was not found"));
  EXPECT_EQ(started->size(), 0);
}

// The unit's reload hands the sources over to the next host, as SIGUSR1 does.
TEST_F(AudioHostSupervisorTest, WhereTheUserManagerRunsTheUnitItIsReloadedOrStopped) {
  systemd = true;
  AudioHostSupervisor& s = make(options());
  s.start();
  s.plugInChanged();
  ASSERT_TRUE(QDir(dir.filePath("plugins/ZorvaneDriver.driver")).removeRecursively());
  s.plugInChanged();
  EXPECT_EQ(unitRequests, QStringList({"reload-or-restart", "stop"}));
  EXPECT_EQ(started->size(), 0);
}

}  // namespace
}  // namespace zv
