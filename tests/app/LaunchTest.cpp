// Starts the built Zorvane executable the way a user does: a first start stays up, later starts
// hand their URL or a reopen request to it and exit. The backend address points at a closed
// loopback port, so nothing the process sends leaves the machine or gets an answer.

#include "app/AppDelegate.h"
#include "model/Profile.h"
#include "model/ProfilesStore.h"
#include "core/SignIn.h"
#include "platform/defaults/JsonFileDefaultsStore.h"
#include "tests/support/Jwt.h"
#include "tests/support/ScopedRing.h"
#include "tests/support/TestEnvironment.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

class Launch : public ::testing::Test {
 protected:
  QTemporaryDir home;
  zv::test::ScopedRing ring;

  void SetUp() override {
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 closedPort = probe.serverPort();
    probe.close();
    zv::JsonFileDefaultsStore(defaultsPath())
        .setString(zv::AppSettings::keyBackendURL, QStringLiteral("ws://127.0.0.1:%1").arg(closedPort));
    updateFeed = QStringLiteral("http://127.0.0.1:%1/appcast.xml").arg(closedPort);
    // A runtime folder as the session gives one: only its user may enter it.
    QDir().mkpath(home.filePath("run"));
    QFile::setPermissions(home.filePath("run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }

  QString defaultsPath() const { return home.filePath("config/zorvane/defaults.json"); }

  QProcessEnvironment env() const {
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert("QT_QPA_PLATFORM", "offscreen");
    // No grab of the push-to-talk keys on the desktop of whoever runs the tests.
    e.remove("DISPLAY");
    e.remove("WAYLAND_DISPLAY");
    e.insert("XDG_RUNTIME_DIR", home.filePath("run"));
    e.insert("XDG_CONFIG_HOME", home.filePath("config"));
    e.insert("XDG_STATE_HOME", home.filePath("state"));
    e.insert("XDG_CACHE_HOME", home.filePath("cache"));
    e.insert("ZV_RING_NAME", QString::fromStdString(ring.name()));
    e.insert("ZV_UPDATE_FEED_URL", updateFeed);
    e.insert("ZV_AUDIO_PLUGIN_DIR", home.filePath("audio-plugins"));
    return e;
  }

  // Runs a second start to completion and returns its exit code.
  int runOnce(const QStringList& args, const QProcessEnvironment& e) {
    QProcess p;
    p.setProcessEnvironment(e);
    p.start(ZV_APP_PATH, args);
    EXPECT_TRUE(p.waitForFinished(10000));
    lastOutput = p.readAllStandardError();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  }

  // Starts the first instance (with env() unless `e` is given) and waits until its launch sequence
  // ran; its log collects in `output`.
  bool startFirst(const QStringList& args = {}, QProcessEnvironment e = {}) {
    QDir().mkpath(home.filePath("run"));
    first.setProcessEnvironment(e.isEmpty() ? env() : e);
    first.setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(&first, &QProcess::readyRead, [this] { output += first.readAll(); });
    first.start(ZV_APP_PATH, args);
    return QTest::qWaitFor([&] { return output.contains("launched"); }, 15000);
  }

  QString updateFeed;
  QByteArray lastOutput;
  QProcess first;
  QByteArray output;
};

TEST_F(Launch, ASecondStartDeliversItsUrlAndAReopenToTheFirst) {
  ASSERT_TRUE(startFirst()) << output.constData();
  // The launch checked for updates, at the feed it was given (which does not answer).
  EXPECT_TRUE(QTest::qWaitFor([&] { return output.contains("update check failed: "); }, 10000)) << output.constData();

  EXPECT_EQ(runOnce({"zorvane://signed-in?jwt=a.b.c&refresh=r&exp=1"}, env()), 0) << lastOutput.constData();
  EXPECT_TRUE(QTest::qWaitFor([&] { return output.contains("URL event for zorvane://signed-in"); }, 5000))
      << output.constData();
  EXPECT_FALSE(output.contains("jwt=")) << "the token went into the log";

  EXPECT_EQ(runOnce({}, env()), 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return output.contains("reopen requested"); }, 5000)) << output.constData();
  EXPECT_EQ(first.state(), QProcess::Running);

  first.terminate();
  EXPECT_TRUE(first.waitForFinished(10000));
}

// Every local user can read a process's command line. A start with the sign-in link that finds no
// instance to hand it to runs on as the instance: the link is still handled, but its tokens are
// gone from the command line.
TEST_F(Launch, TheSignInLinkDoesNotStayInTheCommandLine) {
  ASSERT_TRUE(startFirst({"zorvane://signed-in?jwt=a.b.c&refresh=rt-secret&exp=1"})) << output.constData();
  QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(first.processId()));
  ASSERT_TRUE(cmdline.open(QIODevice::ReadOnly));
  const QByteArray arguments = cmdline.readAll();
  EXPECT_TRUE(arguments.startsWith(QFile::encodeName(ZV_APP_PATH))) << arguments.constData();
  EXPECT_FALSE(arguments.contains("jwt=")) << arguments.constData();
  EXPECT_FALSE(arguments.contains("rt-secret")) << arguments.constData();
  EXPECT_TRUE(QTest::qWaitFor([&] { return output.contains("URL event for zorvane://signed-in"); }, 5000))
      << output.constData();

  first.terminate();
  EXPECT_TRUE(first.waitForFinished(10000));
}

// No folder that only the user can enter (here: the runtime folder open to others, a file where the
// state folder's would be, a link where the cache folder's would be): nothing could keep a second
// instance from running beside this one, so it does not run, and says why.
TEST_F(Launch, WithoutAPrivateFolderItSaysWhyAndDoesNotRun) {
  QDir().mkpath(home.filePath("open"));
  ::chmod(QFile::encodeName(home.filePath("open")).constData(), 0777);
  QDir().mkpath(home.filePath("state"));
  QFile stateFile(home.filePath("state/zorvane"));
  ASSERT_TRUE(stateFile.open(QIODevice::WriteOnly));
  stateFile.close();
  QDir().mkpath(home.filePath("cache"));
  ASSERT_TRUE(QFile::link(home.filePath("open"), home.filePath("cache/zorvane")));
  QProcessEnvironment e = env();
  e.insert("XDG_RUNTIME_DIR", home.filePath("open"));
  e.remove("HOME");

  EXPECT_EQ(runOnce({"zorvane://signed-in?jwt=a.b.c&refresh=r&exp=1"}, e), 1) << lastOutput.constData();
  EXPECT_TRUE(lastOutput.contains("no folder that only you can enter")) << lastOutput.constData();
  for (const QString& why : {home.filePath("open") + " is open to other users (mode 0777)",
                             home.filePath("state/zorvane") + " is not a folder",
                             home.filePath("cache/zorvane") + " is a symbolic link"}) {
    EXPECT_TRUE(lastOutput.contains(why.toUtf8())) << lastOutput.constData();
  }
  EXPECT_TRUE(QDir(home.filePath("open")).isEmpty());
}

// The lock beside the socket can't be opened (a link in its place is not followed): the log says
// so with the reason the open failed for.
TEST_F(Launch, AnInstanceLockThatCannotBeOpenedIsLoggedWithItsReason) {
  QDir().mkpath(home.filePath("run"));
  ASSERT_TRUE(QFile::link(home.filePath("elsewhere"), home.filePath("run/zorvane.sock.lock")));
  ASSERT_TRUE(startFirst()) << output.constData();
  EXPECT_TRUE(output.contains("cannot open the instance lock")) << output.constData();
  EXPECT_TRUE(output.contains(std::strerror(ELOOP))) << output.constData();
  EXPECT_FALSE(QFile::exists(home.filePath("elsewhere")));

  first.terminate();
  EXPECT_TRUE(first.waitForFinished(10000));
}

// No sign-in was opened in the running instance, so a link that arrives from outside (a web page
// can start one) is ignored: the session stays as it was.
TEST_F(Launch, ASignInLinkThatTheApplicationDidNotAskForIsIgnored) {
  ASSERT_TRUE(startFirst()) << output.constData();

  const QString jwt = zv::test::makeJwt({{"email", "eve@example.test"}, {"sub", "666"}});
  EXPECT_EQ(runOnce({QStringLiteral("zorvane://signed-in?jwt=%1&refresh=rt-x").arg(jwt)}, env()), 0)
      << lastOutput.constData();
  ASSERT_TRUE(QTest::qWaitFor([&] { return output.contains("sign-in link ignored"); }, 5000)) << output.constData();
  first.terminate();
  EXPECT_TRUE(first.waitForFinished(10000));
  EXPECT_FALSE(output.contains("signed in via deep-link")) << output.constData();
  EXPECT_FALSE(output.contains(jwt.toUtf8())) << "the token went into the log";

  zv::JsonFileDefaultsStore stored(defaultsPath());
  EXPECT_TRUE(stored.string(zv::AppSettings::keySessionToken).value_or(QString()).isEmpty());
  EXPECT_TRUE(stored.string(zv::AppSettings::keyRefreshToken).value_or(QString()).isEmpty());
}

// The sign-in page opened, its link stored in the settings file; the next start on that file
// shows the account.
TEST_F(Launch, AnAcceptedSignInIsStoredAndTheNextStartShowsTheAccount) {
  const QString jwt = zv::test::makeJwt({{"email", "ann@example.test"}, {"sub", "42"}});
  const qint64 exp = QDateTime::currentSecsSinceEpoch() + 3600;
  zv::test::TestEnvironment e;
  {
    zv::JsonFileDefaultsStore stored(defaultsPath());
    zv::AppDelegate running(zv::AppEnvironment{stored, e.http, e.urlOpener, e.clock});
    running.applicationDidFinishLaunching();
    running.state().signIn().beginSignIn();
    ASSERT_EQ(e.urlOpener.opened.size(), 1u);
    running.handleURLEvent(QStringLiteral("zorvane://signed-in?jwt=%1&refresh=rt-1&exp=%2").arg(jwt).arg(exp));
  }

  zv::JsonFileDefaultsStore stored(defaultsPath());
  EXPECT_EQ(stored.string(zv::AppSettings::keySessionToken), jwt);
  EXPECT_EQ(stored.string(zv::AppSettings::keyRefreshToken), "rt-1");
  EXPECT_EQ(stored.number(zv::AppSettings::keyExpiresAt), double(exp));

  // The next start, on that file, with a backend that never answers.
  zv::AppDelegate next(zv::AppEnvironment{stored, e.http, e.urlOpener, e.clock});
  next.applicationDidFinishLaunching();
  EXPECT_EQ(next.state().accountEmail(), "ann@example.test");
}

// A start inside the login session has a runtime folder; one from a terminal outside it (no
// XDG_RUNTIME_DIR) has not, and its first private folder is another. Whichever runs first, the
// other hands its link to it and exits.
TEST_F(Launch, StartsWithAndWithoutTheRuntimeFolderShareOneInstance) {
  QProcessEnvironment outside = env();
  outside.remove("XDG_RUNTIME_DIR");
  const struct {
    const char* name;
    QProcessEnvironment first, second;
  } orders[] = {{"the session's start runs first", env(), outside},
                {"the terminal's start runs first", outside, env()}};
  for (const auto& order : orders) {
    SCOPED_TRACE(order.name);
    output.clear();
    ASSERT_TRUE(startFirst({}, order.first)) << output.constData();
    EXPECT_EQ(runOnce({"zorvane://signed-in?jwt=a.b.c&refresh=r&exp=1"}, order.second), 0) << lastOutput.constData();
    EXPECT_TRUE(QTest::qWaitFor([&] { return output.contains("URL event for zorvane://signed-in"); }, 5000))
        << output.constData();
    EXPECT_EQ(first.state(), QProcess::Running);
    first.terminate();
    ASSERT_TRUE(first.waitForFinished(10000));
  }
}

TEST_F(Launch, TwoStartsTogetherLeaveOneRunningWithTheOthersRequest) {
  QDir().mkpath(home.filePath("run"));
  QProcess a, b;
  QByteArray outA, outB;
  for (auto [p, out] : {std::pair{&a, &outA}, std::pair{&b, &outB}}) {
    p->setProcessEnvironment(env());
    p->setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(p, &QProcess::readyRead, [p, out] { *out += p->readAll(); });
  }
  a.start(ZV_APP_PATH, {"zorvane://signed-in?jwt=a.b.c&refresh=r&exp=1"});
  b.start(ZV_APP_PATH, {});

  ASSERT_TRUE(QTest::qWaitFor([&] { return a.state() == QProcess::NotRunning || b.state() == QProcess::NotRunning; }, 20000));
  const bool aRuns = a.state() != QProcess::NotRunning;
  QProcess& loser = aRuns ? b : a;
  QProcess& winner = aRuns ? a : b;
  const QByteArray& winnerOut = aRuns ? outA : outB;
  EXPECT_EQ(loser.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(loser.exitCode(), 0) << (aRuns ? outB : outA).constData();
  const char* handedOver = aRuns ? "reopen requested" : "URL event for zorvane://signed-in";
  EXPECT_TRUE(QTest::qWaitFor([&] { return winnerOut.contains(handedOver); }, 10000)) << winnerOut.constData();
  EXPECT_EQ(winner.state(), QProcess::Running);

  winner.terminate();
  EXPECT_TRUE(winner.waitForFinished(10000));
}

// A start over settings it has nothing to change in leaves the file alone: not rewritten, not
// replaced (same inode and modification time), with one profile as with many.
TEST_F(Launch, AStartWithUnchangedSettingsDoesNotWriteTheFile) {
  for (const int count : {1, 300}) {
    SCOPED_TRACE(count);
    {
      // What a first start leaves behind, with `count` profiles stored, one of them active.
      zv::JsonFileDefaultsStore stored(defaultsPath());
      std::vector<zv::Profile> profiles;
      for (int i = 0; i < count; ++i) {
        zv::Profile p = zv::defaultProfiles()[std::size_t(i) % zv::defaultProfiles().size()];
        p.id = QUuid::createUuid();
        profiles.push_back(std::move(p));
      }
      stored.setData(zv::ProfilesStore::profilesKey, zv::encodeProfiles(profiles));
      stored.setString(zv::ProfilesStore::activeKey, zv::uuidString(profiles[std::size_t(count / 2)].id));
      stored.setString(zv::AppSettings::keyMeetingVoice, QStringLiteral("voice-1"));
      stored.setBool(zv::AppState::keyOnboardingSeen, true);
    }
    ASSERT_TRUE(startFirst()) << output.constData();
    first.terminate();
    ASSERT_TRUE(first.waitForFinished(10000));
    output.clear();

    struct stat before {};
    ASSERT_EQ(::stat(QFile::encodeName(defaultsPath()).constData(), &before), 0);
    ASSERT_TRUE(startFirst()) << output.constData();
    // Past the launch's own tasks and the update check's answer.
    EXPECT_TRUE(QTest::qWaitFor([&] { return output.contains("update check failed: "); }, 10000)) << output.constData();
    first.terminate();
    ASSERT_TRUE(first.waitForFinished(10000));
    output.clear();

    struct stat after {};
    ASSERT_EQ(::stat(QFile::encodeName(defaultsPath()).constData(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  }
}

// Logout, `kill` and Ctrl+C end the application as its Quit button does: the state is torn down,
// so the ring the microphone reads holds silence instead of its last second.
TEST_F(Launch, QuitSignalsEndTheApplicationThroughItsQuitPath) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    QDir().mkpath(home.filePath("run"));
    QProcess app;
    QByteArray log;
    app.setProcessEnvironment(env());
    app.setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(&app, &QProcess::readyRead, [&] { log += app.readAll(); });
    app.start(ZV_APP_PATH, {});
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.contains("launched"); }, 15000)) << log.constData();
    zv::ring::RingHeader* header = ring.map();
    ASSERT_NE(header, nullptr);
    std::fill_n(zv::ring::samples(header), zv::ring::kCapacityFrames, 0.5f);

    ::kill(pid_t(app.processId()), signal);
    ASSERT_TRUE(app.waitForFinished(10000));
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit) << log.constData();
    EXPECT_EQ(app.exitCode(), 0);
    EXPECT_TRUE(std::all_of(zv::ring::samples(header), zv::ring::samples(header) + zv::ring::kCapacityFrames,
                            [](float s) { return s == 0.0f; }))
        << "the ring still holds what the microphone played";
  }
}

TEST_F(Launch, WithoutADisplayItSaysWhatItNeeds) {
  QProcessEnvironment e = env();
  e.remove("QT_QPA_PLATFORM");
  e.remove("DISPLAY");
  e.remove("WAYLAND_DISPLAY");
  EXPECT_EQ(runOnce({}, e), 1);
  EXPECT_TRUE(lastOutput.contains("needs a desktop session")) << lastOutput.constData();
}

}  // namespace
