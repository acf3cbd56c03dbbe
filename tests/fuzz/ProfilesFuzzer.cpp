// The stored profile list, decoded directly and loaded by the profile store.

#include "model/Profile.h"
#include "model/ProfilesStore.h"
#include "platform/defaults/DefaultsStore.h"
#include "tests/fuzz/FuzzSupport.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zv::fuzz::application();
  const QByteArray stored(reinterpret_cast<const char*>(data), qsizetype(size));

  std::string error;
  const auto list = zv::decodeProfiles(stored, &error);
  if (list) {
    // What is read is written back on the next change, and must read back the same.
    const auto again = zv::decodeProfiles(zv::encodeProfiles(*list));
    ZV_FUZZ_CHECK(again && *again == *list);
  } else {
    ZV_FUZZ_CHECK(!error.empty());
  }

  zv::MemoryDefaultsStore defaults;
  defaults.setData(QString::fromLatin1(zv::ProfilesStore::profilesKey), stored);
  zv::ProfilesStore store(defaults);
  // An unreadable list survives aside; the active id names a listed profile exactly when any is.
  if (!list) ZV_FUZZ_CHECK(defaults.data(QString::fromLatin1(zv::ProfilesStore::unreadableKey)) == stored);
  const auto& profiles = store.profiles();
  const auto active = store.activeID();
  ZV_FUZZ_CHECK(active.has_value() != profiles.empty());
  if (active) {
    ZV_FUZZ_CHECK(std::any_of(profiles.begin(), profiles.end(), [&](const zv::Profile& p) { return p.id == *active; }));
  }
  return 0;
}
