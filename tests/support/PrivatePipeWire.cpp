/*
 * Starts a private D-Bus session bus, pipewire, wireplumber and pipewire-pulse as child processes
 * in one temporary folder, waiting on each in turn and giving them an environment stripped of the
 * user's session. pactl calls and the pulse server reuse that environment, and a thread can feed a
 * sine into a pipe source. The destructor stops that thread before it stops any server.
 */
#include "tests/support/PrivatePipeWire.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QTest>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

namespace zv::test {

namespace {

bool answers(const QString& socket) {
  QLocalSocket probe;
  probe.connectToServer(socket);
  // The 50 ms wait keeps each probe short, so the 10 s loop in startPulse can retry many times.
  return probe.waitForConnected(50);
}

}  // namespace

PrivatePipeWire::PrivatePipeWire() {
  for (const char* sub : {"home", "run", "config", "state"}) QDir(root()).mkpath(QString::fromLatin1(sub));
  // The runtime folder is made owner-only, as the XDG base directory specification asks of
  // XDG_RUNTIME_DIR.
  QFile::setPermissions(root() + "/run", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  const QString bus = root() + "/bus";

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "PULSE_SERVER", "PULSE_COOKIE",
                           "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR"}) {
    // Without these the children would join the user's bus, display or running audio servers.
    env.remove(QString::fromLatin1(name));
  }
  env.insert("HOME", root() + "/home");
  env.insert("XDG_RUNTIME_DIR", root() + "/run");
  env.insert("XDG_CONFIG_HOME", root() + "/config");
  env.insert("XDG_STATE_HOME", root() + "/state");

  const auto start = [&](const QString& program, const QStringList& args, const QProcessEnvironment& e) {
    return std::make_unique<ChildProcess>(ChildProcess::Options{.program = program,
                                                                .arguments = args,
                                                                .environment = e,
                                                                .inputFile = {},
                                                                .outputFile = root() + "/servers.log"});
  };
  bus_ = start("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus}, env);
  // The wait ends early when dbus-daemon exits; an exited daemon, or no socket after 5 s, leaves
  // pipewire and the rest unstarted, so running() is false.
  if (!QTest::qWaitFor([&] { return !bus_->running() || QFileInfo::exists(bus); }, 5000) || !bus_->running()) return;
  env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus);
  // env_ holds the private bus address from here on; pactl and startPulse both use it.
  env_ = env;

  pipewire_ = start("pipewire", {}, env);
  if (!QTest::qWaitFor([&] { return !pipewire_->running() || QFileInfo::exists(root() + "/run/pipewire-0"); }, 5000) ||
      !pipewire_->running()) {
    return;
  }
  sessionManager_ = start("wireplumber", {}, env);
  startPulse();
}

bool PrivatePipeWire::startPulse() {
  pulse_ = std::make_unique<ChildProcess>(ChildProcess::Options{.program = QStringLiteral("pipewire-pulse"),
                                                                .arguments = {},
                                                                .environment = env_,
                                                                .inputFile = {},
                                                                .outputFile = root() + "/servers.log"});
  const QString socket = root() + "/run/pulse/native";
  // As in the constructor, the wait stops early when the process exits, and the running check
  // after it turns that into false.
  const bool up = QTest::qWaitFor([&] { return !pulse_->running() || answers(socket); }, 10000);
  return up && pulse_->running();
}

PrivatePipeWire::~PrivatePipeWire() {
  if (tone_.joinable()) {
    tone_.request_stop();
    tone_.join();
  }
  // The clients of the bus and of pipewire first, the bus last.
  for (auto* p : {&pulse_, &sessionManager_, &pipewire_, &bus_}) {
    if (!*p) continue;
    (*p)->terminate();
    if (!(*p)->waitForFinished(3000)) (*p)->kill();
  }
}

bool PrivatePipeWire::running() const {
  for (auto* p : {&bus_, &pipewire_, &sessionManager_, &pulse_}) {
    if (!*p || !(*p)->running()) return false;
  }
  return true;
}

std::string PrivatePipeWire::server() const { return "unix:" + (root() + "/run/pulse/native").toStdString(); }

QString PrivatePipeWire::log() const {
  QFile file(root() + "/servers.log");
  return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
}

bool PrivatePipeWire::pactl(const QStringList& arguments) const {
  ChildProcess p({.program = QStringLiteral("pactl"),
                  .arguments = QStringList{QString::fromStdString("--server=" + server())} + arguments,
                  .environment = env_,
                  .inputFile = {},
                  .outputFile = root() + "/servers.log"});
  return p.waitForFinished(5000) && p.exitCode() == 0;
}

bool PrivatePipeWire::addDefaultSource(const QString& name, double frequency) {
  // The pulse server has no sine source; its pipe source reads silence while nobody writes.
  const QString pipe = root() + "/" + name + ".pipe";
  if (!pactl({"load-module", "module-pipe-source", "source_name=" + name, "file=" + pipe, "format=float32le",
              "rate=48000", "channels=1"}) ||
      !pactl({"set-default-source", name})) {
    return false;
  }
  // With no frequency the source is complete; a second call with a frequency while a tone thread
  // already runs returns false after loading its source.
  if (frequency <= 0 || tone_.joinable()) return frequency <= 0;
  // O_RDWR lets the open succeed while the pipe has no reader yet, and O_NONBLOCK makes a full
  // pipe fail the write instead of blocking the thread past a stop request.
  const int fd = ::open(QFile::encodeName(pipe).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  // The sine goes in 10 ms at a time while the pipe holds less than 50 ms: the source reads it as
  // it plays, and a source nobody reads keeps no more than that standing.
  tone_ = std::jthread([fd, frequency](std::stop_token stop) {
    constexpr std::size_t kChunk = 480;
    std::vector<float> chunk(kChunk);
    std::uint64_t at = 0;
    while (!stop.stop_requested()) {
      int queued = 0;
      // 5 × 480 samples × 4 bytes is 9600 bytes, the 50 ms threshold at 48 kHz.
      if (::ioctl(fd, FIONREAD, &queued) == 0 && queued < int(5 * kChunk * sizeof(float))) {
        for (std::size_t i = 0; i < kChunk; ++i) {
          // The phase runs on from `at`, so consecutive chunks join into one continuous sine.
          chunk[i] = float(0.5 * std::sin(2 * M_PI * frequency * double(at + i) / 48000));
        }
        // Only a complete write advances `at`.
        if (::write(fd, chunk.data(), kChunk * sizeof(float)) == ssize_t(kChunk * sizeof(float))) at += kChunk;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::close(fd);
  });
  return true;
}

bool PrivatePipeWire::restart() {
  // Killing rather than terminating ends the server as a crash would; startPulse then replaces
  // pulse_, which destroys the old process object.
  if (pulse_) pulse_->kill();
  // A killed server leaves its socket file behind; the new one replaces it.
  return startPulse();
}

}  // namespace zv::test
