#include "core/AudioHostSupervisor.h"

#include "platform/log/Log.h"
#include "shared/AudioHostLock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTimer>

#include <sys/prctl.h>

#include <csignal>

ZV_LOG_CATEGORY(lcAudioHost, "AudioHost")

namespace zv {

namespace {

constexpr const char* kHostProgram = "zorvane-audio-host";
constexpr const char* kUnit = "zorvane-audio-host.service";
constexpr const char* kBundle = "ZorvaneDriver.driver";
// The host removes its sources within 2 s of SIGTERM.
constexpr int kStopWaitMs = 3000;

}  // namespace

AudioHostSupervisor::Options AudioHostSupervisor::standardOptions() {
  Options options;
  const QString beside = QDir(QCoreApplication::applicationDirPath()).filePath(kHostProgram);
  options.program =
      QFileInfo(beside).isExecutable() ? beside : QStandardPaths::findExecutable(QString::fromLatin1(kHostProgram));
  const QString folder = qEnvironmentVariable(kAudioPlugInFolderVariable);
  options.plugInFolder = folder.isEmpty() ? QString::fromLatin1(kAudioPlugInFolder) : folder;
  options.lockPath = audioHostLockPath();
  options.managedBySystemd = unitManagedBySystemd;
  return options;
}

bool AudioHostSupervisor::unitManagedBySystemd() {
  // Without a user manager there is nothing to ask, and no systemctl to wait for.
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (runtime.isEmpty() || !QFileInfo::exists(runtime + "/systemd/private")) return false;
  for (const char* verb : {"is-enabled", "is-active"}) {
    QProcess systemctl;
    systemctl.start(QStringLiteral("systemctl"), {"--user", "--quiet", verb, kUnit});
    if (!systemctl.waitForFinished(2000)) {
      systemctl.kill();
      systemctl.waitForFinished(1000);
      return false;
    }
    if (systemctl.exitStatus() == QProcess::NormalExit && systemctl.exitCode() == 0) return true;
  }
  return false;
}

AudioHostSupervisor::AudioHostSupervisor(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {}

AudioHostSupervisor::~AudioHostSupervisor() {
  supervising_ = false;
  if (!process_ || process_->state() == QProcess::NotRunning) return;
  qCInfo(lcAudioHost, "stopping the audio host (pid %lld)", process_->processId());
  process_->disconnect(this);
  process_->terminate();
  if (!process_->waitForFinished(kStopWaitMs)) {
    process_->kill();
    process_->waitForFinished(1000);
  }
}

void AudioHostSupervisor::start() {
  if (started_) return;
  started_ = true;
  if (options_.program.isEmpty()) {
    qCInfo(lcAudioHost, "no %s beside the application or on PATH; not starting one", kHostProgram);
    return;
  }
  if (options_.managedBySystemd && options_.managedBySystemd()) {
    qCInfo(lcAudioHost, "the systemd user manager runs %s", kUnit);
    return;
  }
  supervising_ = true;
  launchIfNeeded();
}

qint64 AudioHostSupervisor::hostPid() const {
  return process_ && process_->state() != QProcess::NotRunning ? process_->processId() : 0;
}

bool AudioHostSupervisor::bundleInstalled() const {
  return QFileInfo(QDir(options_.plugInFolder).filePath(kBundle)).isDir();
}

void AudioHostSupervisor::launchIfNeeded() {
  if (!supervising_ || hostPid() != 0) return;
  if (!bundleInstalled()) {
    qCInfo(lcAudioHost, "no plug-in in %s; no audio host started", qPrintable(options_.plugInFolder));
    return;
  }
  if (const pid_t other = runningAudioHostPid(options_.lockPath); other > 0) {
    qCInfo(lcAudioHost, "an audio host (pid %d) already runs", int(other));
    return;
  }
  process_ = std::make_unique<QProcess>();
  process_->setProgram(options_.program);
  process_->setArguments({QStringLiteral("--plugin-folder"), options_.plugInFolder});
  // The host's log lines go where the application's go.
  process_->setProcessChannelMode(QProcess::ForwardedChannels);
  // Should the application die without its destructor, its host ends too.
  process_->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
  connect(process_.get(), &QProcess::finished, this, &AudioHostSupervisor::onFinished);
  process_->start();
  if (!process_->waitForStarted(kStopWaitMs)) {
    qCWarning(lcAudioHost, "can't start %s: %s", qPrintable(options_.program), qPrintable(process_->errorString()));
    return;
  }
  qCInfo(lcAudioHost, "started %s (pid %lld) for %s", qPrintable(options_.program), process_->processId(),
         qPrintable(options_.plugInFolder));
  Q_EMIT hostStarted(process_->processId());
}

void AudioHostSupervisor::onFinished(int exitCode, QProcess::ExitStatus status) {
  const int result = status == QProcess::NormalExit ? exitCode : -1;
  Q_EMIT hostEnded(result);
  if (!supervising_) return;
  if (result == kExitAnotherHost) {
    qCInfo(lcAudioHost, "the audio host found another one running; that one serves");
    return;
  }
  qCInfo(lcAudioHost, "the audio host ended (status %d); starting it again in %d ms", result,
         options_.restartDelayMs);
  QTimer::singleShot(options_.restartDelayMs, this, &AudioHostSupervisor::launchIfNeeded);
}

}  // namespace zv
