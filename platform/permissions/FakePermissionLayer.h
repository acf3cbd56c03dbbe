#pragma once

#include "platform/permissions/PermissionLayer.h"

#include <atomic>
#include <functional>
#include <vector>

namespace zv {

// A permission layer whose answers the test sets. Microphone requests are kept until the test
// answers them (from any thread it likes); screen-capture requests are counted and, when
// `grantScreenOnRequest` is set, take effect at once.
class FakePermissionLayer final : public PermissionLayer {
 public:
  std::atomic<int> microphone{notDetermined};
  std::atomic<bool> screen{false};
  bool grantScreenOnRequest = false;
  bool answersCanChange = true;
  int screenRequests = 0;

  int microphoneAuthorization() const override { return microphone; }
  void requestMicrophoneAccess(std::function<void(bool granted)> answer) override {
    pendingAnswers.push_back(std::move(answer));
  }
  bool screenCapturePreflight() const override { return screen; }
  void requestScreenCaptureAccess() override {
    ++screenRequests;
    if (grantScreenOnRequest) screen = true;
  }
  bool canChange() const override { return answersCanChange; }

  std::vector<std::function<void(bool)>> pendingAnswers;
};

}  // namespace zv
