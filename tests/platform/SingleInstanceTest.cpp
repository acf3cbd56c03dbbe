#include "platform/desktop/SingleInstance.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include <sys/socket.h>
#include <sys/un.h>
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

}  // namespace
}  // namespace zv
