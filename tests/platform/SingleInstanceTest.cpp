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
