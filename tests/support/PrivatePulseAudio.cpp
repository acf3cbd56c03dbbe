/*
 * Runs one pulseaudio daemon as a child process in a temporary folder, configured by a startup
 * script that the constructor writes and reached over a unix socket in the same folder. Every
 * later call, from pactl queries to tone playback through pacat, runs as another child with the
 * same isolated environment against that socket. restart() kills the daemon and starts it again
 * from the same script.
 */
#include "tests/support/PrivatePulseAudio.h"

#include "tests/support/ToneAnalysis.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QTest>

#include <vector>

namespace zv::test {

namespace {

QProcessEnvironment isolatedEnvironment(const QString& root) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Nothing of the user's session: no D-Bus, no X11 (from which D-Bus would be launched), no
  // other server, and our own home, runtime and state folders.
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "PULSE_SERVER", "PULSE_COOKIE"}) {
    env.remove(QString::fromLatin1(name));
  }
  env.insert("HOME", root + "/home");
  env.insert("XDG_RUNTIME_DIR", root + "/run");
  env.insert("XDG_CONFIG_HOME", root + "/home/.config");
  env.insert("PULSE_RUNTIME_PATH", root + "/run");
  env.insert("PULSE_STATE_PATH", root + "/state");
  // Each child started here gets this environment built afresh, so pactl and pacat find the same
  // runtime and state folders as the daemon.
  return env;
}

}  // namespace

PrivatePulseAudio::PrivatePulseAudio(Options options) {
  const QString root = dir_.path();
  for (const char* sub : {"home", "run", "state"}) QDir(root).mkpath(QString::fromLatin1(sub));
  const QString socket = root + "/native";

  // The socket is opened last, so a daemon that accepts a connection has everything loaded.
  QFile script(root + "/daemon.pa");
  // Without the script no daemon starts, so running() stays false.
  if (!script.open(QIODevice::WriteOnly)) return;
  // The options fill %1 with the source's rate and %2 with its frequency, and the socket path goes
  // into %3.
  script.write(QStringLiteral("load-module module-null-sink sink_name=zv_test_out rate=48000 channels=2\n"
                              "load-module module-sine-source source_name=zv_test_in rate=%1 frequency=%2\n"
                              "set-default-sink zv_test_out\n"
                              "set-default-source zv_test_in\n"
                              "load-module module-native-protocol-unix auth-anonymous=1 socket=%3\n")
                   .arg(options.sourceRate)
                   .arg(options.sourceFrequency)
                   .arg(socket)
                   .toUtf8());
  script.close();
  // script_ is kept for restart(), which starts the daemon again with the same script.
  script_ = script.fileName();
  startDaemon();
}

bool PrivatePulseAudio::startDaemon() {
  const QString root = dir_.path();
  const QString socket = root + "/native";
  // Output to a file: a pipe nobody reads while a test blocks would stall the daemon once full.
  daemon_ = std::make_unique<ChildProcess>(ChildProcess::Options{
      .program = QStringLiteral("pulseaudio"),
      .arguments = {"-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--system=no",
                    "--use-pid-file=no", "--realtime=no", "--high-priority=no", "--log-target=stderr", "-F",
                    script_},
      .environment = isolatedEnvironment(root),
      .inputFile = {},
      .outputFile = root + "/daemon.log"});
  // The wait ends when the socket accepts a connection or when the daemon exits; an exit counts as
  // done here and shows up as false through running().
  const bool up = QTest::qWaitFor(
      [&] {
        if (!daemon_->running()) return true;
        QLocalSocket probe;
        probe.connectToServer(socket);
        return probe.waitForConnected(50);
      },
      10000);
  // After 10 s without an answer the daemon is killed, so it no longer counts as running.
  if (!up) daemon_->kill();
  return running();
}

PrivatePulseAudio::~PrivatePulseAudio() {
  if (!running()) return;
  daemon_->terminate();
  if (!daemon_->waitForFinished(3000)) daemon_->kill();
}

bool PrivatePulseAudio::running() const { return daemon_ && daemon_->running(); }

std::string PrivatePulseAudio::server() const { return "unix:" + (dir_.path() + "/native").toStdString(); }

QString PrivatePulseAudio::log() const {
  QFile file(dir_.path() + "/daemon.log");
  return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
}

void PrivatePulseAudio::kill() {
  if (daemon_) daemon_->kill();
}

bool PrivatePulseAudio::restart() {
  kill();
  // A killed daemon leaves its socket file behind, which the new one would refuse to replace.
  QFile::remove(dir_.path() + "/native");
  return startDaemon();
}

bool PrivatePulseAudio::pactl(const QStringList& arguments, QString* output) const {
  QTemporaryFile out(dir_.path() + "/pactl-XXXXXX.log");
  // Opening creates the file and fixes its unique name; it is closed again so that pactl's output
  // can be written to it by name.
  if (!out.open()) return false;
  out.close();
  ChildProcess p({.program = QStringLiteral("pactl"),
                  .arguments = QStringList{QString::fromStdString("--server=" + server())} + arguments,
                  .environment = isolatedEnvironment(dir_.path()),
                  .inputFile = {},
                  .outputFile = out.fileName()});
  const bool ok = p.waitForFinished(5000) && p.exitCode() == 0;
  // The output is read back even when pactl failed; the temporary file is deleted when `out` goes
  // out of scope.
  if (output && out.open()) *output = QString::fromLocal8Bit(out.readAll());
  return ok;
}

QString PrivatePulseAudio::outputState() const {
  QString sinks;
  if (!pactl({"list", "sinks", "short"}, &sinks)) return {};
  // "<index> <name> <driver> <format> <channels> <rate> <state>", one line per output.
  const QStringList fields = sinks.section('\n', 0, 0).split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
  // Only the first line counts, and its last field is the state, such as IDLE or SUSPENDED; an
  // empty list or a failed pactl gives an empty string.
  return fields.isEmpty() ? QString() : fields.last();
}

bool PrivatePulseAudio::replaceOutput(const QString& name) const {
  // The steps run in order and stop at the first failure: the module is named rather than given by
  // index, and the new sink is loaded and made default only after that unload succeeded.
  return pactl({"unload-module", "module-null-sink"}) &&
         pactl({"load-module", "module-null-sink", "sink_name=" + name, "rate=48000", "channels=2"}) &&
         pactl({"set-default-sink", name});
}

bool PrivatePulseAudio::addDefaultSource(const QString& name, double frequency) const {
  return pactl({"load-module", "module-sine-source", "source_name=" + name, "rate=48000",
                "frequency=" + QString::number(frequency)}) &&
         pactl({"set-default-source", name});
}

bool PrivatePulseAudio::addSink(const QString& name) const {
  return pactl({"load-module", "module-null-sink", "sink_name=" + name, "rate=48000", "channels=2"});
}

bool PrivatePulseAudio::setDefaultSink(const QString& name) const { return pactl({"set-default-sink", name}); }

bool PrivatePulseAudio::removeSink(const QString& name) const {
  // One line per module: index, name, arguments.
  QString modules;
  if (!pactl({"list", "short", "modules"}, &modules)) return false;
  for (const QString& line : modules.split('\n')) {
    const QStringList fields = line.split('\t');
    // A line such as "7<tab>module-null-sink<tab>sink_name=out rate=48000 channels=2" matches the
    // name "out"; the argument must match as a whole, so "out" does not match "sink_name=output".
    if (fields.size() >= 3 && fields[1] == "module-null-sink" &&
        fields[2].split(' ').contains("sink_name=" + name)) {
      // Only the first matching module is unloaded; when nothing matches the result is false.
      return pactl({"unload-module", fields[0]});
    }
  }
  return false;
}

std::unique_ptr<ChildProcess> PrivatePulseAudio::playTone(double frequency, double amplitude, double seconds,
                                                          const QString& sink) const {
  // The length is truncated to whole frames: 0.5 s gives 24000 samples.
  const std::vector<float> tone = sine(frequency, amplitude, 48000, static_cast<std::size_t>(seconds * 48000));
  QTemporaryFile file(dir_.path() + "/tone-XXXXXX.raw");
  file.setAutoRemove(false);  // pacat reads it after this returns; the folder goes with the daemon
  if (file.open()) {
    file.write(reinterpret_cast<const char*>(tone.data()), qint64(tone.size() * sizeof(float)));
    file.close();
  }
  QStringList arguments{"--playback", "--raw", QString::fromStdString("--server=" + server()),
                        "--format=float32le", "--rate=48000", "--channels=1", "--client-name=tone"};
  // With no sink named, pacat plays to the daemon's default sink.
  if (!sink.isEmpty()) arguments << "--device=" + sink;
  // The returned process belongs to the caller, and pacat is given the raw tone file as its input.
  return std::make_unique<ChildProcess>(ChildProcess::Options{
      .program = QStringLiteral("pacat"),
      .arguments = arguments,
      .environment = isolatedEnvironment(dir_.path()),
      .inputFile = file.fileName(),
      .outputFile = {}});
}

}  // namespace zv::test
