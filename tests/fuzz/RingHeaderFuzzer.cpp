// The ring as the plug-in finds it: an object of any size whose header any process of the user
// may have written, read by the device's clock and read cycles. The plug-in's code is built into
// this program; after each input the harness drops the plug-in's mapping so that the next input
// is adopted afresh.
//
// Input (missing bytes read as zero): the header's 40 bytes; the object's size (4 bytes, little-
// endian, modulo twice the real size); the cycle's length in frames (4 bytes, modulo one period);
// the cycle's sample time (8 bytes); a flag byte: bit 0 takes those 8 bytes as a double's bits
// (negative, not a number, infinite, beyond 64 bits), else as a whole number of frames.

#include "plugin/Driver.h"
#include "shared/RingLayout.h"
#include "tests/fuzz/FuzzCheck.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const std::string& ringName() {
  static const std::string name = [] {
    std::string n = "/zv.fuzz." + std::to_string(::getpid());
    ::setenv(zv::ring::kNameVariable, n.c_str(), 1);
    ::shm_unlink(n.c_str());
    std::atexit([] { ::shm_unlink(ringName().c_str()); });
    return n;
  }();
  return name;
}

// Reads `size` bytes at `offset` little-endian; bytes past the input are zero.
std::uint64_t field(const std::uint8_t* data, std::size_t size, std::size_t offset, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width && offset + i < size; ++i) value |= std::uint64_t(data[offset + i]) << (8 * i);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zv::driver;
  const std::string& name = ringName();
  using zv::ring::kHeaderBytes;
  std::uint8_t header[kHeaderBytes] = {};
  std::memcpy(header, data, std::min(size, kHeaderBytes));
  const std::size_t objectBytes = field(data, size, kHeaderBytes, 4) % (2 * zv::ring::kObjectBytes + 1);
  const auto frames = UInt32(field(data, size, kHeaderBytes + 4, 4) % (kZeroTimeStampPeriod + 1));
  const std::uint64_t timeBits = field(data, size, kHeaderBytes + 8, 8);
  AudioServerPlugInIOCycleInfo cycle{};
  if (field(data, size, kHeaderBytes + 16, 1) & 1) {
    std::memcpy(&cycle.mOutputTime.mSampleTime, &timeBits, sizeof timeBits);
  } else {
    cycle.mOutputTime.mSampleTime = Float64(timeBits);
  }

  const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ZV_FUZZ_CHECK(fd >= 0);
  ZV_FUZZ_CHECK(::ftruncate(fd, off_t(objectBytes)) == 0);
  if (objectBytes > 0) {
    void* view = ::mmap(nullptr, objectBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ZV_FUZZ_CHECK(view != MAP_FAILED);
    std::memcpy(view, header, std::min(objectBytes, kHeaderBytes));
    ::munmap(view, objectBytes);
  }
  ::close(fd);

  Float64 zeroSampleTime;
  UInt64 zeroHostTime;
  UInt64 seed;
  GetZeroTimeStamp(driverRef(), kDeviceObjectID, 0, &zeroSampleTime, &zeroHostTime, &seed);
  // Exactly the cycle's frames: a write past them is a heap overflow the sanitizer reports.
  std::vector<float> buffer(frames);
  DoIOOperation(driverRef(), kDeviceObjectID, kInputStreamObjectID, 0, kAudioServerPlugInIOOperationReadInput,
                frames, &cycle, buffer.data(), nullptr);

  DriverState& s = state();
  if (s.ring) {
    ::munmap(s.ring, s.ringBytes);
    ::close(s.ringFd);
    s.ring = nullptr;
    s.ringSamples = nullptr;
    s.ringBytes = 0;
    s.ringFd = -1;
  }
  return 0;
}
