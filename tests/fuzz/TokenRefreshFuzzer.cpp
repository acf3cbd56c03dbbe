// The answer to a token refresh: its HTTP status and body, for a session that is due.
// The input's last byte picks the status (most often a success, so that the body is read); the
// rest is the body.

#include "model/AppSettings.h"
#include "core/TokenRefresher.h"
#include "platform/defaults/DefaultsStore.h"
#include "platform/tasks/Clock.h"
#include "tests/fuzz/FuzzSupport.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

class IdleTimer final : public zv::CheckTimer {
 public:
  void start(int, std::function<void()>) override {}
};

constexpr std::array kStatuses{200, 201, 200, 201, 204, 400, 401, 500};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zv::fuzz::application();
  FuzzedDataProvider input(data, size);
  const int status = kStatuses[input.ConsumeIntegral<std::uint8_t>() % kStatuses.size()];
  const std::string body = input.ConsumeRemainingBytesAsString();

  zv::ManualClock clock;
  zv::MemoryDefaultsStore defaults;
  zv::AppSettings settings(defaults);
  settings.setSessionToken(QStringLiteral("old-session"));
  settings.setRefreshToken(QStringLiteral("old-refresh"));
  settings.setSessionExpiresAt(clock.now() + 10);
  zv::fuzz::CapturingHttpClient http;
  zv::TokenRefresher refresher(settings, http, clock, std::make_unique<IdleTimer>());

  refresher.tick();
  zv::fuzz::drainTasks();
  ZV_FUZZ_CHECK(http.pending);
  http.pending(zv::HttpResult{status, QByteArray::fromStdString(body), {}});

  // Whatever the answer, the session stays one that can be sent: a token, never emptied, with no
  // line break for the Authorization header.
  const QString token = settings.sessionToken();
  ZV_FUZZ_CHECK(!token.isEmpty() && !token.contains(QLatin1Char('\n')) && !token.contains(QLatin1Char('\r')));
  ZV_FUZZ_CHECK(!settings.refreshToken().isEmpty());
  ZV_FUZZ_CHECK(!refresher.inFlight());
  return 0;
}
