// The body of a "/api/plan" answer.

#include "core/PlanFetcher.h"
#include "tests/fuzz/FuzzSupport.h"

#include <cstddef>
#include <cstdint>

// Every input must either give a plan or explain why not: a failed decode that leaves the error
// empty aborts, and the fuzzer reports a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zv::fuzz::application();
  QString error;
  const auto plan = zv::PlanFetcher::decode(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)), &error);
  ZV_FUZZ_CHECK(plan.has_value() || !error.isEmpty());
  return 0;
}
