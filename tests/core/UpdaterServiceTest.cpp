/*
 * Specifies the update service against a loopback feed server, using the real Qt HTTP client, a
 * recording URL opener and a manual scheduler. Each check is started and then polled until the
 * status leaves checking. Helper functions build an RSS feed whose items carry a version, in a
 * namespaced attribute or element, plus an enclosure or a page link. The cases cover the status
 * and wording for newer, equal, older and broken feeds, which download address may be opened,
 * redirect following, the periodic schedule with one check at a time, and part-wise version
 * comparison.
 */
#include "core/UpdaterService.h"

#include "platform/http/QtHttpClient.h"
#include "platform/tasks/Scheduler.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/RecordingUrlOpener.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <gtest/gtest.h>

namespace zv {
namespace {

using test::LoopbackHttpServer;
using Status = UpdaterService::Status;

// Builds one feed item with a title, optional extra markup placed before the enclosure, and an
// https enclosure that names the version both in its file name and in the namespaced version
// attribute.
QByteArray item(const char* version, const char* extra = "") {
  return QByteArray("<item><title>Zorvane ") + version + "</title>" + extra +
         "<enclosure url=\"https://zorvane.app/download/Zorvane-" + version +
         ".tar.gz\" zv:version=\"" + version + "\" length=\"1\" type=\"application/octet-stream\"/></item>";
}

// Wraps the items in an RSS 2.0 channel that declares the namespace prefix used by the version
// attribute and elements.
QByteArray feed(const QByteArray& items) {
  return "<?xml version=\"1.0\"?>\n<rss version=\"2.0\" xmlns:zv=\"https://zorvane.app/xml-namespaces/update\">"
         "<channel><title>Zorvane</title>" + items + "</channel></rss>";
}

// Sets only status and body, leaving every other answer field at its default.
LoopbackHttpServer::Answer answer(int status, const QByteArray& body) {
  LoopbackHttpServer::Answer a;
  a.status = status;
  a.body = body;
  return a;
}

class UpdaterServiceTest : public ::testing::Test {
 protected:
  test::LogCapture log;
  LoopbackHttpServer server;
  QtHttpClient http;
  test::RecordingUrlOpener opener;
  ManualScheduler scheduler;

  // The port comes from the running loopback server, so each fixture instance has its own address.
  QUrl feedUrl() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/appcast.xml").arg(server.port())); }

  std::unique_ptr<UpdaterService> makeService(QUrl url = {}) {
    // The service always reports version 1.0.0, so every row compares the feed against that.
    return std::make_unique<UpdaterService>(http, opener, scheduler, url.isEmpty() ? feedUrl() : url, "1.0.0");
  }

  void checkAndWait(UpdaterService& u) {
    u.checkForUpdates();
    // The status must switch to checking synchronously, before any reply can arrive.
    ASSERT_EQ(u.status(), Status::checking);
    ASSERT_TRUE(QTest::qWaitFor([&] { return u.status() != Status::checking; }, 10000));
  }
};

TEST_F(UpdaterServiceTest, ComparesTheFeedsNewestVersionWithOursAndSaysSoPlainly) {
  // Binds a free local port and then closes it, leaving an address that refuses connections for
  // the no-network row.
  QTcpServer probe;
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
  const QUrl closed(QStringLiteral("http://127.0.0.1:%1/appcast.xml").arg(probe.serverPort()));
  probe.close();

  // text holds the exact wording; rows whose message ends with a client or parser error give only
  // its start, in textStart.
  struct Row {
    const char* name;
    LoopbackHttpServer::Answer answer;
    QUrl url;  // empty: the loopback feed
    Status status;
    QString text;  // "": starts with `textStart`
    const char* textStart;
  } rows[] = {
      {"newer", answer(200, feed(item("1.0.0") + item("1.2.0") + item("1.1.0"))), {}, Status::updateAvailable,
       "Zorvane 1.2.0 is available (you have 1.0.0).", ""},
      {"same", answer(200, feed(item("1.0.0"))), {}, Status::upToDate, "Zorvane 1.0.0 is up to date.", ""},
      {"older", answer(200, feed(item("0.9.8"))), {}, Status::upToDate, "Zorvane 1.0.0 is up to date.", ""},
      {"malformed", answer(200, "<rss><channel><item>"), {}, Status::failed, "", "Could not check for updates: the feed is not XML"},
      {"not a feed", answer(200, "{\"version\": \"9.0\"}"), {}, Status::failed, "", "Could not check for updates: the feed is not"},
      {"no versions", answer(200, feed("<item><title>x</title></item>")), {}, Status::failed,
       "Could not check for updates: the feed lists no version", ""},
      {"404", answer(404, "not here"), {}, Status::failed, "Could not check for updates: the feed answered HTTP 404", ""},
      {"no network", answer(200, {}), closed, Status::failed, "", "Could not check for updates: "},
  };
  // In the newer row the items come out of order, 1.0.0, 1.2.0 and then 1.1.0, so announcing 1.2.0
  // shows that the highest version wins rather than the first or the last.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server.enqueue(row.answer);
    auto u = makeService(row.url);
    checkAndWait(*u);
    EXPECT_EQ(u->status(), row.status);
    if (!row.text.isEmpty()) {
      EXPECT_EQ(u->statusText(), row.text);
    }
    // Checked on every row; an empty textStart matches any text.
    EXPECT_TRUE(u->statusText().startsWith(QLatin1String(row.textStart))) << u->statusText().toStdString();
    if (row.status == Status::failed) {
      // Each failure is also logged, in the update category.
      EXPECT_TRUE(log.contains("update check failed: ", "dev.kelmor.zorvane.Update"));
    }
  }
}

TEST_F(UpdaterServiceTest, ANewerVersionIsAnnouncedWithALinkThatOpensInTheBrowser) {
  server.enqueue(answer(200, feed(item("2.0.0"))));
  auto u = makeService();
  QSignalSpy announced(u.get(), &UpdaterService::updateAvailable);
  // Before any check there is no download address, so opening does nothing.
  u->openDownload();  // nothing to download yet
  EXPECT_TRUE(opener.opened.empty());

  checkAndWait(*u);
  // The signal fires once, carrying the new version string as its first argument.
  ASSERT_EQ(announced.size(), 1);
  EXPECT_EQ(announced[0][0].toString(), "2.0.0");
  EXPECT_EQ(u->downloadUrl(), QUrl("https://zorvane.app/download/Zorvane-2.0.0.tar.gz"));
  u->openDownload();
  ASSERT_EQ(opener.opened.size(), 1u);
  EXPECT_EQ(opener.opened[0], u->downloadUrl());
}

// Only https downloads are offered; any other address the feed names is refused in words, and
// the product's own site stands in.
TEST_F(UpdaterServiceTest, OnlyHttpsDownloadsAreOfferedAndARefusedOneIsNamed) {
  // An https page link is preferred over a non-https enclosure, and in that case nothing is named
  // as refused; the fallback home page is used only when no https address exists.
  struct Row {
    const char* name;
    QByteArray item;
    QUrl expected;
    const char* refused;  // the address the status names as refused, or ""
  } rows[] = {
      {"enclosure", item("2.0.0"), QUrl("https://zorvane.app/download/Zorvane-2.0.0.tar.gz"), ""},
      {"http enclosure", "<item><enclosure url=\"http://zorvane.app/Z-2.0.tar.gz\" zv:version=\"2.0\"/></item>",
       QUrl("https://zorvane.app"), "http://zorvane.app/Z-2.0.tar.gz"},
      {"http enclosure, https page link", "<item><link>https://zorvane.app/releases/2.0</link><enclosure url=\"http://zorvane.app/Z-2.0.tar.gz\" zv:version=\"2.0\"/></item>",
       QUrl("https://zorvane.app/releases/2.0"), ""},
      {"http page link only", "<item><link>http://zorvane.app/releases/2.0</link><zv:version>2.0</zv:version></item>",
       QUrl("https://zorvane.app"), "http://zorvane.app/releases/2.0"},
      {"script address, page link", "<item><link>https://zorvane.app/releases/2.0</link><enclosure url=\"javascript:alert(1)\" zv:version=\"2.0\"/></item>",
       QUrl("https://zorvane.app/releases/2.0"), ""},
      {"file address only", "<item><enclosure url=\"file:///etc/passwd\" zv:version=\"2.0\"/></item>", QUrl("https://zorvane.app"),
       "file:///etc/passwd"},
      {"version element, short version shown", "<item><zv:version>200</zv:version><zv:shortVersionString>2.0</zv:shortVersionString><link>https://zorvane.app/r</link></item>",
       QUrl("https://zorvane.app/r"), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server.enqueue(answer(200, feed(row.item)));
    auto u = makeService();
    checkAndWait(*u);
    EXPECT_EQ(u->status(), Status::updateAvailable);
    EXPECT_EQ(u->downloadUrl(), row.expected);
    u->openDownload();
    // Opening uses the same address the service reports, fallback included.
    EXPECT_EQ(opener.opened.back(), row.expected);
    const QString text = u->statusText();
    // The refusal is quoted at the very end of the status text, only for rows that expect one.
    if (*row.refused) {
      EXPECT_TRUE(text.endsWith(QStringLiteral("Its download address (%1) is not a secure https address and will not be "
                                               "opened; get it from zorvane.app.").arg(row.refused)))
          << text.toStdString();
    } else {
      EXPECT_FALSE(text.contains("not a secure")) << text.toStdString();
    }
  }
}

TEST_F(UpdaterServiceTest, AFeedMovedToAnotherHostIsFollowed) {
  LoopbackHttpServer moved;
  // A 301 to a second loopback server; the feed must then be fetched from that server at the new
  // path.
  server.enqueue({301, {}, {{"Location", (moved.origin() + "/feed/appcast.xml").toUtf8()}}, 0, false});
  moved.enqueue(answer(200, feed(item("2.0.0"))));
  auto u = makeService();
  checkAndWait(*u);
  EXPECT_EQ(u->status(), Status::updateAvailable) << u->statusText().toStdString();
  ASSERT_EQ(moved.requests().size(), 1u);
  EXPECT_EQ(moved.requests()[0].target, "/feed/appcast.xml");
}

TEST_F(UpdaterServiceTest, StartChecksNowAndThenDailyAndIgnoresACheckWhileOneRuns) {
  LoopbackHttpServer::Answer held = answer(200, feed(item("1.0.0")));
  held.delayMs = LoopbackHttpServer::kHeld;
  server.setDefaultAnswer(held);
  auto u = makeService();
  // Two starts plus a manual check while the first request is held must still produce a single
  // request.
  u->start();
  u->start();
  u->checkForUpdates();
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests().size() == 1; }, 5000));
  QTest::qWait(50);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/appcast.xml");
  server.releaseHeld();
  ASSERT_TRUE(QTest::qWaitFor([&] { return u->status() == Status::upToDate; }, 5000));

  // The next check comes exactly kCheckIntervalMs after start: one millisecond short sends
  // nothing, and reaching the interval sends the second request.
  scheduler.advance(UpdaterService::kCheckIntervalMs - 1);
  QTest::qWait(50);
  EXPECT_EQ(server.requests().size(), 1u);
  scheduler.advance(1);
  EXPECT_TRUE(QTest::qWaitFor([&] { return server.requests().size() == 2; }, 5000));
}

TEST(UpdaterService, TheProductFeedIsTheWebHostsAppcast) {
  EXPECT_EQ(UpdaterService::standardFeedUrl(), QUrl("https://zorvane.app/appcast.xml"));
}

// The rows show that missing parts count as zero and parts compare as numbers (1.10 beats 1.9). A
// hyphen suffix ranks below the bare version, and beta ranks above alpha. A leading v or V is
// dropped, and a string without digits ranks below a number.
TEST(UpdateChecker, VersionsCompareByParts) {
  struct Row {
    const char* a;
    const char* b;
    int expected;
  } rows[] = {
      {"1.0.0", "1.0.0", 0}, {"1.2", "1.2.0", 0},   {"1.10.0", "1.9.9", 1}, {"2", "10", -1},
      {"1.0.1", "1.0", 1},   {"1.0-beta", "1.0.0", -1}, {"1.0.0-beta", "1.0.0-alpha", 1},
      {"v2.0", "1.9", 1},    {"V1.2", "1.2.0", 0},     {"v1.0", "v1.1", -1},  {"version", "1.0", -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " vs " + row.b);
    EXPECT_EQ(UpdateChecker::compareVersions(row.a, row.b), row.expected);
    // Swapping the arguments must negate the result, which keeps the comparison antisymmetric.
    EXPECT_EQ(UpdateChecker::compareVersions(row.b, row.a), -row.expected);
  }
}

}  // namespace
}  // namespace zv
