#include "tests/support/PrivatePipeWire.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QTest>

namespace zv::test {

namespace {

bool answers(const QString& socket) {
  QLocalSocket probe;
  probe.connectToServer(socket);
  return probe.waitForConnected(50);
}

}  // namespace

PrivatePipeWire::PrivatePipeWire() {
  for (const char* sub : {"home", "run", "config", "state"}) QDir(root()).mkpath(QString::fromLatin1(sub));
  QFile::setPermissions(root() + "/run", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  const QString bus = root() + "/bus";

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "PULSE_SERVER", "PULSE_COOKIE",
                           "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR"}) {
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
  if (!QTest::qWaitFor([&] { return !bus_->running() || QFileInfo::exists(bus); }, 5000) || !bus_->running()) return;
  env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus);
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
  const bool up = QTest::qWaitFor([&] { return !pulse_->running() || answers(socket); }, 10000);
  return up && pulse_->running();
}

PrivatePipeWire::~PrivatePipeWire() {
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

bool PrivatePipeWire::addDefaultSource(const QString& name) const {
  // The pulse server has no sine source; its pipe source reads silence while nobody writes.
  return pactl({"load-module", "module-pipe-source", "source_name=" + name, "file=" + root() + "/" + name + ".pipe",
                "format=float32le", "rate=48000", "channels=1"}) &&
         pactl({"set-default-source", name});
}

bool PrivatePipeWire::restart() {
  if (pulse_) pulse_->kill();
  // A killed server leaves its socket file behind; the new one replaces it.
  return startPulse();
}

}  // namespace zv::test
