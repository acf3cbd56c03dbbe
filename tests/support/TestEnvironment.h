#pragma once

#include "model/AppSettings.h"
#include "core/AppState.h"
#include "platform/defaults/DefaultsStore.h"
#include "platform/http/QtHttpClient.h"
#include "platform/tasks/Clock.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/RecordingHttpClient.h"
#include "tests/support/RecordingUrlOpener.h"

namespace zv::test {

// Everything an AppState reaches outside, faked: in-memory defaults whose backend address is a
// loopback server of the test's own, real HTTP through a recorder, a URL
// opener that opens nothing and a manual clock. Build the state after it, so it goes first.
struct TestEnvironment {
  LoopbackHttpServer server;
  MemoryDefaultsStore defaults;
  QtHttpClient network;
  RecordingHttpClient http{network};
  RecordingUrlOpener urlOpener;
  ManualClock clock;

  TestEnvironment() { defaults.setString(AppSettings::keyBackendURL, server.backendURL()); }

  AppEnvironment env(HotKeyBackend* hotKeys = nullptr) {
    return {.defaults = defaults, .http = http, .urlOpener = urlOpener, .clock = clock, .hotKeyBackend = hotKeys};
  }
};

}  // namespace zv::test
