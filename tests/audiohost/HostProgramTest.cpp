// The built audio host program on its own, with a temp runtime folder (its lock) and state folder
// (its log): which process a pid read from the lock may be (the pin that `--stop` and the
// application's supervisor go through), what the host does with nothing to offer, and where its
// output goes. No sound server runs: a host with a device keeps trying to reach one.

#include "audiohost/Log.h"
#include "shared/AudioHostLock.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ScopedRing.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <ranges>
#include <thread>
#include <vector>

namespace zv {
namespace {

mode_t modeOf(const QString& path) {
  struct stat st {};
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class HostProgramTest : public ::testing::Test {
 public:  // the tables' rows arrange the fixture
  HostProgramTest() {
    for (const char* folder : {"run", "state", "plugins", "empty/ZorvaneDriver.driver/Contents/Linux"}) {
      QDir(dir.path()).mkpath(folder);
    }
    QFile::setPermissions(dir.filePath("run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile::link(ZV_DRIVER_BUNDLE_DIR, dir.filePath("plugins/ZorvaneDriver.driver"));
    set("XDG_RUNTIME_DIR", QFile::encodeName(dir.filePath("run")));
    set("XDG_STATE_HOME", QFile::encodeName(dir.filePath("state")));
    set("ZV_RING_NAME", QByteArray::fromStdString(ring.name()));
    set("JOURNAL_STREAM", {});
  }
  ~HostProgramTest() override {
    reset();
    // Last set first, so that a variable set twice ends as it was before the first.
    for (const auto& [name, value] : std::views::reverse(saved)) {
      if (value.isNull()) {
        qunsetenv(name);
      } else {
        qputenv(name, value);
      }
    }
  }

  // Ends what a row started and removes the lock.
  void reset() {
    children.clear();
    if (heldLock >= 0) ::close(std::exchange(heldLock, -1));
    QFile::remove(QString::fromStdString(lockPath()));
  }

  std::string lockPath() const { return audioHostLockPath(); }
  QString logPath() const { return dir.filePath("state/zorvane/audio-host.log"); }
  QString logText() const {
    QFile file(logPath());
    return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
  }

  test::ChildProcess& start(const QString& program, const QStringList& arguments = {}, int outputFd = -1,
                            const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    children.push_back(std::make_unique<test::ChildProcess>(test::ChildProcess::Options{
        .program = program,
        .arguments = arguments,
        .environment = environment,
        .inputFile = {},
        .outputFile = outputFd < 0 ? dir.filePath("output.txt") : QString(),
        .outputFd = outputFd}));
    return *children.back();
  }
  // The built host serving `folder` of the temp folder.
  test::ChildProcess& startHost(const char* folder, int outputFd = -1,
                                const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    return start(ZV_AUDIO_HOST,
                 {"--plugin-folder", dir.filePath(folder), "--server", "unix:" + dir.filePath("no-server")},
                 outputFd, environment);
  }
  // A program of the host's name that takes the lock, started from `program`.
  pid_t startStandIn(const QString& program = ZV_STAND_IN_HOST) {
    const pid_t pid = start(program).pid();
    return QTest::qWaitFor([&] { return runningAudioHostPid(lockPath()) == pid; }, 10000) ? pid : 0;
  }
  // This process takes the lock and writes `content` into it, as a process of another account
  // could where the lock's folder let it.
  void holdLockNaming(const std::string& content, const std::string& path = {}) {
    heldLock = ::open((path.empty() ? lockPath() : path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(heldLock, 0);
    ASSERT_EQ(::flock(heldLock, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(::pwrite(heldLock, content.data(), content.size(), 0), ssize_t(content.size()));
  }
  // A process of ours that is not an audio host.
  pid_t startSleeper() { return start("sleep", {"1000"}).pid(); }

  // `zorvane-audio-host --stop`: its exit code and what it printed.
  std::pair<int, QString> stop() {
    QFile::remove(dir.filePath("stop.txt"));
    test::ChildProcess stop({.program = ZV_AUDIO_HOST,
                             .arguments = {"--stop"},
                             .environment = QProcessEnvironment::systemEnvironment(),
                             .inputFile = {},
                             .outputFile = dir.filePath("stop.txt")});
    EXPECT_TRUE(stop.waitForFinished(10000));
    QFile output(dir.filePath("stop.txt"));
    output.open(QIODevice::ReadOnly);
    return {stop.exitCode(), QString::fromLocal8Bit(output.readAll())};
  }

  void set(const char* name, const QByteArray& value) {
    saved.emplace_back(name, qgetenv(name));
    if (value.isNull()) {
      qunsetenv(name);
    } else {
      qputenv(name, value);
    }
  }

  QTemporaryDir dir;
  test::ScopedRing ring;
  std::vector<std::pair<const char*, QByteArray>> saved;
  std::vector<std::unique_ptr<test::ChildProcess>> children;
  int heldLock = -1;
};

// What the pid a lock names may be before anything signals it: a process of this user's that runs
// the host program, named by a lock file that only this user could have written.
TEST_F(HostProgramTest, OnlyThisUsersAudioHostIsPinnedThroughTheLock) {
  const bool root = ::geteuid() == 0;
  struct Row {
    const char* name;
    bool needsRoot;
    // Arranges the lock; the pid it names when that one is to be pinned.
    std::function<pid_t(HostProgramTest&)> arrange;
    const char* refusal;  // a phrase of the reason, or null when no process is refused
  };
  const Row rows[] = {
      {"no lock file", false, [](auto&) { return 0; }, nullptr},
      {"a lock file that no process holds (its host is gone)", false,
       [](auto& t) {
         const int fd = ::open(t.lockPath().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         EXPECT_EQ(::write(fd, "1\n", 2), 2);
         ::close(fd);
         return 0;
       },
       nullptr},
      {"this user's audio host", false, [](auto& t) { return t.startStandIn(); }, nullptr},
      {"an audio host whose program file was replaced since it started", false,
       [](auto& t) {
         const QString copy = t.dir.filePath("copy/zorvane-audio-host");
         QDir(t.dir.path()).mkpath("copy");
         EXPECT_TRUE(QFile::copy(ZV_STAND_IN_HOST, copy));
         const pid_t pid = t.startStandIn(copy);
         EXPECT_TRUE(QFile::remove(copy));
         return pid;
       },
       nullptr},
      {"a process of this user's that is not an audio host", false,
       [](auto& t) {
         t.holdLockNaming(std::to_string(t.startSleeper()) + "\n");
         return 0;
       },
       "not an audio host"},
      {"a pid that does not run", false,
       [](auto& t) {
         t.holdLockNaming("2147483647\n");
         return 0;
       },
       "does not run"},
      {"a held lock that names no process yet", false,
       [](auto& t) {
         t.holdLockNaming("");
         return 0;
       },
       "names no process"},
      {"a lock that is a link to a host's lock", false,
       [](auto& t) {
         const pid_t host = t.startStandIn();
         const std::string real = t.dir.filePath("real.lock").toStdString();
         EXPECT_EQ(::rename(t.lockPath().c_str(), real.c_str()), 0);
         EXPECT_EQ(::symlink(real.c_str(), t.lockPath().c_str()), 0);
         return host > 0 ? 0 : -1;
       },
       "is a link"},
      {"a lock that other accounts may write", false,
       [](auto& t) {
         t.startStandIn();
         ::chmod(t.lockPath().c_str(), 0666);
         return 0;
       },
       "written by other accounts"},
      {"a lock of another account", true,
       [](auto& t) {
         t.startStandIn();
         EXPECT_EQ(::chown(t.lockPath().c_str(), 65534, 65534), 0);
         return 0;
       },
       "belongs to another account"},
      {"a program of the host's name run by another account", true,
       [](auto& t) {
         // Another account's copy of a program under the host's name, in a folder it may enter.
         QTemporaryDir shared;
         shared.setAutoRemove(false);
         ::chmod(QFile::encodeName(shared.path()).constData(), 0755);
         const QString copy = shared.filePath("zorvane-audio-host");
         EXPECT_TRUE(QFile::copy("/bin/sleep", copy));
         const pid_t other =
             t.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", copy, "1000"}).pid();
         EXPECT_TRUE(QTest::qWaitFor(
             [&] { return QFileInfo(QStringLiteral("/proc/%1/exe").arg(other)).symLinkTarget() == copy; }, 10000));
         t.holdLockNaming(std::to_string(other) + "\n");
         QFile::remove(copy);
         QDir(shared.path()).rmdir(".");
         return 0;
       },
       "belongs to another account"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needsRoot && !root) continue;  // only root can make a file or process of another account
    const pid_t expected = row.arrange(*this);
    ASSERT_GE(expected, 0);
    AudioHostPin pin = pinRunningAudioHost(lockPath());
    EXPECT_EQ(pin.pinned(), expected > 0);
    if (expected > 0) {
      EXPECT_EQ(pin.pid(), expected);
      EXPECT_EQ(::pidfd_send_signal(pin.pidfd(), 0, nullptr, 0), 0);
    }
    if (row.refusal) {
      EXPECT_NE(pin.refusal().find(row.refusal), std::string::npos) << pin.refusal();
    } else {
      EXPECT_EQ(pin.refusal(), "");
    }
    reset();
  }
}

// Someone else's lock names one of the user's processes: `--stop` says so and signals nothing.
TEST_F(HostProgramTest, StopEndsOnlyThisUsersAudioHost) {
  holdLockNaming(std::to_string(startSleeper()) + "\n");
  const auto [code, output] = stop();
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(output.contains("not stopping anything") && output.contains("not an audio host")) << output.toStdString();
  EXPECT_TRUE(children.front()->running()) << "the process the lock named was signalled";
}

// In the instant after a host took the lock and before it wrote its pid, the lock names no
// process, or the host before it that has ended: `--stop` asks again until it names the host, and
// stops it.
TEST_F(HostProgramTest, StopWaitsForAHostThatHasNotNamedItselfYet) {
  const QString signals = dir.filePath("signals.txt");
  set("ZV_STAND_IN_NAME_AFTER_MS", "700");
  set("ZV_STAND_IN_SIGNALS", QFile::encodeName(signals));
  for (const bool namesTheOneBefore : {false, true}) {
    SCOPED_TRACE(namesTheOneBefore ? "the lock still names the host before" : "the lock names no process yet");
    std::string before;
    if (namesTheOneBefore) {
      test::ChildProcess& ended = start("true");
      ASSERT_TRUE(ended.waitForFinished(5000));
      before = std::to_string(ended.pid()) + "\n";
    }
    const int fd = ::open(lockPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, before.data(), before.size()), ssize_t(before.size()));
    ::close(fd);
    QFile::remove(signals);

    test::ChildProcess& host = start(ZV_STAND_IN_HOST);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return readAudioHostLock(lockPath()).state == AudioHostLockReading::State::held; }, 10000));
    const auto [code, output] = stop();
    EXPECT_EQ(code, 0) << output.toStdString();
    EXPECT_TRUE(output.contains("stopped the audio host")) << output.toStdString();
    ASSERT_TRUE(host.waitForFinished(5000));
    QFile received(signals);
    ASSERT_TRUE(received.open(QIODevice::ReadOnly));
    EXPECT_EQ(received.readAll(), "TERM\n");
    reset();
  }
}

// Whoever reads the lock (`--stop`, the application's supervisor) takes a shared lock on it for an
// instant: a host that starts in that instant still takes the lock, rather than ending as if
// another host ran.
TEST_F(HostProgramTest, AHostTakesTheLockWhileOthersReadIt) {
  std::jthread reader([this](std::stop_token stop) {
    while (!stop.stop_requested()) readAudioHostLock(lockPath());
  });
  constexpr int kStarts = 30;
  int refused = 0;
  for (int i = 0; i < kStarts; ++i) {
    test::ChildProcess& host = start(ZV_STAND_IN_HOST);
    if (!QTest::qWaitFor([&] { return runningAudioHostPid(lockPath()) == host.pid() || !host.running(); }, 10000) ||
        !host.running()) {
      ++refused;
      continue;
    }
    host.terminate();
    ASSERT_TRUE(host.waitForFinished(5000));
  }
  EXPECT_EQ(refused, 0) << "of " << kStarts << " hosts started while the lock was read";
}

// A host that finds another one holding the lock ends without touching what that one uses: its
// pipes' folder stays, also when it is empty (its pipes were removed while their modules read on).
TEST_F(HostProgramTest, AHostThatFindsTheLockHeldLeavesTheRunningHostsPipeFolder) {
  const QString pipes = dir.filePath("run/zorvane-audio-host");
  ASSERT_TRUE(QDir().mkpath(pipes));
  holdLockNaming(std::to_string(::getpid()) + "\n");
  test::ChildProcess& host = startHost("plugins");
  ASSERT_TRUE(host.waitForFinished(10000));
  EXPECT_EQ(host.exitCode(), kAudioHostExitAnotherHost);
  EXPECT_TRUE(QFileInfo(pipes).isDir()) << logText().toStdString();
}

// A requested stop is the host's own status (the unit does not restart it) and stays on record
// beside the lock for the application's supervisor, which need not be the host's parent.
TEST_F(HostProgramTest, AHostStoppedOnRequestEndsWithItsOwnStatus) {
  test::ChildProcess& host = startHost("plugins");
  ASSERT_TRUE(QTest::qWaitFor([&] { return runningAudioHostPid(lockPath()) == host.pid(); }, 10000))
      << logText().toStdString();
  const auto [code, output] = stop();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(output.contains("stopped the audio host")) << output.toStdString();
  ASSERT_TRUE(host.waitForFinished(10000));
  EXPECT_EQ(host.exitCode(), kAudioHostExitStoppedOnRequest);
  EXPECT_TRUE(audioHostStopRequested(lockPath(), host.pid()));
}

// A bundle the host can't load: it ends at once with a status that says so, and its log says why.
TEST_F(HostProgramTest, WithNothingToOfferTheHostEndsWithItsOwnStatus) {
  test::ChildProcess& host = startHost("empty");
  ASSERT_TRUE(host.waitForFinished(10000)) << "the host waits with nothing to offer";
  EXPECT_EQ(host.exitCode(), kAudioHostExitNothingToOffer);
  EXPECT_TRUE(logText().contains("no device to offer")) << logText().toStdString();
}

// The pipes' path goes into the sound server's module arguments, quoted; neither server's syntax
// can carry a double quote, a backslash or a control character in a quoted value. A home folder
// whose name holds one (the runtime folder not private, so that the pipes go under it) is refused
// in words, and the host ends as one with nothing to offer, rather than trying the server forever.
TEST_F(HostProgramTest, APipeFolderTheServerCantBeToldIsRefusedInWords) {
  for (const char* home : {"a \"quoted\" home", "a back\\slash home", "a new\nline home"}) {
    SCOPED_TRACE(home);
    const QString homePath = dir.filePath(QString::fromUtf8(home));
    ASSERT_TRUE(QDir().mkpath(homePath));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", homePath);
    environment.remove("XDG_RUNTIME_DIR");
    environment.remove("XDG_STATE_HOME");
    test::ChildProcess& host = startHost("plugins", -1, environment);
    ASSERT_TRUE(host.waitForFinished(10000)) << "the host waits with a pipe folder it can't name";
    EXPECT_EQ(host.exitCode(), kAudioHostExitNothingToOffer);
    QFile log(homePath + "/.local/state/zorvane/audio-host.log");
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromLocal8Bit(log.readAll());
    EXPECT_TRUE(text.contains("can't be named to the sound server")) << text.toStdString();
    reset();
  }
}

// The host's stdout and stderr start out on a pipe (an application run as `Zorvane 2>&1 | cat`):
// the host lets go of it and logs to its own file; under systemd, to the journal's stream.
TEST_F(HostProgramTest, TheHostLogsToItsOwnPlaceNotToWhatItInherited) {
  for (const bool systemd : {false, true}) {
    SCOPED_TRACE(systemd ? "started by systemd" : "started by the application");
    QDir(dir.filePath("state")).removeRecursively();
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (systemd) {
      struct stat st {};
      ASSERT_EQ(::fstat(pipe[1], &st), 0);
      environment.insert("JOURNAL_STREAM", QStringLiteral("%1:%2").arg(st.st_dev).arg(st.st_ino));
    }
    test::ChildProcess& host = startHost("plugins", pipe[1], environment);
    ::close(pipe[1]);
    ASSERT_TRUE(QTest::qWaitFor([&] { return runningAudioHostPid(lockPath()) == host.pid(); }, 10000));

    // What the pipe brings until it ends, or until the host's first line came through.
    QByteArray received;
    bool ended = false;
    QElapsedTimer waited;
    waited.start();
    while (!ended && !received.contains("serving") && waited.elapsed() < 10000) {
      pollfd readable{pipe[0], POLLIN, 0};
      if (::poll(&readable, 1, 100) != 1) continue;
      char buffer[4096];
      const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
      ended = n <= 0;
      if (n > 0) received.append(buffer, n);
    }
    ::close(pipe[0]);
    EXPECT_TRUE(host.running());
    if (systemd) {
      EXPECT_TRUE(received.contains("serving")) << received.toStdString();
      EXPECT_FALSE(QFileInfo::exists(logPath()));
    } else {
      EXPECT_TRUE(ended) << "the host holds the pipe; it wrote: " << received.toStdString();
      EXPECT_TRUE(logText().contains("serving")) << logText().toStdString();
      EXPECT_EQ(modeOf(logPath()), 0600u);
      EXPECT_EQ(modeOf(dir.filePath("state/zorvane")), 0700u);
    }
    reset();
  }
}

// The log's folder is the first of the user's own that is private: the state folder, narrowed to
// 0700 when it is the user's own but open to others, else the cache folder. With neither, the host
// says so on the stream it was given before it lets go of it.
TEST_F(HostProgramTest, TheLogGoesToTheFirstPrivateFolderOfTheUsersOwn) {
  struct Row {
    const char* name;
    const char* state;     // what ~/.local/state/zorvane is beforehand: a mode, "link" or "file"
    const char* cache;     // likewise ~/.cache/zorvane; "" for nothing
    const char* expected;  // the log's folder under the home folder; "" for none
    const char* says;      // what the log, or the host's own stream without one, says
  } rows[] = {
      {"the state folder is the user's own but open to others", "0755", "", ".local/state/zorvane",
       "was open to other users (mode 0755)"},
      {"a link in the state folder's place", "link", "", ".cache/zorvane", "serving"},
      {"a file in the state folder's place", "file", "", ".cache/zorvane", "serving"},
      {"no folder for the log", "file", "link", "", "no place for the log"},
  };
  set("XDG_STATE_HOME", {});
  set("XDG_CACHE_HOME", {});
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const QString home = dir.filePath(QStringLiteral("home%1").arg(n++));
    const QString elsewhere = home + "/elsewhere";
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    for (const auto& [path, kind] : {std::pair{home + "/.local/state/zorvane", QString::fromLatin1(row.state)},
                                     std::pair{home + "/.cache/zorvane", QString::fromLatin1(row.cache)}}) {
      ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
      if (kind == "link") {
        ASSERT_TRUE(QFile::link(elsewhere, path));
      } else if (kind == "file") {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      } else if (!kind.isEmpty()) {
        ASSERT_TRUE(QDir().mkpath(path));
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode_t(kind.toUInt(nullptr, 8))), 0);
      }
    }
    set("HOME", QFile::encodeName(home));
    QFile::remove(dir.filePath("output.txt"));

    test::ChildProcess& host = startHost("plugins");
    const QString expected = QString::fromLatin1(row.expected);
    const QString log = expected.isEmpty() ? dir.filePath("output.txt") : home + "/" + expected + "/audio-host.log";
    const auto text = [&] {
      QFile file(log);
      return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return text().contains(row.says); }, 10000)) << text().toStdString();
    EXPECT_TRUE(host.running());
    if (!expected.isEmpty()) {
      EXPECT_EQ(modeOf(home + "/" + expected), 0700u);
      EXPECT_EQ(modeOf(log), 0600u);
    }
    EXPECT_TRUE(QDir(elsewhere).isEmpty());
    reset();
  }
}

// The log never takes more than about twice its bound: past it, the file is moved aside (replacing
// the one moved before) and begun again; and it is only ever a file of this user's, in a folder
// of this user's that no one else may enter.
TEST_F(HostProgramTest, TheLogFileIsBoundedAndPrivate) {
  const QString folder = dir.filePath("state/a/b");
  std::string error;
  auto log = host::LogFile::open(folder.toStdString(), "t.log", 100, false, &error);
  ASSERT_TRUE(log) << error;
  for (int i = 0; i < 20; ++i) log->append(QStringLiteral("line %1 ......................\n").arg(i, 2).toStdString());
  const QString file = folder + "/t.log";
  EXPECT_LE(QFileInfo(file).size(), 100);
  EXPECT_GT(QFileInfo(file + ".old").size(), 50);
  EXPECT_LE(QFileInfo(file + ".old").size(), 100);
  QFile current(file);
  ASSERT_TRUE(current.open(QIODevice::ReadOnly));
  EXPECT_TRUE(current.readAll().endsWith("line 19 ......................\n"));
  EXPECT_EQ(modeOf(file), 0600u);
  for (const QString& made : {dir.filePath("state/a"), folder}) EXPECT_EQ(modeOf(made), 0700u) << made.toStdString();
  log.reset();

  // A link in the file's place is not followed.
  ASSERT_TRUE(QFile::remove(file));
  ASSERT_TRUE(QFile::link(dir.filePath("elsewhere"), file));
  EXPECT_FALSE(host::LogFile::open(folder.toStdString(), "t.log", 100, false, &error));
  EXPECT_FALSE(QFileInfo::exists(dir.filePath("elsewhere")));
}

}  // namespace
}  // namespace zv
