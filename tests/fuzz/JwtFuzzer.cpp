// A session token's payload, read without verification for the e-mail and the expiry.

#include "core/SignIn.h"
#include "tests/fuzz/FuzzSupport.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zv::fuzz::application();
  const QString token = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
  if (const auto email = zv::jwtEmail(token)) ZV_FUZZ_CHECK(!email->isEmpty());
  zv::jwtExpiry(token);
  return 0;
}
