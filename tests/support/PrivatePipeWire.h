#pragma once

#include "tests/support/ChildProcess.h"

#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <string>
#include <thread>

namespace zv::test {

// A PipeWire of the test's own with its pulse server: a private session bus (dbus-daemon on a
// socket in a temp folder: the session manager exits without one), pipewire, wireplumber and
// pipewire-pulse, all with their own runtime, config and state folders, nothing of the user's.
// The graph runs on PipeWire's dummy driver, so no sound card is needed; works as root (CI) and
// as a user. Started by the constructor, stopped by the destructor; check running() before use.
class PrivatePipeWire {
 public:
  PrivatePipeWire();
  ~PrivatePipeWire();
  PrivatePipeWire(const PrivatePipeWire&) = delete;
  PrivatePipeWire& operator=(const PrivatePipeWire&) = delete;

  bool running() const;
  // libpulse's address of the pulse server ("unix:/…/pulse/native").
  std::string server() const;
  // The servers' output so far, for failure messages.
  QString log() const;
  // The pulse server dies at once, as a crash would end it, and a new one starts on the same
  // address; true when it answers again.
  bool restart();

  // Loads a capture source (48 kHz mono) named `name` and makes it the default input, as the
  // user's own microphone would be; true when the pulse server did both. The source gives silence
  // (a pipe nobody writes), or with a `frequency` a sine of that frequency, amplitude 0.5 (as
  // PulseAudio's sine source), that a thread of this object writes into its pipe as the source
  // reads it.
  bool addDefaultSource(const QString& name, double frequency = 0);

 private:
  bool startPulse();
  // Runs pactl against the pulse server; true when it succeeded.
  bool pactl(const QStringList& arguments) const;
  QString root() const { return dir_.path(); }

  QProcessEnvironment env_;

  QTemporaryDir dir_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> pipewire_;
  std::unique_ptr<ChildProcess> sessionManager_;
  std::unique_ptr<ChildProcess> pulse_;
  std::jthread tone_;  // stopped and joined first: it writes into a pipe of the pulse server
};

}  // namespace zv::test
