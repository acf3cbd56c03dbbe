#pragma once

#include "tests/support/ChildProcess.h"

#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <string>

namespace zv::test {

// A PulseAudio daemon of the test's own: native socket in a temp folder, a null sink as the
// default output and a sine source as the default input, no D-Bus, no autospawn, nothing of the
// user's. Works as root (CI) and as a user. Started by the constructor, stopped by the
// destructor; check running() before use.
class PrivatePulseAudio {
 public:
  struct Options {
    double sourceRate = 48000;
    double sourceFrequency = 440;
  };

  PrivatePulseAudio() : PrivatePulseAudio(Options{}) {}
  explicit PrivatePulseAudio(Options options);
  ~PrivatePulseAudio();
  PrivatePulseAudio(const PrivatePulseAudio&) = delete;
  PrivatePulseAudio& operator=(const PrivatePulseAudio&) = delete;

  bool running() const;
  // libpulse's address of the daemon ("unix:/…/native").
  std::string server() const;
  // The daemon's output so far, for failure messages.
  QString log() const;
  // The daemon dies at once, as a crash would end it.
  void kill();
  // The daemon dies at once and a new one starts on the same address with the same modules; true
  // when it answers again.
  bool restart();
  // Unloads the only output and loads a null sink named `name` as the new default output, as
  // when the output device goes away and another one appears; true when the daemon did both.
  bool replaceOutput(const QString& name) const;
  // The state of the default output as the daemon reports it: "RUNNING" while some stream plays
  // to it, "IDLE" or "SUSPENDED" otherwise; empty when it can't be read.
  QString outputState() const;

  // Loads another sine source (48 kHz mono) named `name` and makes it the default input, as the
  // virtual microphone would be; true when the daemon did both.
  bool addDefaultSource(const QString& name, double frequency) const;

  // Output devices, as headphones plugged in or taken out would add and remove them: a null sink
  // (48 kHz stereo) named `name`; true when the daemon did it.
  bool addSink(const QString& name) const;
  bool setDefaultSink(const QString& name) const;
  // Unloads the module that made the sink (also the initial one, "zv_test_out").
  bool removeSink(const QString& name) const;

  // Plays a sine as another client would (pacat, 48 kHz mono float); the process ends after
  // playing it. With a `sink`, it plays there rather than on the default output (the server
  // still moves it when the default output changes, as it moves every stream).
  std::unique_ptr<ChildProcess> playTone(double frequency, double amplitude, double seconds,
                                         const QString& sink = {}) const;

 private:
  bool startDaemon();
  // Runs pactl against the daemon; true when it succeeded. Its standard output goes to `output`
  // when given.
  bool pactl(const QStringList& arguments, QString* output = nullptr) const;

  QTemporaryDir dir_;
  QString script_;
  std::unique_ptr<ChildProcess> daemon_;
};

}  // namespace zv::test
