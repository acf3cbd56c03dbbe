// What the microphone gives once the application is gone: the built plug-in, loaded in this
// process, reads its device on the real host clock while the application's ring writer writes a
// tone and then goes away.

#include "engine/AudioBridge.h"
#include "shared/HostClock.h"
#include "tests/support/PlugInHost.h"
#include "tests/support/ScopedRing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace zv::test {
namespace {

bool silent(const std::vector<float>& frames) {
  for (float f : frames) {
    if (f != 0.0f) return false;
  }
  return true;
}

TEST(WriterQuitTest, TheDeviceReadsSilenceOnceTheWriterIsDestroyedNotItsLastSecondAgain) {
  ScopedRing ring;
  ::setenv("ZV_RING_NAME", ring.name().c_str(), 1);
  auto bridge = std::make_unique<AudioBridge>(AudioBridge::Options{.ringName = ring.name(), .hostClock = hostTimeNow, .startWriter = false});
  ASSERT_TRUE(bridge->isMapped());
  std::string error;
  auto host = PlugInHost::load(ZV_DRIVER_LIBRARY, &error);
  ASSERT_TRUE(host) << error;
  ASSERT_EQ(host->start(), kAudioHardwareNoError);
  ASSERT_EQ(host->startIO(), kAudioHardwareNoError);
  ASSERT_EQ(host->zeroTimeStamp().status, kAudioHardwareNoError);  // publishes the clock

  bridge->push(std::vector<float>(48000, 0.5f));
  bridge->writerTick();  // 200 ms of the tone ahead of the device's clock
  // Where the device's clock is now, and a cycle well inside what was written.
  const auto stamp = host->zeroTimeStamp();
  const double now = stamp.sampleTime + double(hostTimeNow() - stamp.hostTime) * 48000.0 / kHostTicksPerSecond;
  const Float64 at = Float64(UInt64(now) + 960);
  std::vector<float> cycle(128);
  ASSERT_EQ(host->read(at, cycle), kAudioHardwareNoError);
  EXPECT_EQ(cycle[0], 0.5f) << "the tone is in the ring";

  bridge.reset();
  // Both the frames still ahead of the clock and the same ring positions a second later, when the
  // device would come round to them again, are silence.
  for (Float64 t : {at, at + 48000, at + 5 * 48000}) {
    std::fill(cycle.begin(), cycle.end(), 1.0f);
    ASSERT_EQ(host->read(t, cycle), kAudioHardwareNoError);
    EXPECT_TRUE(silent(cycle)) << "at sample time " << t;
  }
  host.reset();
  ::unsetenv("ZV_RING_NAME");
}

}  // namespace
}  // namespace zv::test
