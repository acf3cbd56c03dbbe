/*
 * Converts std::chrono readings to seconds as double: system_clock counts from the Unix epoch,
 * steady_clock from an arbitrary origin.
 */
#include "platform/tasks/Clock.h"

#include <chrono>

namespace zv {

double SystemClock::now() const {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double SteadyClock::seconds() const {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace zv
