#pragma once

#include "shared/AudioHostLock.h"

#include <QObject>
#include <QString>

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

class QSocketNotifier;

namespace zv {

class MonotonicClock;
class Scheduler;

// Keeps the audio host (`zorvane-audio-host`, which offers the "Zorvane" microphone to the sound
// server) running where the systemd user manager doesn't run it.
//
// start() decides once, at launch. Nothing is started when the host's unit is the user manager's
// to run, when no host program was found, or when the plug-in bundle is not in the plug-in folder.
// A host that already holds the per-user lock (one that an earlier run left serving) is watched,
// once pinned as this user's audio host (pinRunningAudioHost()); else one is started, in a session
// of its own with no tie to the application: it is not stopped when the application quits,
// crashes or is killed, nor by a hang-up of the terminal it was started from, and it holds none of
// the application's descriptors (its stdin, stdout and stderr are /dev/null; it keeps its own
// log, whose file the application's log names at the first start, as it names the journal where
// the user manager runs the unit). A meeting that records from "Zorvane" keeps its input (silent
// without the application) instead of being moved by the sound server to the user's own
// microphone. The user removes the microphone by stopping the host (`zorvane-audio-host --stop`):
// a host that ended on such a request (its stop request names it) is not started again until the
// next launch or plug-in change. A lock held by a process that is not this user's audio host is
// neither watched nor signalled; no host can start beside it, and `problem` says why.
//
// When the watched host ends while the application runs, a new one is started, if the bundle is
// still installed and no other host took the lock meanwhile (that one is watched instead). A host
// that ended within kQuickFailureMs of its start failed at once, as did one that found no device
// to offer (kExitNothingToOffer) and a start refused by the lock: the next start waits
// kFirstRestartDelayMs, then twice as long after each further quick failure, up to
// kMaxRestartDelayMs; a host that ran longer is followed after kFirstRestartDelayMs. After a quick
// failure `problem` says so in one sentence, until a host runs for kQuickFailureMs.
//
// plugInChanged() is the installer's: after an install, reinstall or uninstall the watched host
// (which serves the copy it loaded) is ended and, when a bundle is installed, a new one started at
// once, with the backoff and any stop request forgotten. While a bundle is installed the host is
// asked to hand its sources over to the next one (SIGUSR1), so that a client recording from
// "Zorvane" stays on it; after an uninstall it removes them (SIGTERM). Where the user manager runs
// the unit, the unit is reloaded, which hands over the same way (restarted where the unit has no
// reload), or stopped after an uninstall.
//
// Main thread only.
class AudioHostSupervisor final : public QObject {
  Q_OBJECT
  // One short sentence while the microphone can't be served (the host fails at once, finds no
  // device to offer, can't be started, or was not found); else empty.
  Q_PROPERTY(QString problem READ problem NOTIFY problemChanged)

 public:
  // The host's exit statuses (shared/AudioHostLock.h): another host holds the lock; no device to
  // offer; stopped by `zorvane-audio-host --stop`.
  static constexpr int kExitAnotherHost = kAudioHostExitAnotherHost;
  static constexpr int kExitNothingToOffer = kAudioHostExitNothingToOffer;
  static constexpr int kExitStoppedOnRequest = kAudioHostExitStoppedOnRequest;
  static constexpr int kQuickFailureMs = 10'000;
  static constexpr int kFirstRestartDelayMs = 1000;
  static constexpr int kMaxRestartDelayMs = 60'000;
  // The host removes its sources within 2 s of SIGTERM; one that is still there after this is
  // killed.
  static constexpr int kStopWaitMs = 5000;

  struct Options {
    // The host program; empty when none was found (the supervisor starts nothing).
    QString program;
    // The plug-in folder, whose ZorvaneDriver.driver bundle must be there for a host to start.
    QString plugInFolder;
    // The per-user host lock.
    std::string lockPath;
    // Asks the user manager to "reload-or-restart" or "stop" the host's unit; null runs
    // `systemctl --user VERB zorvane-audio-host.service` without waiting for it.
    std::function<void(const QString& verb)> controlUnit = {};
    // Restart delays; null gives the event loop's timers.
    Scheduler* scheduler = nullptr;
    // How long a host ran; null gives the steady clock.
    const MonotonicClock* clock = nullptr;
    // Whether the systemd user manager runs the host's unit; called once, by start().
    std::function<bool()> managedBySystemd = {};
  };

  // What the installed application uses: the host beside the application's executable (the
  // build folder, or the installation's bin folder), else on PATH; the plug-in folder from
  // ZV_AUDIO_PLUGIN_DIR, else the installed one; the lock of shared/AudioHostLock.h; and
  // unitManagedBySystemd().
  static Options standardOptions();

  // True when a systemd user manager runs for this session (its private socket is in
  // $XDG_RUNTIME_DIR/systemd/) and `systemctl --user` reports the host's unit as enabled or active.
  // Merely having a user manager is not enough: the unit is installed only with the package, and
  // a build run from its folder (scripts/run.sh) has no unit. Asks systemctl (well under a second;
  // it gives up after 2 s and answers false).
  static bool unitManagedBySystemd();

  explicit AudioHostSupervisor(Options options, QObject* parent = nullptr);
  // Leaves the host running (see the class comment).
  ~AudioHostSupervisor() override;
  AudioHostSupervisor(const AudioHostSupervisor&) = delete;
  AudioHostSupervisor& operator=(const AudioHostSupervisor&) = delete;

  // The launch decision (once); see the class comment.
  void start();

  // The installed plug-in changed; see the class comment. Does nothing before start().
  void plugInChanged();

  // The pid of the host being watched (started here or found running), else 0.
  qint64 hostPid() const { return pid_; }
  QString problem() const { return problem_; }

 Q_SIGNALS:
  void hostStarted(qint64 pid);
  // The watched host ended: its exit status, or -1 when it was killed by a signal or was not
  // started here (its status is its parent's to read).
  void hostEnded(int status);
  void problemChanged();

 private:
  int quickRestartDelayMs() const;
  bool bundleInstalled() const;
  void launchIfNeeded();
  // Starts the host program in a session of its own; its pid, or 0 (errno set).
  pid_t spawn();
  // Logs where a host started here keeps its log (the file, or why it keeps none).
  void sayWhereTheHostLogs();
  // Watches the host `pid` through `pidfd` (taken over) until it ends; `ours` when it is our child.
  void watch(pid_t pid, int pidfd, bool ours);
  // Schedules the next try after a start that failed at once, saying `why` in `problem` (a
  // sentence without its full stop; the delay is added).
  void retryAfterQuickFailure(const QString& why);
  void onHostGone();
  void scheduleLaunch(int ms);
  void setProblem(const QString& problem);
  // The problem while no host program was found: one only while a plug-in is installed.
  void publishMissingProgram();

  const Options options_;
  Scheduler* scheduler_;
  const MonotonicClock* clock_;
  std::unique_ptr<Scheduler> ownScheduler_;
  std::unique_ptr<const MonotonicClock> ownClock_;

  bool started_ = false;
  bool supervising_ = false;
  bool systemd_ = false;
  // Whether the log said where the host logs: once, at the first host started here.
  bool logPlaceSaid_ = false;
  // The watched host: its pid, a pidfd that becomes readable when it ends, and whether it is our
  // child (reaped here, its status known).
  pid_t pid_ = 0;
  int pidfd_ = -1;
  bool ours_ = false;
  double startedAt_ = 0;
  std::unique_ptr<QSocketNotifier> notifier_;
  // Set while the watched host is ended for plugInChanged(): its end starts the next one at once.
  bool replacing_ = false;
  int quickFailures_ = 0;
  // Bumped to drop scheduled launches and checks that no longer apply.
  int generation_ = 0;
  QString problem_;
};

}  // namespace zv
