#include "platform/desktop/SingleInstance.h"

#include "tests/support/ChildProcess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <memory>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace zv {
namespace {

// deliver() blocks on its answer, so it runs on another thread while this one serves the socket.
SingleInstance::Delivery deliverWhileServing(const QString& path, const QString& url) {
  auto f = std::async(std::launch::async, [=] { return SingleInstance::deliver(path, url); });
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 5000));
  return f.get();
}

TEST(SingleInstance, ASecondStartHandsItsUrlOrAReopenToTheRunningOne) {
  QTemporaryDir dir;
  const QString path = dir.filePath("zorvane.sock");
  SingleInstance running(QStringList{path});
  ASSERT_TRUE(running.listen());
  QSignalSpy urls(&running, &SingleInstance::urlReceived);
  QSignalSpy reopens(&running, &SingleInstance::reopenRequested);

  const QString link = "zorvane://signed-in?jwt=a.b.c&refresh=r&exp=17";
  EXPECT_EQ(deliverWhileServing(path, link), SingleInstance::Delivery::delivered);
  ASSERT_EQ(urls.size(), 1);
  EXPECT_EQ(urls[0][0].toString(), link);

  EXPECT_EQ(deliverWhileServing(path, QString()), SingleInstance::Delivery::delivered);
  EXPECT_EQ(reopens.size(), 1);
  EXPECT_EQ(urls.size(), 1);
}

TEST(SingleInstance, ARequestLongerThanAnyUrlIsRefusedNotCutShort) {
  QTemporaryDir dir;
  const QString path = dir.filePath("zorvane.sock");
  SingleInstance running(QStringList{path});
  ASSERT_TRUE(running.listen());
  QSignalSpy urls(&running, &SingleInstance::urlReceived);
  const QString huge = "zorvane://signed-in?jwt=" + QString(70 * 1024, QLatin1Char('a'));
  EXPECT_NE(deliverWhileServing(path, huge), SingleInstance::Delivery::delivered);
  EXPECT_EQ(urls.size(), 0);
}

TEST(SingleInstance, NothingListeningIsNoInstance) {
  QTemporaryDir dir;
  EXPECT_EQ(SingleInstance::deliver(dir.filePath("none.sock"), "x://y"), SingleInstance::Delivery::noInstance);
}

TEST(SingleInstance, ASocketLeftByACrashedInstanceIsTakenOverNotObeyed) {
  QTemporaryDir dir;
  const QString path = dir.filePath("zorvane.sock");
  // A bound socket file whose owner never listens: what a killed instance leaves behind.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, QFile::encodeName(path).constData(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(QFile::exists(path));

  EXPECT_EQ(SingleInstance::deliver(path, QString()), SingleInstance::Delivery::noInstance);
  SingleInstance next(QStringList{path});
  ASSERT_TRUE(next.listen());
  QSignalSpy reopens(&next, &SingleInstance::reopenRequested);
  EXPECT_EQ(deliverWhileServing(path, QString()), SingleInstance::Delivery::delivered);
  EXPECT_EQ(reopens.size(), 1);
}

TEST(SingleInstance, ASecondListenerOnALiveSocketIsRefused) {
  QTemporaryDir dir;
  const QString path = dir.filePath("zorvane.sock");
  SingleInstance first(QStringList{path});
  ASSERT_TRUE(first.listen());
  SingleInstance second(QStringList{path});
  EXPECT_FALSE(second.listen());
}

TEST(SingleInstance, AStartWhileAnotherHoldsTheLockWaitsForItAndHandsOver) {
  QTemporaryDir dir;
  const QString path = dir.filePath("zorvane.sock");
  SingleInstance::Claim holder = SingleInstance::claim({path}, QString());
  ASSERT_EQ(holder.start, SingleInstance::Start::first);
  ASSERT_TRUE(holder.lock.held());

  // Nobody listens yet: the holder is still building its state.
  EXPECT_EQ(SingleInstance::claim({path}, "x://y", 100).start, SingleInstance::Start::stillStarting);

  auto waiting = std::async(std::launch::async, [&] { return SingleInstance::claim({path}, "x://late", 10000).start; });
  QTest::qWait(100);
  auto running = std::make_unique<SingleInstance>(QStringList{path});
  QSignalSpy urls(running.get(), &SingleInstance::urlReceived);
  ASSERT_TRUE(running->listen());
  ASSERT_TRUE(QTest::qWaitFor([&] { return waiting.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10000));
  EXPECT_EQ(waiting.get(), SingleInstance::Start::handedOver);
  ASSERT_EQ(urls.size(), 1);
  EXPECT_EQ(urls[0][0].toString(), "x://late");

  // The lock goes with its holder, as it goes with a process that ends or crashes.
  running.reset();
  holder.lock = SingleInstance::Lock();
  EXPECT_EQ(SingleInstance::claim({path}, QString(), 100).start, SingleInstance::Start::first);
}

mode_t modeOf(const QString& path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode : 0;
}

// The socket's folder is private to the user or not used at all: in a folder others can enter
// (or make first) another account could listen in the instance's place, or keep every start of the
// user out. The runtime folder is used when private and short enough for a socket address; else a
// folder of the user's own, made private (or narrowed to 0700 when it is the user's own folder but
// open to others); else none (the application then does not start).
TEST(SingleInstance, TheSocketLivesOnlyInAFolderPrivateToTheUser) {
  const uid_t me = ::getuid();
  struct Row {
    const char* name;
    const char* runtime;  // XDG_RUNTIME_DIR: "" unset, a mode, "link" (to a 0700 folder), or "socket
                          // path N" (a 0700 folder where "<it>/zorvane.sock" is N bytes long)
    bool home;            // HOME is an existing folder, else unset
    bool xdg;             // XDG_STATE_HOME and XDG_CACHE_HOME are set, else unset
    const char* before;   // a path made beforehand ("" none) and what it is: a mode, "link", "file"
    const char* beforeKind;
    bool deep;            // every folder lies so deep that no socket path in it fits an address
    uid_t uid;
    const char* expected;  // the socket's folder, relative to the fixture's root; "" for none
    const char* problem;   // for none: what the reason says
  } rows[] = {
      {"a private runtime folder", "0700", true, true, "", "", false, me, "run", ""},
      {"the longest runtime folder a socket can listen in", "socket path 106", true, true, "", "", false, me, "long",
       ""},
      {"a runtime folder one byte too long", "socket path 107", true, true, "", "", false, me, "state/zorvane", ""},
      {"no runtime folder", "", true, true, "", "", false, me, "state/zorvane", ""},
      {"a runtime folder open to others", "0755", true, true, "", "", false, me, "state/zorvane", ""},
      {"a runtime folder through a link", "link", true, true, "", "", false, me, "state/zorvane", ""},
      {"the state folder under HOME", "", true, false, "", "", false, me, "home/.local/state/zorvane", ""},
      {"no HOME, the variables set", "", false, true, "", "", false, me, "state/zorvane", ""},
      {"an earlier private folder is used again", "", true, true, "state/zorvane", "0700", false, me,
       "state/zorvane", ""},
      {"a folder of the user's open to others in its place is narrowed", "", true, true, "state/zorvane", "0777",
       false, me, "state/zorvane", ""},
      {"the state folder under HOME open to others is narrowed", "", true, false, "home/.local/state/zorvane",
       "0755", false, me, "home/.local/state/zorvane", ""},
      {"a link in its place", "", true, true, "state/zorvane", "link", false, me, "cache/zorvane", ""},
      {"a file in its place", "", true, true, "state/zorvane", "file", false, me, "cache/zorvane", ""},
      {"folders of another account", "0700", true, true, "", "", false, me + 1, "", "belongs to uid"},
      {"a folder of another account open to others is left as it is", "", true, true, "state/zorvane", "0755", false,
       me + 1, "", "belongs to uid"},
      {"no runtime folder and no HOME", "", false, false, "", "", false, me, "", "nor HOME is set"},
      {"every socket path too long", "0700", true, true, "", "", true, me, "", "too long for a local socket"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QTemporaryDir tmp;
    const QString root = row.deep ? tmp.filePath(QString(100, QLatin1Char('d'))) : tmp.path();
    ASSERT_TRUE(QDir().mkpath(root));
    const QString elsewhere = root + "/elsewhere";
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    const auto makeFolder = [](const QString& path, mode_t mode) {
      ASSERT_TRUE(QDir().mkpath(path));
      ::chmod(QFile::encodeName(path).constData(), mode);
    };

    UserFolderEnvironment env;
    const QString runtime = QString::fromLatin1(row.runtime);
    QString runtimePath = root + "/run";
    if (runtime.startsWith("socket path ")) {
      // The folder's name pads "<root>/<name>/zorvane.sock" to the length asked for.
      const int length = runtime.mid(12).toInt();
      runtimePath = root + "/long";
      const int pad = length - int(QFile::encodeName(runtimePath + "/zorvane.sock").size());
      ASSERT_GE(pad, 0);
      runtimePath += QString(pad, QLatin1Char('r'));
      makeFolder(runtimePath, 0700);
    } else if (runtime == "link") {
      ASSERT_TRUE(QFile::link(elsewhere, runtimePath));
    } else if (!runtime.isEmpty()) {
      makeFolder(runtimePath, mode_t(runtime.toUInt(nullptr, 8)));
    }
    if (!runtime.isEmpty()) env.runtimeDir = QFile::encodeName(runtimePath).toStdString();
    if (row.home) {
      makeFolder(root + "/home", 0700);
      env.home = QFile::encodeName(root + "/home").toStdString();
    }
    if (row.xdg) {
      env.stateHome = QFile::encodeName(root + "/state").toStdString();
      env.cacheHome = QFile::encodeName(root + "/cache").toStdString();
    }
    const QString before = root + "/" + QString::fromLatin1(row.before);
    const QString beforeKind = QString::fromLatin1(row.beforeKind);
    if (beforeKind == "link") {
      ASSERT_TRUE(QDir().mkpath(QFileInfo(before).path()));
      ASSERT_TRUE(QFile::link(elsewhere, before));
    } else if (beforeKind == "file") {
      ASSERT_TRUE(QDir().mkpath(QFileInfo(before).path()));
      QFile f(before);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    } else if (!beforeKind.isEmpty()) {
      makeFolder(before, mode_t(beforeKind.toUInt(nullptr, 8)));
    }

    const SingleInstance::SocketPath socket = SingleInstance::socketPathFor(env, row.uid);
    const QString expected = QString::fromLatin1(row.expected);
    if (expected.isEmpty()) {
      EXPECT_TRUE(socket.paths.isEmpty()) << qPrintable(socket.paths.join(' '));
      EXPECT_TRUE(socket.problem.contains(QString::fromLatin1(row.problem))) << qPrintable(socket.problem);
    } else {
      const QString folder = expected == "long" ? runtimePath : root + "/" + expected;
      EXPECT_EQ(socket.paths.value(0).toStdString(), (folder + "/zorvane.sock").toStdString())
          << qPrintable(socket.problem);
      EXPECT_EQ(modeOf(folder) & 07777, 0700u);
      // The path is one a socket can be bound to.
      SingleInstance instance(socket.paths, nullptr, row.uid);
      EXPECT_TRUE(instance.listen());
    }
    // A folder of the user's own that was there before is private now; another account's, and the
    // runtime folder (the session's), are left as they were; nothing went through a link.
    if (!beforeKind.isEmpty() && beforeKind != "link" && beforeKind != "file") {
      EXPECT_EQ(modeOf(before) & 07777, row.uid == me ? 0700u : beforeKind.toUInt(nullptr, 8));
    }
    if (runtime.startsWith('0')) {
      EXPECT_EQ(modeOf(runtimePath) & 07777, runtime.toUInt(nullptr, 8));
    }
    EXPECT_TRUE(QDir(elsewhere).isEmpty());
  }
}

// A peer of another account is simulated by naming another uid as the instance's own: the real
// peer then has "another" uid.
TEST(SingleInstance, AListenerOfAnotherUserIsToldNothingAndTheStartRunsAsUsual) {
  QTemporaryDir dir;
  const QString path = dir.filePath("zorvane.sock");
  SingleInstance foreign(QStringList{path});
  ASSERT_TRUE(foreign.listen());
  QSignalSpy urls(&foreign, &SingleInstance::urlReceived);
  QSignalSpy reopens(&foreign, &SingleInstance::reopenRequested);
  const uid_t other = ::getuid() + 1;
  const QString link = "zorvane://signed-in?jwt=a.b.c&refresh=r";

  auto started = std::async(std::launch::async, [&] { return SingleInstance::claim({path}, link, 1000, other); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return started.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 5000));
  SingleInstance::Claim claim = started.get();
  EXPECT_EQ(claim.start, SingleInstance::Start::first);

  // The start takes the socket over from the foreign listener.
  SingleInstance mine(QStringList{path}, nullptr, other);
  EXPECT_TRUE(mine.listen());
  QTest::qWait(50);
  EXPECT_EQ(urls.size(), 0);
  EXPECT_EQ(reopens.size(), 0);
}

TEST(SingleInstance, ARequestFromAnotherUserIsNotObeyed) {
  QTemporaryDir dir;
  const QString path = dir.filePath("zorvane.sock");
  SingleInstance running(QStringList{path}, nullptr, ::getuid() + 1);
  ASSERT_TRUE(running.listen());
  QSignalSpy urls(&running, &SingleInstance::urlReceived);
  QSignalSpy reopens(&running, &SingleInstance::reopenRequested);
  // deliver() itself would refuse this listener (it runs as "another" uid); a raw peer is not so careful.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, QFile::encodeName(path).constData(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::write(fd, "reopen\nurl x://y\n", 17), 17);
  QTest::qWait(100);
  char reply[8];
  EXPECT_LE(::recv(fd, reply, sizeof reply, MSG_DONTWAIT), 0);
  ::close(fd);
  EXPECT_EQ(urls.size(), 0);
  EXPECT_EQ(reopens.size(), 0);
}

TEST(SingleInstance, TheLockIsTakenOnlyFromAFileOfThisUserNotThroughALink) {
  QTemporaryDir dir;
  const QString path = dir.filePath("zorvane.sock");
  const QString target = dir.filePath("target");
  ASSERT_TRUE(QFile::link(target, path + ".lock"));
  SingleInstance::Claim linked = SingleInstance::claim({path}, QString(), 100);
  EXPECT_EQ(linked.start, SingleInstance::Start::first);
  EXPECT_FALSE(linked.lock.held());
  EXPECT_FALSE(QFile::exists(target)) << "the link was followed";

  ASSERT_TRUE(QFile::remove(path + ".lock"));
  SingleInstance::Claim foreign = SingleInstance::claim({path}, QString(), 100, ::getuid() + 1);
  EXPECT_EQ(foreign.start, SingleInstance::Start::first);
  EXPECT_FALSE(foreign.lock.held());
}

// Two processes released at the same host instant, each doing what the application does at start:
// with the same folders, and with different ones (a start inside the login session has a runtime
// folder, one from a terminal outside it has not) that share the user's own.
TEST(SingleInstance, TwoStartsAtTheSameInstantLeaveOneInstanceWithTheOthersRequest) {
  struct Case {
    const char* name;
    QStringList a, b;  // each start's folders, in the application's order
  } cases[] = {
      {"one folder", {"state"}, {"state"}},
      {"one with the runtime folder, one without", {"run", "state", "cache"}, {"state", "cache"}},
  };
  constexpr int kRounds = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      QTemporaryDir dir;
      const auto sockets = [&](const QStringList& folders) {
        QStringList paths;
        for (const QString& folder : folders) {
          QDir(dir.path()).mkpath(folder);
          paths << dir.filePath(folder + "/zorvane.sock");
        }
        return paths.join(':');
      };
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const long long startAt = (now.tv_sec * 1000000000LL + now.tv_nsec) + 150'000'000LL;
      const QString link = "zorvane://signed-in?round=" + QString::number(round);
      const QStringList requests[] = {{sockets(c.a), link, QString::number(startAt), "30"},
                                      {sockets(c.b), "-", QString::number(startAt), "30"}};
      const QString logs[] = {dir.filePath("a.log"), dir.filePath("b.log")};
      test::ChildProcess a({.program = ZV_INSTANCE_CHILD, .arguments = requests[0], .outputFile = logs[0]});
      test::ChildProcess b({.program = ZV_INSTANCE_CHILD, .arguments = requests[1], .outputFile = logs[1]});
      ASSERT_TRUE(a.started() && b.started());
      test::ChildProcess* children[] = {&a, &b};

      const auto log = [&](int i) {
        QFile f(logs[i]);
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
      };
      // One of them hands its request over before building anything and ends; the other runs and
      // has the request.
      int loser = -1;
      ASSERT_TRUE(QTest::qWaitFor(
          [&] {
            for (int i = 0; i < 2; ++i) {
              if (!children[i]->running()) loser = i;
            }
            return loser >= 0;
          },
          10000));
      const int winner = 1 - loser;
      EXPECT_TRUE(children[loser]->waitForFinished(5000));
      EXPECT_EQ(children[loser]->exitCode(), 0) << log(loser);
      EXPECT_EQ(log(loser), "handed over\n");
      const std::string expected =
          "running\n" + (loser == 0 ? "url " + link.toStdString() : std::string("reopen")) + "\n";
      EXPECT_TRUE(QTest::qWaitFor([&] { return log(winner) == expected; }, 5000)) << log(winner);
      EXPECT_TRUE(children[winner]->running());
    }
  }
}

}  // namespace
}  // namespace zv
