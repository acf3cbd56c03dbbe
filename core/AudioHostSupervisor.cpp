#include "core/AudioHostSupervisor.h"

#include "core/DriverInstaller.h"
#include "platform/log/Log.h"
#include "platform/tasks/Clock.h"
#include "platform/tasks/Scheduler.h"
#include "shared/AudioHostLock.h"
#include "shared/AudioHostLog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSocketNotifier>
#include <QStandardPaths>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

extern char** environ;

ZV_LOG_CATEGORY(lcAudioHost, "AudioHost")

namespace zv {

namespace {

constexpr const char* kHostProgram = kAudioHostProgram;
constexpr const char* kUnit = "zorvane-audio-host.service";
constexpr const char* kBundle = "ZorvaneDriver.driver";

void runSystemctl(const QString& verb) {
  QProcess::startDetached(QStringLiteral("systemctl"), {QStringLiteral("--user"), verb, QString::fromLatin1(kUnit)});
}

QString describeEnd(int status) {
  return status >= 0 ? QStringLiteral("exit status %1").arg(status) : QStringLiteral("ended by a signal");
}

}  // namespace

AudioHostSupervisor::Options AudioHostSupervisor::standardOptions() {
  Options options;
  const QString beside = QDir(QCoreApplication::applicationDirPath()).filePath(kHostProgram);
  options.program =
      QFileInfo(beside).isExecutable() ? beside : QStandardPaths::findExecutable(QString::fromLatin1(kHostProgram));
  options.plugInFolder = DriverInstaller::configuredPluginFolder();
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
    : QObject(parent), options_(std::move(options)), scheduler_(options_.scheduler), clock_(options_.clock) {
  if (!scheduler_) {
    ownScheduler_ = std::make_unique<QtScheduler>();
    scheduler_ = ownScheduler_.get();
  }
  if (!clock_) {
    ownClock_ = std::make_unique<SteadyClock>();
    clock_ = ownClock_.get();
  }
}

AudioHostSupervisor::~AudioHostSupervisor() {
  if (pid_ != 0) qCInfo(lcAudioHost, "the audio host (pid %d) keeps serving", int(pid_));
  notifier_.reset();
  if (pidfd_ >= 0) ::close(pidfd_);
}

void AudioHostSupervisor::start() {
  if (started_) return;
  started_ = true;
  if (options_.program.isEmpty()) {
    qCInfo(lcAudioHost, "no %s beside the application or on PATH; not starting one", kHostProgram);
    publishMissingProgram();
    return;
  }
  if (options_.managedBySystemd && options_.managedBySystemd()) {
    qCInfo(lcAudioHost,
           "the systemd user manager runs %s; the audio host logs to the journal (journalctl --user -u %s)", kUnit,
           kUnit);
    systemd_ = true;
    return;
  }
  supervising_ = true;
  // A host stopped on request stays stopped until the application starts again: now.
  clearAudioHostStopRequest(options_.lockPath);
  launchIfNeeded();
}

void AudioHostSupervisor::plugInChanged() {
  if (!started_) return;
  if (systemd_) {
    // The unit's reload hands the sources over to the next host (see the unit file); a unit
    // without one is restarted.
    const QString verb = bundleInstalled() ? QStringLiteral("reload-or-restart") : QStringLiteral("stop");
    qCInfo(lcAudioHost, "the plug-in changed; asking the user manager to %s %s", qPrintable(verb), kUnit);
    if (options_.controlUnit) {
      options_.controlUnit(verb);
    } else {
      runSystemctl(verb);
    }
    return;
  }
  if (options_.program.isEmpty()) {
    publishMissingProgram();
    return;
  }
  if (!supervising_) return;
  // A fresh start: the new copy may well run where the old one failed, or where the user had
  // stopped the host.
  ++generation_;
  quickFailures_ = 0;
  setProblem({});
  clearAudioHostStopRequest(options_.lockPath);
  if (pid_ == 0) {
    AudioHostPin found = pinRunningAudioHost(options_.lockPath);
    if (!found.pinned()) {
      launchIfNeeded();
      return;
    }
    watch(found.pid(), found.releasePidfd(), false);
  }
  // The running host serves the copy it loaded; the next one loads what is installed now. It is
  // asked to leave its sources to the next one (SIGUSR1), which takes them over: a meeting
  // recording from "Zorvane" stays on it. After an uninstall it removes them (SIGTERM).
  const bool installed = bundleInstalled();
  qCInfo(lcAudioHost, "the plug-in changed; ending the audio host (pid %d)%s", int(pid_),
         installed ? ", which hands its sources over to the next one" : "");
  replacing_ = true;
  ::pidfd_send_signal(pidfd_, installed ? SIGUSR1 : SIGTERM, nullptr, 0);
  const pid_t pid = pid_;
  scheduler_->after(kStopWaitMs, this, [this, pid] {
    if (pid_ == pid && replacing_) {
      qCWarning(lcAudioHost, "the audio host (pid %d) did not end; killing it", int(pid));
      ::pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0);
    }
  });
}

void AudioHostSupervisor::publishMissingProgram() {
  // Without a plug-in installed there is no microphone to offer, so nothing is missing.
  setProblem(bundleInstalled() ? QStringLiteral("The audio host (%1) was not found: nothing offers the microphone.")
                                     .arg(QString::fromLatin1(kHostProgram))
                               : QString());
}

bool AudioHostSupervisor::bundleInstalled() const {
  return !options_.plugInFolder.isEmpty() && QFileInfo(QDir(options_.plugInFolder).filePath(kBundle)).isDir();
}

void AudioHostSupervisor::launchIfNeeded() {
  if (!supervising_ || pid_ != 0) return;
  if (!bundleInstalled()) {
    qCInfo(lcAudioHost, "no plug-in in %s; no audio host started", qPrintable(options_.plugInFolder));
    setProblem({});
    return;
  }
  AudioHostPin found = pinRunningAudioHost(options_.lockPath);
  if (found.pinned()) {
    qCInfo(lcAudioHost, "an audio host (pid %d) already runs", int(found.pid()));
    watch(found.pid(), found.releasePidfd(), false);
    // Not started here: it counts as one that ran long.
    startedAt_ = clock_->seconds() - kQuickFailureMs / 1000.0;
    return;
  }
  if (!found.refusal().empty()) {
    // A host started now could not take the lock.
    qCWarning(lcAudioHost, "not starting an audio host: %s", found.refusal().c_str());
    retryAfterQuickFailure(QStringLiteral("No audio host can start: %1").arg(QString::fromStdString(found.refusal())));
    return;
  }
  const pid_t pid = spawn();
  if (pid == 0) {
    const int error = errno;
    qCWarning(lcAudioHost, "can't start %s: %s", qPrintable(options_.program), std::strerror(error));
    retryAfterQuickFailure(
        QStringLiteral("The audio host can't be started (%1)").arg(QString::fromLocal8Bit(std::strerror(error))));
    return;
  }
  startedAt_ = clock_->seconds();
  // Our child, not yet reaped: its pid can't refer to another process.
  const int pidfd = ::pidfd_open(pid, 0);
  if (pidfd < 0) {
    // Out of descriptors: the host serves, unwatched, and is reaped by whoever outlives us.
    qCWarning(lcAudioHost, "started %s (pid %d) but can't watch it (errno %d)", qPrintable(options_.program),
              int(pid), errno);
    return;
  }
  watch(pid, pidfd, true);
  qCInfo(lcAudioHost, "started %s (pid %d) for %s", qPrintable(options_.program), int(pid),
         qPrintable(options_.plugInFolder));
  if (!logPlaceSaid_) {
    logPlaceSaid_ = true;
    sayWhereTheHostLogs();
  }
  Q_EMIT hostStarted(pid);
  const double startedAt = startedAt_;
  scheduler_->after(kQuickFailureMs, this, [this, pid, startedAt] {
    if (pid_ != pid || startedAt_ != startedAt) return;
    // It serves: past failures no longer say anything.
    quickFailures_ = 0;
    setProblem({});
  });
}

void AudioHostSupervisor::sayWhereTheHostLogs() {
  // The host started here has /dev/null for its stderr, never the journal's stream: it logs to its
  // file, in the folder it finds by the same rules with the same variables (it inherits ours).
  const PrivateFolder folder = audioHostLogFolder();
  for (const std::string& narrowed : folder.narrowed) qCInfo(lcAudioHost, "%s", narrowed.c_str());
  if (folder.path.empty()) {
    qCWarning(lcAudioHost, "the audio host keeps no log: no folder for it (%s)", folder.problem.c_str());
  } else {
    qCInfo(lcAudioHost, "the audio host logs to %s/%s", folder.path.c_str(), kAudioHostLogFileName);
  }
}

pid_t AudioHostSupervisor::spawn() {
  const QByteArray program = QFile::encodeName(options_.program);
  QByteArray folderOption("--plugin-folder");
  QByteArray folder = QFile::encodeName(options_.plugInFolder);
  char* argv[] = {const_cast<char*>(program.constData()), folderOption.data(), folder.data(), nullptr};

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A session of its own: no hang-up or Ctrl+C of our terminal reaches it, and nothing of ours
  // (signal mask, handlers) carries over.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // No descriptor of ours outlives us in it: not our terminal or the pipe a `Zorvane | cat` reads
  // (which would not end while the host runs), nor the single-instance lock. It keeps its own log.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  pid_t pid = 0;
  const int result = ::posix_spawn(&pid, program.constData(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) {
    errno = result;
    return 0;
  }
  return pid;
}

void AudioHostSupervisor::watch(pid_t pid, int pidfd, bool ours) {
  pid_ = pid;
  pidfd_ = pidfd;
  ours_ = ours;
  notifier_ = std::make_unique<QSocketNotifier>(pidfd, QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, &AudioHostSupervisor::onHostGone);
}

void AudioHostSupervisor::onHostGone() {
  // Deleted later: this runs inside the notifier's own signal.
  notifier_->setEnabled(false);
  notifier_.release()->deleteLater();
  int result = -1;
  if (ours_) {
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status)) result = WEXITSTATUS(status);
  }
  ::close(pidfd_);
  pidfd_ = -1;
  const pid_t ended = pid_;
  const bool wasOurs = ours_;
  const double ran = clock_->seconds() - startedAt_;
  pid_ = 0;
  ours_ = false;
  Q_EMIT hostEnded(result);

  if (replacing_) {
    replacing_ = false;
    launchIfNeeded();
    return;
  }
  if (!supervising_) return;
  if (audioHostStopRequested(options_.lockPath, ended)) {
    qCInfo(lcAudioHost,
           "the audio host (pid %d) was stopped on request; none is started until the application starts again "
           "or the plug-in changes",
           int(ended));
    clearAudioHostStopRequest(options_.lockPath);
    ++generation_;
    setProblem({});
    return;
  }
  if (wasOurs && result == kExitAnotherHost &&
      readAudioHostLock(options_.lockPath).state != AudioHostLockReading::State::free) {
    qCInfo(lcAudioHost, "the audio host found the lock held; the holder serves");
    launchIfNeeded();
    return;
  }
  if (wasOurs && result == kExitNothingToOffer) {
    qCWarning(lcAudioHost, "the audio host (pid %d) found no device to offer in %s", int(ended),
              qPrintable(options_.plugInFolder));
    retryAfterQuickFailure(QStringLiteral("The audio host found no plug-in it could load in %1").arg(options_.plugInFolder));
    return;
  }
  const bool quick = wasOurs && ran * 1000 < kQuickFailureMs;
  quickFailures_ = quick ? quickFailures_ + 1 : 0;
  const int delay =
      quick ? quickRestartDelayMs() : kFirstRestartDelayMs;
  qCInfo(lcAudioHost, "the audio host (pid %d) ended (%s) after %.1f s; starting it again in %d s", int(ended),
         qPrintable(describeEnd(result)), ran, delay / 1000);
  if (quick) {
    setProblem(QStringLiteral("The audio host stops right after it starts (%1); next try in %2 s.")
                   .arg(describeEnd(result))
                   .arg(delay / 1000));
  }
  scheduleLaunch(delay);
}

void AudioHostSupervisor::retryAfterQuickFailure(const QString& why) {
  ++quickFailures_;
  const int delay = quickRestartDelayMs();
  qCInfo(lcAudioHost, "trying again in %d s", delay / 1000);
  setProblem(QStringLiteral("%1; next try in %2 s.").arg(why, QString::number(delay / 1000)));
  scheduleLaunch(delay);
}

void AudioHostSupervisor::scheduleLaunch(int ms) {
  const int generation = ++generation_;
  scheduler_->after(ms, this, [this, generation] {
    if (generation == generation_) launchIfNeeded();
  });
}

void AudioHostSupervisor::setProblem(const QString& problem) {
  if (problem == problem_) return;
  problem_ = problem;
  Q_EMIT problemChanged();
}

int AudioHostSupervisor::quickRestartDelayMs() const {
  // Doubles with each quick failure in a row, from the first delay up to the cap.
  return std::min(kMaxRestartDelayMs, kFirstRestartDelayMs << std::min(quickFailures_ - 1, 16));
}

}  // namespace zv
