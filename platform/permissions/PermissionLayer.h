#pragma once

#include <functional>

namespace zv {

// What the operating system says about the application's microphone and screen-recording access.
//
// The microphone status is the platform's raw authorisation value: 0 not determined, 1
// restricted, 2 denied, 3 authorised; callers treat any other value as not determined.
// Screen-capture access is a yes/no preflight that never prompts.
//
// Status queries and requests are made on the main thread; the microphone request's answer may
// arrive on any thread, once.
class PermissionLayer {
 public:
  enum : int { notDetermined = 0, restricted = 1, denied = 2, authorized = 3 };

  virtual ~PermissionLayer() = default;
  virtual int microphoneAuthorization() const = 0;
  // Asks for microphone access (the system may prompt); `answer` gets whether it was granted.
  virtual void requestMicrophoneAccess(std::function<void(bool granted)> answer) = 0;
  // Whether this process may capture the system's output now.
  virtual bool screenCapturePreflight() const = 0;
  // Prompts, or points the user to where access is given; the outcome shows in the preflight.
  virtual void requestScreenCaptureAccess() = 0;
  // Whether either answer can change while the application runs (the user grants or revokes
  // access outside it). False means the answers are fixed: nothing needs to look again.
  virtual bool canChange() const = 0;
};

// Linux asks no per-application consent: a desktop user's processes may open the microphone and
// the output's monitor, so both read as granted and the requests have nothing to ask.
class LinuxPermissionLayer final : public PermissionLayer {
 public:
  int microphoneAuthorization() const override { return authorized; }
  void requestMicrophoneAccess(std::function<void(bool granted)> answer) override { answer(true); }
  bool screenCapturePreflight() const override { return true; }
  void requestScreenCaptureAccess() override {}
  bool canChange() const override { return false; }
};

}  // namespace zv
