#pragma once

// The shared-memory ring between the application (writer) and the audio-server plug-in (reader):
// the only channel between the two programs. Plain C++, no Qt, used by both.
//
// Byte layout (little-endian, no padding):
//
//   offset  size  field             written by
//   0       8     magic "ZVRING02"  application, last, when the object does not carry it yet
//   8       8     anchorHostTime    plug-in at every zero time stamp (0 = none published yet)
//   16      8     anchorSampleTime  plug-in, device sample time at anchorHostTime
//   24      4     sampleRate        application: 48000
//   28      4     channels          application: 1
//   32      4     capacityFrames    application: 48000 samples behind the header
//   36      4     reserved          application: 0
//   40      4*N   samples           mono 48 kHz float; the sample for device sample time t sits
//                                   at index t mod capacityFrames
//
// There is no read or write index and no lock: the writer stays 200 ms ahead of the device's
// clock, extrapolated from the anchors, and the reader copies the positions of its IO cycle and
// clears them behind it (so that a writer that died leaves no audio that plays again a lap later).
// The anchors are stored with release and loaded with acquire; the magic is written last with a
// release store, so a reader that sees it also sees a complete header.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace zv::ring {

inline constexpr char kMagic[8] = {'Z', 'V', 'R', 'I', 'N', 'G', '0', '2'};
inline constexpr std::uint32_t kSampleRate = 48000;
inline constexpr std::uint32_t kChannels = 1;
inline constexpr std::uint32_t kCapacityFrames = 48000;
// The default name is "/zv-<uid>.ring": shared-memory names are one namespace for every account
// of the machine, and a name shared by all would let the first account's object lock out the rest.
inline constexpr char kDefaultNamePrefix[] = "/zv-";
inline constexpr char kDefaultNameSuffix[] = ".ring";
// Overrides the object's name in both programs (tests, side-by-side runs).
inline constexpr const char* kNameVariable = "ZV_RING_NAME";

struct RingHeader {
  char magic[8];
  std::uint64_t anchorHostTime;
  std::uint64_t anchorSampleTime;
  std::uint32_t sampleRate;
  std::uint32_t channels;
  std::uint32_t capacityFrames;
  std::uint32_t reserved;
};

static_assert(offsetof(RingHeader, magic) == 0);
static_assert(offsetof(RingHeader, anchorHostTime) == 8);
static_assert(offsetof(RingHeader, anchorSampleTime) == 16);
static_assert(offsetof(RingHeader, sampleRate) == 24);
static_assert(offsetof(RingHeader, channels) == 28);
static_assert(offsetof(RingHeader, capacityFrames) == 32);
static_assert(offsetof(RingHeader, reserved) == 36);
static_assert(sizeof(RingHeader) == 40);
static_assert(sizeof(float) == 4);

inline constexpr std::size_t kHeaderBytes = sizeof(RingHeader);
inline constexpr std::size_t kObjectBytes = kHeaderBytes + kCapacityFrames * sizeof(float);
static_assert(kObjectBytes == 192040);

// The samples start right after the header.
inline float* samples(RingHeader* header) {
  return reinterpret_cast<float*>(reinterpret_cast<unsigned char*>(header) + kHeaderBytes);
}
inline const float* samples(const RingHeader* header) {
  return reinterpret_cast<const float*>(reinterpret_cast<const unsigned char*>(header) + kHeaderBytes);
}

// A ring object's name, held in place: making one allocates nothing, so the plug-in makes it on its
// IO thread. A name from ZV_RING_NAME points into the environment: use it before that changes.
class ObjectName {
 public:
  const char* c_str() const { return fromEnvironment_ ? fromEnvironment_ : own_; }

 private:
  friend ObjectName objectName();
  const char* fromEnvironment_ = nullptr;
  // The prefix, a uid of at most 10 digits, the suffix and the terminator.
  char own_[sizeof kDefaultNamePrefix + 10 + sizeof kDefaultNameSuffix] = {};
};

// The object's name in both programs: ZV_RING_NAME when set and non-empty, else "/zv-<uid>.ring"
// with the effective user id of the process (the account that owns the object).
inline ObjectName objectName() {
  ObjectName name;
  const char* set = std::getenv(kNameVariable);
  if (set && *set) {
    name.fromEnvironment_ = set;
    return name;
  }
  static_assert(sizeof(uid_t) <= 4, "a uid has at most 10 decimal digits");
  char digits[10];
  int count = 0;
  for (auto uid = std::uint32_t(::geteuid()); count == 0 || uid != 0; uid /= 10) digits[count++] = char('0' + uid % 10);
  char* out = name.own_;
  for (const char* c = kDefaultNamePrefix; *c; ++c) *out++ = *c;
  while (count > 0) *out++ = digits[--count];
  for (const char* c = kDefaultNameSuffix; *c; ++c) *out++ = *c;
  *out = '\0';
  return name;
}

// Atomic access to header fields that the two processes share. The fields are naturally aligned
// in the mapping, which std::atomic_ref requires.
// (std::atomic_ref of a const type is not standard C++20; loading does not write.)
inline std::uint64_t loadAcquire(const std::uint64_t& field) {
  return std::atomic_ref<std::uint64_t>(const_cast<std::uint64_t&>(field)).load(std::memory_order_acquire);
}
inline void storeRelease(std::uint64_t& field, std::uint64_t value) {
  std::atomic_ref<std::uint64_t>(field).store(value, std::memory_order_release);
}

// Whether the header carries the magic (acquire: what was written before it is visible).
inline bool hasMagic(const RingHeader* header) {
  std::uint64_t word = loadAcquire(*reinterpret_cast<const std::uint64_t*>(header->magic));
  return std::memcmp(&word, kMagic, sizeof word) == 0;
}

// Writes a fresh header: anchors 0, format fields, and the magic last with a release store.
inline void initialiseHeader(RingHeader* header) {
  storeRelease(header->anchorHostTime, 0);
  storeRelease(header->anchorSampleTime, 0);
  header->sampleRate = kSampleRate;
  header->channels = kChannels;
  header->capacityFrames = kCapacityFrames;
  header->reserved = 0;
  std::uint64_t word;
  std::memcpy(&word, kMagic, sizeof word);
  std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(header->magic))
      .store(word, std::memory_order_release);
}

}  // namespace zv::ring
