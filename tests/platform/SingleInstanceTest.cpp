#include "platform/desktop/SingleInstance.h"

#include "tests/support/ChildProcess.h"

#include <QFile>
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
  SingleInstance running(path);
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
  SingleInstance running(path);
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
  SingleInstance next(path);
  ASSERT_TRUE(next.listen());
  QSignalSpy reopens(&next, &SingleInstance::reopenRequested);
  EXPECT_EQ(deliverWhileServing(path, QString()), SingleInstance::Delivery::delivered);
  EXPECT_EQ(reopens.size(), 1);
}

TEST(SingleInstance, ASecondListenerOnALiveSocketIsRefused) {
  QTemporaryDir dir;
  const QString path = dir.filePath("zorvane.sock");
  SingleInstance first(path);
  ASSERT_TRUE(first.listen());
  SingleInstance second(path);
  EXPECT_FALSE(second.listen());
}

TEST(SingleInstance, AStartWhileAnotherHoldsTheLockWaitsForItAndHandsOver) {
  QTemporaryDir dir;
  const QString path = dir.filePath("zorvane.sock");
  SingleInstance::Claim holder = SingleInstance::claim(path, QString());
  ASSERT_EQ(holder.start, SingleInstance::Start::first);
  ASSERT_TRUE(holder.lock.held());

  // Nobody listens yet: the holder is still building its state.
  EXPECT_EQ(SingleInstance::claim(path, "x://y", 100).start, SingleInstance::Start::stillStarting);

  auto waiting = std::async(std::launch::async, [&] { return SingleInstance::claim(path, "x://late", 10000).start; });
  QTest::qWait(100);
  auto running = std::make_unique<SingleInstance>(path);
  QSignalSpy urls(running.get(), &SingleInstance::urlReceived);
  ASSERT_TRUE(running->listen());
  ASSERT_TRUE(QTest::qWaitFor([&] { return waiting.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10000));
  EXPECT_EQ(waiting.get(), SingleInstance::Start::handedOver);
  ASSERT_EQ(urls.size(), 1);
  EXPECT_EQ(urls[0][0].toString(), "x://late");

  // The lock goes with its holder, as it goes with a process that ends or crashes.
  running.reset();
  holder.lock = SingleInstance::Lock();
  EXPECT_EQ(SingleInstance::claim(path, QString(), 100).start, SingleInstance::Start::first);
}

mode_t modeOf(const QString& path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode : 0;
}

// The socket's folder is private to the user or not used at all: a shared folder (the temporary
// folder without XDG_RUNTIME_DIR) would let another account listen in the instance's place.
TEST(SingleInstance, TheSocketLivesOnlyInAFolderPrivateToTheUser) {
  const uid_t me = ::getuid();
  struct Row {
    const char* name;
    const char* runtimeMode;  // "": unset, else the runtime folder's mode ("link": a link to a 0700 folder)
    const char* tempEntry;    // what <temp>/zorvane-<uid> is beforehand: "", "0700", "0777", "link", "file"
    uid_t uid;
    const char* expected;     // "runtime", "temp" or "none"
  } rows[] = {
      {"private runtime folder", "0700", "", me, "runtime"},
      {"no runtime folder: a private folder is made in the temporary one", "", "", me, "temp"},
      {"runtime folder open to others", "0755", "", me, "temp"},
      {"runtime folder through a link", "link", "", me, "temp"},
      {"an earlier private folder is used again", "", "0700", me, "temp"},
      {"a folder open to others in its place", "", "0777", me, "none"},
      {"a link in its place", "", "link", me, "none"},
      {"a file in its place", "", "file", me, "none"},
      {"folders of another account", "0700", "0700", me + 1, "none"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QTemporaryDir root;
    const QString runtime = root.filePath("run");
    const QString temp = root.filePath("tmp");
    const QString elsewhere = root.filePath("elsewhere");
    ASSERT_EQ(::mkdir(QFile::encodeName(temp).constData(), 01777), 0);
    ::chmod(QFile::encodeName(temp).constData(), 01777);
    ASSERT_EQ(::mkdir(QFile::encodeName(elsewhere).constData(), 0700), 0);
    const QString runtimeMode = QString::fromLatin1(row.runtimeMode);
    if (runtimeMode == "link") {
      ASSERT_TRUE(QFile::link(elsewhere, runtime));
    } else if (!runtimeMode.isEmpty()) {
      ASSERT_EQ(::mkdir(QFile::encodeName(runtime).constData(), 0700), 0);
      ::chmod(QFile::encodeName(runtime).constData(), mode_t(runtimeMode.toUInt(nullptr, 8)));
    }
    const QString own = temp + "/" + QStringLiteral("zorvane-%1").arg(row.uid);
    const QString entry = QString::fromLatin1(row.tempEntry);
    if (entry == "link") {
      ASSERT_TRUE(QFile::link(elsewhere, own));
    } else if (entry == "file") {
      QFile f(own);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    } else if (!entry.isEmpty()) {
      ASSERT_EQ(::mkdir(QFile::encodeName(own).constData(), 0700), 0);
      ::chmod(QFile::encodeName(own).constData(), mode_t(entry.toUInt(nullptr, 8)));
    }

    const QString path = SingleInstance::socketPathFor(runtimeMode.isEmpty() ? QString() : runtime, temp, row.uid);
    const QString expected = QString::fromLatin1(row.expected);
    if (expected == "runtime") {
      EXPECT_EQ(path, runtime + "/zorvane.sock");
    } else if (expected == "temp") {
      EXPECT_EQ(path, own + "/zorvane.sock");
      EXPECT_EQ(modeOf(own) & 07777, 0700u);
    } else {
      EXPECT_EQ(path, QString());
      EXPECT_EQ(SingleInstance::claim(path, "x://y", 100).start, SingleInstance::Start::first);
    }
    EXPECT_FALSE(QFile::exists(elsewhere + "/zorvane.sock"));
  }
}

// A peer of another account is simulated by naming another uid as the instance's own: the real
// peer then has "another" uid.
TEST(SingleInstance, AListenerOfAnotherUserIsToldNothingAndTheStartRunsAsUsual) {
  QTemporaryDir dir;
  const QString path = dir.filePath("zorvane.sock");
  SingleInstance foreign(path);
  ASSERT_TRUE(foreign.listen());
  QSignalSpy urls(&foreign, &SingleInstance::urlReceived);
  QSignalSpy reopens(&foreign, &SingleInstance::reopenRequested);
  const uid_t other = ::getuid() + 1;
  const QString link = "zorvane://signed-in?jwt=a.b.c&refresh=r";

  auto started = std::async(std::launch::async, [&] { return SingleInstance::claim(path, link, 1000, other); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return started.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 5000));
  SingleInstance::Claim claim = started.get();
  EXPECT_EQ(claim.start, SingleInstance::Start::first);

  // The start takes the socket over from the foreign listener.
  SingleInstance mine(path, nullptr, other);
  EXPECT_TRUE(mine.listen());
  QTest::qWait(50);
  EXPECT_EQ(urls.size(), 0);
  EXPECT_EQ(reopens.size(), 0);
}

TEST(SingleInstance, ARequestFromAnotherUserIsNotObeyed) {
  QTemporaryDir dir;
  const QString path = dir.filePath("zorvane.sock");
  SingleInstance running(path, nullptr, ::getuid() + 1);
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
  SingleInstance::Claim linked = SingleInstance::claim(path, QString(), 100);
  EXPECT_EQ(linked.start, SingleInstance::Start::first);
  EXPECT_FALSE(linked.lock.held());
  EXPECT_FALSE(QFile::exists(target)) << "the link was followed";

  ASSERT_TRUE(QFile::remove(path + ".lock"));
  SingleInstance::Claim foreign = SingleInstance::claim(path, QString(), 100, ::getuid() + 1);
  EXPECT_EQ(foreign.start, SingleInstance::Start::first);
  EXPECT_FALSE(foreign.lock.held());
}

// Two processes released at the same host instant, each doing what the application does at start.
TEST(SingleInstance, TwoStartsAtTheSameInstantLeaveOneInstanceWithTheOthersRequest) {
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    QTemporaryDir dir;
    const QString path = dir.filePath("zorvane.sock");
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long startAt = (now.tv_sec * 1000000000LL + now.tv_nsec) + 150'000'000LL;
    const QString link = "zorvane://signed-in?round=" + QString::number(round);
    const QStringList requests[] = {{path, link, QString::number(startAt), "30"},
                                    {path, "-", QString::number(startAt), "30"}};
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
    const std::string expected = "running\n" + (loser == 0 ? "url " + link.toStdString() : std::string("reopen")) + "\n";
    EXPECT_TRUE(QTest::qWaitFor([&] { return log(winner) == expected; }, 5000)) << log(winner);
    EXPECT_TRUE(children[winner]->running());
  }
}

}  // namespace
}  // namespace zv
