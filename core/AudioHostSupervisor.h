#pragma once

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <string>

namespace zv {

// Keeps the audio host (`zorvane-audio-host`, which offers the "Zorvane" microphone to the sound
// server) running beside the application where the systemd user manager doesn't run it.
//
// start() decides once, at launch. Nothing is done when the host's unit is the user manager's to
// run (it starts the host at login and restarts it), when no host program was found, or when the
// plug-in bundle is not in the plug-in folder. Otherwise a host is started unless one already
// holds the per-user lock. When the host this supervisor started ends while the application runs
// (the plug-in installer ends it with SIGTERM so that it loads the new copy; or it crashed), a new
// one is started after `restartDelayMs`, if the bundle is still installed and no other host took
// the lock meanwhile. A host that exits with status 3 found another host holding the lock: that
// one serves, and is not replaced.
//
// The destructor stops the host this supervisor started (SIGTERM, waiting for it to remove its
// source). A host the application started is the application's helper: leaving a process running
// that the user never started and can't see after they quit would surprise them, and without the
// application the plug-in has nothing to serve but silence. The next launch starts a host again,
// so the duty to bring the host back after the installer always has an owner. The host is also
// asked to end (SIGTERM) should the application die without running its destructor. Users who want
// the microphone listed at all times enable the systemd unit instead.
//
// Main thread only.
class AudioHostSupervisor final : public QObject {
  Q_OBJECT

 public:
  // The host's exit status when another host holds the lock.
  static constexpr int kExitAnotherHost = 3;

  struct Options {
    // The host program; empty when none was found (the supervisor does nothing).
    QString program;
    // The plug-in folder, whose ZorvaneDriver.driver bundle must be there for a host to start.
    QString plugInFolder;
    // The per-user host lock.
    std::string lockPath;
    int restartDelayMs = 1000;
    // Whether the systemd user manager runs the host's unit; called once, by start().
    std::function<bool()> managedBySystemd;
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
  ~AudioHostSupervisor() override;
  AudioHostSupervisor(const AudioHostSupervisor&) = delete;
  AudioHostSupervisor& operator=(const AudioHostSupervisor&) = delete;

  // The launch decision (once); see the class comment.
  void start();

  // The pid of the host this supervisor started and that still runs, else 0.
  qint64 hostPid() const;

 Q_SIGNALS:
  void hostStarted(qint64 pid);
  // The host this supervisor started ended (exit status, or -1 when it was killed by a signal).
  void hostEnded(int status);

 private:
  bool bundleInstalled() const;
  void launchIfNeeded();
  void onFinished(int exitCode, QProcess::ExitStatus status);

  const Options options_;
  bool started_ = false;
  bool supervising_ = false;
  std::unique_ptr<QProcess> process_;
};

}  // namespace zv
