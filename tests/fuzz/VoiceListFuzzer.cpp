// The body of a "/api/voice-clone" answer.

#include "model/VoicesStore.h"
#include "tests/fuzz/FuzzSupport.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zv::fuzz::application();
  // The parsed result is dropped. Only a crash or a sanitizer report inside the parser fails this
  // target.
  zv::VoicesStore::parse(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
  return 0;
}
