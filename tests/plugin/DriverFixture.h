#pragma once

#include "platform/audioserver/AudioServerPlugIn.h"
#include "tests/support/PlugInHost.h"
#include "tests/support/ScopedRing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace zv::test {

// A freshly loaded plug-in, and a ring name private to the test (ZV_RING_NAME, unlinked at the
// end) so that the plug-in never sees another test's ring or the user's.
class DriverFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZV_RING_NAME", ring.name().c_str(), 1);
    std::string error;
    host = PlugInHost::load(libraryPath(), &error);
    ASSERT_TRUE(host) << error;
  }
  void TearDown() override {
    host.reset();
    ::unsetenv("ZV_RING_NAME");
  }

  virtual const char* libraryPath() const { return ZV_DRIVER_LIBRARY; }

  // The plug-in started as the audio server starts it.
  void startDriver() { ASSERT_EQ(host->start(), kAudioHardwareNoError); }

  // A valid ring written the way the application writes it, its samples filled with `fill`.
  ring::RingHeader* makeRing(float fill = 0.5f) {
    ring.create(ring::kObjectBytes);
    ring::RingHeader* header = ring.map();
    ring::initialiseHeader(header);
    for (std::size_t i = 0; i < ring::kCapacityFrames; ++i) ring::samples(header)[i] = fill;
    return header;
  }

  ScopedRing ring;
  std::unique_ptr<PlugInHost> host;
};

}  // namespace zv::test
