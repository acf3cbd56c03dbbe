#include "engine/AudioBridge.h"

#include "shared/HostClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScopedRing.h"

#include <QTest>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <deque>
#include <functional>
#include <random>
#include <numeric>
#include <vector>

namespace zv {
namespace {

constexpr std::uint64_t kMs = 1'000'000;  // host ticks per millisecond

// A bridge without a writer thread, on a clock the test moves, over a ring private to the test.
class AudioBridgeTest : public ::testing::Test {
 protected:
  test::ScopedRing ring;
  std::uint64_t hostNow = 5'000 * kMs;

  std::unique_ptr<AudioBridge> makeBridge() {
    return std::make_unique<AudioBridge>(
        AudioBridge::Options{.ringName = ring.name(), .hostClock = [this] { return hostNow; }, .startWriter = false});
  }

  static std::vector<float> ramp(size_t n, float start = 1.0f) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
  }
};

// The FIFO against a deque, through appends and pops of every size: wrapping around its end,
// growing while wrapped, appends cut at the limit, and storage released once empty.
TEST(SampleFifoTest, GivesBackWhatWasAppendedInOrderThroughWrapsGrowthAndLimits) {
  std::mt19937 random(7);
  SampleFifo fifo;
  std::deque<float> expected;
  std::uint32_t next = 0;  // sample values count up, exact in a float below 2^24
  std::vector<float> out;
  for (int step = 0; step < 4000; ++step) {
    // Phases that drain under a small limit, then phases that fill up to a large one.
    const bool filling = step % 500 >= 250;
    const std::size_t limit = filling ? SampleFifo::kKeptFrames + 4'096 : 20'000;
    if (random() % 4 < (filling ? 3u : 2u)) {
      std::vector<float> in(random() % (filling ? 12'000 : 6'000));
      for (float& v : in) v = float(next++ % (1u << 24));
      const std::size_t took = fifo.append(in, limit);
      ASSERT_EQ(took, std::min(in.size(), limit - std::min(limit, expected.size())));
      expected.insert(expected.end(), in.begin(), in.begin() + std::ptrdiff_t(took));
    } else {
      const std::size_t n = std::min<std::size_t>(random() % (filling ? 7'000 : 20'000), fifo.size());
      out.assign(n, 0);
      fifo.popInto(out.data(), n);
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(out[i], expected.front()) << "step " << step << ", sample " << i;
        expected.pop_front();
      }
    }
    ASSERT_EQ(fifo.size(), expected.size());
  }
}

TEST_F(AudioBridgeTest, AFreshObjectGetsTheHeaderAndStaysPrivate) {
  auto bridge = makeBridge();
  ASSERT_TRUE(bridge->isMapped());
  EXPECT_EQ(bridge->ringProblem(), "");
  EXPECT_EQ(ring.size(), 192040);
  const ring::RingHeader* h = ring.map();
  EXPECT_EQ(std::memcmp(h->magic, "ZVRING02", 8), 0);
  EXPECT_EQ(h->anchorHostTime, 0u);
  EXPECT_EQ(h->anchorSampleTime, 0u);
  EXPECT_EQ(h->sampleRate, 48000u);
  EXPECT_EQ(h->channels, 1u);
  EXPECT_EQ(h->capacityFrames, 48000u);
  EXPECT_EQ(h->reserved, 0u);
  for (std::uint64_t t = 0; t < 48000; ++t) ASSERT_EQ(ring.sampleAt(t), 0.0f);

  int fd = ::shm_open(ring.name().c_str(), O_RDONLY, 0);
  struct stat st {};
  ::fstat(fd, &st);
  ::close(fd);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Shared-memory names are one namespace for every account of the machine: the default name
// carries the user's id, so that one account's ring never locks out another's, and ZV_RING_NAME
// replaces it whole.
TEST(RingName, CarriesTheUserUnlessTheEnvironmentNamesOne) {
  const char* saved = std::getenv(ring::kNameVariable);
  const std::string before = saved ? saved : "";
  const std::string own = "/zv-" + std::to_string(::geteuid()) + ".ring";
  ::unsetenv(ring::kNameVariable);
  EXPECT_EQ(ring::objectName().c_str(), own);
  ::setenv(ring::kNameVariable, "", 1);
  EXPECT_EQ(ring::objectName().c_str(), own);
  ::setenv(ring::kNameVariable, "/zv.test.chosen", 1);
  EXPECT_STREQ(ring::objectName().c_str(), "/zv.test.chosen");
  EXPECT_EQ(AudioBridge::Options{}.ringName, "/zv.test.chosen");
  if (saved) {
    ::setenv(ring::kNameVariable, before.c_str(), 1);
  } else {
    ::unsetenv(ring::kNameVariable);
  }
}

// A ring the writer can't use leaves it unmapped, and says why in words for the interface.
TEST_F(AudioBridgeTest, ARingThatCantBeUsedIsAProblemInWords) {
  struct Row {
    const char* name;
    std::function<bool()> make;
  };
  const Row rows[] = {
      {"mode 0000, or another account's", [&] { return ring.createUnusable(); }},
      {"too large to map", [&] {
         ring.create(std::size_t(1) << 62);
         return ring.size() == (1LL << 62);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ::shm_unlink(ring.name().c_str());
    ASSERT_TRUE(row.make());
    test::LogCapture log;
    auto bridge = makeBridge();
    EXPECT_FALSE(bridge->isMapped());
    const std::string& problem = bridge->ringProblem();
    EXPECT_EQ(problem.rfind("Nothing reaches the microphone: its shared memory " + ring.name() + " ", 0), 0u) << problem;
    EXPECT_TRUE(problem.ends_with('.')) << problem;
  }
}

TEST_F(AudioBridgeTest, AnExistingHeaderAndItsSamplesSurviveARestart) {
  makeBridge();
  ring.publishAnchor(77, 1234);
  ring::samples(ring.map())[5] = 0.5f;
  const auto restarted = makeBridge();  // alive while we look: a bridge clears the samples when it goes
  EXPECT_EQ(ring.map()->anchorHostTime, 77u);
  EXPECT_EQ(ring.map()->anchorSampleTime, 1234u);
  EXPECT_EQ(ring.sampleAt(5), 0.5f);
}

TEST_F(AudioBridgeTest, AnObjectOfAnotherFormatOrWithWidePermissionsIsMadeOurs) {
  ring.create(192040, 0666);
  ring::initialiseHeader(ring.map());
  ring.map()->capacityFrames = 1000;
  ring.publishAnchor(77, 5);
  makeBridge();
  EXPECT_EQ(ring.map()->capacityFrames, 48000u);
  EXPECT_EQ(ring.map()->anchorHostTime, 0u);  // a header of another format is not reused
  int fd = ::shm_open(ring.name().c_str(), O_RDONLY, 0);
  struct stat st {};
  ::fstat(fd, &st);
  ::close(fd);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AudioBridgeTest, AnObjectOfAnotherAccountIsNotUsed) {
  ring.create(192040);
  int fd = ::shm_open(ring.name().c_str(), O_RDWR, 0);
  const bool given = ::fchown(fd, 65534, 65534) == 0;  // only root can give it away
  ::close(fd);
  if (!given) GTEST_SKIP() << "needs root to make an object of another account";
  test::LogCapture log;
  auto bridge = makeBridge();
  EXPECT_FALSE(bridge->isMapped());
  EXPECT_TRUE(log.contains("belongs to another user"));
}

TEST_F(AudioBridgeTest, ALargerObjectIsNotShrunkAndForeignBytesAreReinitialised) {
  ring.create(300000);
  std::memcpy(ring.map()->magic, "GARBAGE!", 8);
  makeBridge();
  EXPECT_EQ(ring.size(), 300000);
  EXPECT_EQ(std::memcmp(ring.map()->magic, "ZVRING02", 8), 0);
  EXPECT_EQ(ring.map()->capacityFrames, 48000u);
}

TEST_F(AudioBridgeTest, SamplesPlayInOrder200msAheadOfTheFirstAnchor) {
  auto bridge = makeBridge();
  const auto tone = ramp(20000);
  bridge->push(tone);
  bridge->writerTick();
  EXPECT_EQ(bridge->queuedSamples(), 20000u);

  // Device at sample time 47000 right now: the writer fills [47000, 56600), wrapping the ring.
  ring.publishAnchor(hostNow, 47000);
  bridge->writerTick();
  EXPECT_EQ(bridge->queuedSamples(), 20000u - 9600u);
  for (std::uint64_t i = 0; i < 9600; ++i) ASSERT_EQ(ring.sampleAt(47000 + i), tone[i]) << i;

  // Each 10 ms adds 480 frames at the leading edge, continuing the queue without gaps.
  for (int tick = 0; tick < 30; ++tick) {
    hostNow += 10 * kMs;
    bridge->writerTick();
  }
  EXPECT_EQ(bridge->queuedSamples(), 0u);
  for (std::uint64_t i = 0; i < 20000; ++i) ASSERT_EQ(ring.sampleAt(47000 + i), tone[i]) << i;
  // Past the end of the queue the writer writes silence.
  EXPECT_EQ(ring.sampleAt(47000 + 20000), 0.0f);
}

// No device has run on the ring since the machine started: nothing hears what is pushed, and it
// goes by as it would with a device that stopped. A meeting that starts recording later hears
// the agent from where it is now, not what it said before.
TEST_F(AudioBridgeTest, BeforeAnyAnchorTheQueueGoesByUnheardAtTheDevicesPace) {
  auto bridge = makeBridge();
  const auto runUntil = [&](std::uint64_t at) {
    while (hostNow < at) {
      hostNow = std::min(at, hostNow + std::uint64_t(bridge->writerTick()) * kMs);
    }
  };
  const std::uint64_t start = hostNow;
  // Two utterances of 2 s, 5 s apart.
  bridge->push(ramp(96000));
  runUntil(start + 5'000 * kMs);
  bridge->push(ramp(96000, 200'000.0f));
  runUntil(start + 9'000 * kMs);
  EXPECT_EQ(bridge->queuedSamples(), 0u) << "both went by";
  // A third, 1 s before a meeting starts recording: its second half is still to come.
  const auto third = ramp(96000, 400'000.0f);
  bridge->push(third);
  runUntil(start + 10'000 * kMs);
  for (std::uint64_t t = 0; t < 48000; ++t) ASSERT_EQ(ring.sampleAt(t), 0.0f) << "nothing written before a device ran";

  ring.publishAnchor(hostNow, 0);
  bridge->writerTick();
  // The third utterance goes on at the device's present with what is due about now: the sample
  // due at 10.1 s (the last tick before let it go by up to a lead past 9.9 s).
  const std::size_t due = (10'100 - 9'200) * 48;
  EXPECT_EQ(ring.sampleAt(0), third[due]);
  EXPECT_EQ(bridge->queuedSamples(), third.size() - due - AudioBridge::kLeadFrames);
}

TEST_F(AudioBridgeTest, ClearSilencesFromTheLeadingEdgeAndKeepsWhatIsWritten) {
  auto bridge = makeBridge();
  ring.publishAnchor(hostNow, 0);
  bridge->push(ramp(96000));
  bridge->writerTick();
  bridge->clear();
  EXPECT_EQ(bridge->queuedSamples(), 0u);
  hostNow += 10 * kMs;
  bridge->writerTick();
  EXPECT_EQ(ring.sampleAt(9599), 9600.0f);  // already in the ring: still plays
  for (std::uint64_t t = 9600; t < 10080; ++t) ASSERT_EQ(ring.sampleAt(t), 0.0f) << t;
}

// Samples pushed after the queue ran dry continue the audio before them, over the zeros written
// after it, while its end lies at least the margin ahead of the device's present; otherwise they
// play a lead after they were pushed, never where the device may be reading already.
TEST_F(AudioBridgeTest, APushContinuesAudioNotYetHeardAndOtherwisePlaysALeadLater) {
  struct Row {
    const char* name;
    std::uint64_t pushMs;  // just before the writer's tick; the first push ends at 220 ms
    bool continues;
  };
  static_assert(AudioBridge::kRejoinMarginFrames == 20 * 48);
  const Row rows[] = {
      {"its end 120 ms ahead", 100, true},
      {"its end the margin ahead", 200, true},
      {"its end 10 ms ahead, inside the margin", 210, false},
      {"after a second of silence", 1500, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::ScopedRing r;
    const std::uint64_t start = hostNow;
    std::uint64_t ms = 0;
    AudioBridge bridge({.ringName = r.name(), .hostClock = [&] { return start + ms * kMs; }, .startWriter = false});
    // A device running from sample 0 on, its anchors read every 10 ms.
    const auto tick = [&] {
      r.publishAnchor(start + ms * kMs, ms * 48);
      bridge.writerTick();
    };
    tick();
    const auto first = ramp(960);  // written from 200 ms (9600) on, by the ticks at 10 and 20 ms
    bridge.push(first);
    for (ms = 10; ms < row.pushMs; ms += 10) tick();
    const auto second = ramp(480, 5000.0f);
    bridge.push(second);
    for (int i = 0; i < 3; ++i, ms += 10) tick();

    const std::uint64_t at = row.continues ? 9600 + 960 : (row.pushMs - 10) * 48 + AudioBridge::kLeadFrames;
    EXPECT_EQ(r.sampleAt(at - 1), row.continues ? first.back() : 0.0f);
    for (std::uint64_t i = 0; i < second.size(); ++i) ASSERT_EQ(r.sampleAt(at + i), second[i]) << i;
    EXPECT_EQ(r.sampleAt(at + second.size()), 0.0f);
  }
}

TEST_F(AudioBridgeTest, ADeviceRestartOrAWriterStallResynchronisesWithoutSkippingTheQueue) {
  struct Row {
    const char* name;
    bool deviceRestarts;        // the plug-in's clock goes back to 0 after the first tick
    std::uint64_t stallMs;      // how long the writer did not tick
    std::uint64_t present;      // the device's sample time at the second tick
    std::uint64_t firstAnchor = 0;  // the device's sample time at the first tick
  };
  const Row rows[] = {
      {"device restarted at 0", true, 10, 0, 200000},
      // The old clock's position is less than the ring ahead of the new one: it is no clue.
      {"device restarted at 0 soon after it started", true, 500, 0, 16384},
      {"device restarted at 0 before its first period", true, 300, 0, 0},
      {"writer stalled 0.5 s", false, 500, 24000},
      {"writer stalled 1.1 s", false, 1100, 52800},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::ScopedRing r;
    std::uint64_t now = 5'000 * kMs;
    AudioBridge bridge({.ringName = r.name(), .hostClock = [&] { return now; }, .startWriter = false});
    r.publishAnchor(now, row.firstAnchor);
    bridge.writerTick();
    bridge.push(ramp(1000));
    now += row.stallMs * kMs;
    if (row.deviceRestarts) r.publishAnchor(now, 0);
    // A new clock is taken once it was read twice, as a whole pair (when the restart left the
    // sample time at 0, only the host time moved).
    for (int tick = 0; tick < 2 && bridge.queuedSamples() > 0; ++tick) bridge.writerTick();
    // The writer goes on at the device's present: the queue starts right there, none of it at
    // positions the device has read already.
    for (std::uint64_t i = 0; i < 1000; ++i) ASSERT_EQ(r.sampleAt(row.present + i), float(i + 1)) << i;
    EXPECT_EQ(bridge.queuedSamples(), 0u);
  }
}

TEST_F(AudioBridgeTest, AnAnchorReadBetweenItsTwoStoresLosesNothingOfTheQueue) {
  auto bridge = makeBridge();
  ring.publishAnchor(hostNow, 200000);
  bridge->writerTick();
  bridge->push(ramp(1000));

  // The device restarts its clock at 0: the plug-in has stored the new host time, not yet the
  // new sample time, when the writer reads the pair.
  hostNow += 10 * kMs;
  ring::storeRelease(ring.map()->anchorHostTime, hostNow);
  bridge->writerTick();
  EXPECT_EQ(bridge->queuedSamples(), 1000u);

  ring::storeRelease(ring.map()->anchorSampleTime, 0);
  for (int tick = 0; tick < 3 && bridge->queuedSamples() > 0; ++tick) bridge->writerTick();
  EXPECT_EQ(bridge->queuedSamples(), 0u);
  for (std::uint64_t i = 0; i < 1000; ++i) ASSERT_EQ(ring.sampleAt(i), float(i + 1)) << i;
}

TEST_F(AudioBridgeTest, APairReadAcrossTwoAnchorsOfARunningDeviceMovesNothing) {
  auto bridge = makeBridge();
  ring.publishAnchor(hostNow, 0);
  bridge->writerTick();
  bridge->push(ramp(1000));
  // The writer slept through an anchor and reads the next one's host time with the sample time
  // of the one before (the plug-in stores them one after the other).
  const std::uint64_t period = 341'333'333;
  hostNow += 2 * period + 5 * kMs;
  ring.publishAnchor(hostNow - 5 * kMs - period, 16384);
  ring::storeRelease(ring.map()->anchorHostTime, hostNow - 5 * kMs);
  bridge->writerTick();
  ring::storeRelease(ring.map()->anchorSampleTime, 32768);
  for (int tick = 0; tick < 3 && bridge->queuedSamples() > 0; ++tick) bridge->writerTick();
  EXPECT_EQ(bridge->queuedSamples(), 0u);
  // The queue follows the device's present (32768 + 5 ms), not a position a period in the past.
  std::uint64_t start = 32768;
  while (ring.sampleAt(start) != 1.0f && start < 32768 + 9600) ++start;
  EXPECT_EQ(start, 32768u + 240u);
}

// A running device publishes an anchor every 16384 frames (341 ms); one that stopped leaves its
// last anchor in place. The writer slows to 100 ms ticks only while nothing moves, and at that
// pace still writes the queue without a gap.
TEST_F(AudioBridgeTest, TheWriterRestsWhileNoAnchorMovesAndKeepsWritingInOrder) {
  auto bridge = makeBridge();
  bridge->push(ramp(10));
  EXPECT_EQ(bridge->writerTick(), AudioBridge::kRestTickMilliseconds);  // no anchor yet
  bridge->clear();

  ring.publishAnchor(hostNow, 0);
  EXPECT_EQ(bridge->writerTick(), AudioBridge::kTickMilliseconds);
  // Between the device's anchors the writer keeps its pace.
  for (int tick = 0; tick < 33; ++tick) {
    hostNow += 10 * kMs;
    ASSERT_EQ(bridge->writerTick(), AudioBridge::kTickMilliseconds) << tick;
  }
  ring.publishAnchor(hostNow, 15840);
  // The device stops: once its last anchor is over a second old, the writer rests (with nothing
  // queued and a ring of silence behind it, it sleeps until a push).
  int interval = 0;
  std::uint64_t waitedMs = 0;
  while ((interval = bridge->writerTick()) == AudioBridge::kTickMilliseconds) {
    hostNow += 10 * kMs;
    waitedMs += 10;
    ASSERT_LT(waitedMs, 2000u);
  }
  EXPECT_EQ(interval, AudioBridge::kIdleTickMilliseconds);
  EXPECT_NEAR(double(waitedMs), 1000, 10);

  // Resting, the queue still goes out in order, extrapolated from the last anchor, at the rest
  // pace.
  const std::uint64_t present = 15840 + (waitedMs * 48);
  const auto tone = ramp(20000);
  bridge->push(tone);
  for (int tick = 0; tick < 8; ++tick) {
    hostNow += 100 * kMs;
    ASSERT_EQ(bridge->writerTick(), AudioBridge::kRestTickMilliseconds);
  }
  EXPECT_EQ(bridge->queuedSamples(), 0u);
  std::uint64_t start = present;
  while (ring.sampleAt(start) != 1.0f && start < present + 9600) ++start;
  for (std::uint64_t i = 0; i < tone.size(); ++i) ASSERT_EQ(ring.sampleAt(start + i), tone[i]) << i;

  // The device starts again at 0: the next tick sees it and speeds up, the one after (the new
  // clock read twice) writes from its present.
  hostNow += 100 * kMs;
  ring.publishAnchor(hostNow, 0);
  bridge->push(ramp(100));
  EXPECT_EQ(bridge->writerTick(), AudioBridge::kTickMilliseconds);
  EXPECT_EQ(bridge->writerTick(), AudioBridge::kTickMilliseconds);
  for (std::uint64_t i = 0; i < 100; ++i) ASSERT_EQ(ring.sampleAt(i), float(i + 1)) << i;
}

// With nothing queued and a whole ring of silence written, a device that starts reads what the
// writer would write: the writer sleeps until a push or a long rest has passed, then follows the
// device's present again.
TEST_F(AudioBridgeTest, AtRestTheWriterSleepsOverASilentRingAndFollowsADeviceThatStartsLater) {
  auto bridge = makeBridge();
  EXPECT_EQ(bridge->writerTick(), AudioBridge::kIdleTickMilliseconds);  // no anchor, nothing queued
  EXPECT_TRUE(bridge->isIdle());

  ring.publishAnchor(hostNow, 0);
  bridge->push(ramp(20000));
  // The device stops with the tone in the ring; the writer goes on at the pace it asks for.
  std::vector<int> paces;
  int interval = 0;
  std::uint64_t waitedMs = 0;
  while ((interval = bridge->writerTick()) != AudioBridge::kIdleTickMilliseconds) {
    if (paces.empty() || paces.back() != interval) paces.push_back(interval);
    hostNow += std::uint64_t(interval) * kMs;
    waitedMs += std::uint64_t(interval);
    ASSERT_LT(waitedMs, 10'000u);
  }
  EXPECT_EQ(paces, (std::vector<int>{AudioBridge::kTickMilliseconds, AudioBridge::kRestTickMilliseconds}));
  EXPECT_EQ(bridge->queuedSamples(), 0u);
  for (std::uint64_t t = 0; t < 48000; ++t) ASSERT_EQ(ring.sampleAt(t), 0.0f) << t;

  // A minute later, still nothing moves.
  hostNow += 60'000 * kMs;
  EXPECT_EQ(bridge->writerTick(), AudioBridge::kIdleTickMilliseconds);

  // A client starts recording: the device's clock starts again at 0, 2 s before the writer looks
  // again, and has published its anchors since. The first tick after the sleep sees the new
  // clock, and from the next one the writer keeps its lead ahead of the device's present.
  const std::uint64_t period = 341'333'333;  // 16384 frames
  const std::uint64_t started = hostNow + 3'000 * kMs;
  ring.publishAnchor(started + 5 * period, 5 * 16384);
  hostNow = started + 2'000 * kMs;
  EXPECT_EQ(bridge->writerTick(), AudioBridge::kTickMilliseconds);
  EXPECT_FALSE(bridge->isIdle());
  bridge->push(ramp(1000));
  hostNow += 10 * kMs;
  EXPECT_EQ(bridge->writerTick(), AudioBridge::kTickMilliseconds);
  for (int tick = 0; tick < 5; ++tick) {
    hostNow += 10 * kMs;
    ASSERT_EQ(bridge->writerTick(), AudioBridge::kTickMilliseconds);
  }
  // The push plays a lead after the device's present at the tick that took up its clock, as from
  // a writer that never slept; silence before it.
  const std::uint64_t present = 2'010 * 48;
  for (std::uint64_t t = present - 480; t < present + AudioBridge::kLeadFrames; ++t) ASSERT_EQ(ring.sampleAt(t), 0.0f) << t;
  for (std::uint64_t i = 0; i < 1000; ++i) {
    ASSERT_EQ(ring.sampleAt(present + AudioBridge::kLeadFrames + i), float(i + 1)) << i;
  }
}

TEST_F(AudioBridgeTest, TheQueueIsCappedAt300SecondsAndTheOverflowLogged) {
  auto bridge = makeBridge();
  std::vector<float> block(1'000'000, 0.25f);
  for (int i = 0; i < 14; ++i) bridge->push(block);
  bridge->push(std::span(block).first(390'000));
  ASSERT_EQ(bridge->queuedSamples(), 14'390'000u);

  test::LogCapture log;
  bridge->push(std::span(block).first(20'000));
  EXPECT_EQ(bridge->queuedSamples(), 14'400'000u);
  EXPECT_TRUE(log.contains("queue=14400000 dropped=10000", "dev.kelmor.zorvane.AudioBridge")) << log.text().toStdString();

  bridge->push({});
  EXPECT_EQ(bridge->queuedSamples(), 14'400'000u);
}

TEST_F(AudioBridgeTest, WithoutARingPushesStillQueueAndNothingRuns) {
  AudioBridge bridge({.ringName = "", .hostClock = {}, .startWriter = true});
  EXPECT_FALSE(bridge.isMapped());
  bridge.push(ramp(10));
  bridge.writerTick();
  EXPECT_EQ(bridge.queuedSamples(), 10u);
}

TEST_F(AudioBridgeTest, TheWriterThreadDrainsTheQueueOnTheRealClockAndStopsWithTheBridge) {
  AudioBridge bridge({.ringName = ring.name(), .hostClock = {}, .startWriter = true});
  ring.publishAnchor(hostTimeNow(), 0);
  const auto tone = ramp(9600 + 480);
  bridge.push(tone);
  // The queue empties under the lock; the ring is written right after, outside it.
  const auto toneInRing = [&] {
    std::uint64_t start = 0;
    while (start < 48000 && ring.sampleAt(start) != 1.0f) ++start;
    if (start == 48000) return false;
    for (std::uint64_t i = 0; i < tone.size(); ++i) {
      if (ring.sampleAt(start + i) != tone[i]) return false;
    }
    return true;
  };
  EXPECT_TRUE(QTest::qWaitFor(toneInRing, 2000));
  EXPECT_EQ(bridge.queuedSamples(), 0u);
}

TEST_F(AudioBridgeTest, APushWakesAnIdleWriterThreadAtOnce) {
  AudioBridge bridge({.ringName = ring.name(), .hostClock = {}, .startWriter = true});
  ASSERT_TRUE(QTest::qWaitFor([&] { return bridge.isIdle(); }, 2000));  // no anchor, nothing queued

  ring.publishAnchor(hostTimeNow(), 0);
  bridge.push(ramp(480));
  // Well before the idle writer would look again by itself.
  static_assert(AudioBridge::kIdleTickMilliseconds >= 2000);
  EXPECT_TRUE(QTest::qWaitFor([&] { return bridge.queuedSamples() == 0; }, 1000));
  EXPECT_FALSE(bridge.isIdle());
}

}  // namespace
}  // namespace zv
