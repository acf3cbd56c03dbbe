// A URL event's text handed to the sign-in service of a whole application state.

#include "model/AppSettings.h"
#include "core/AppState.h"
#include "core/SignIn.h"
#include "platform/defaults/DefaultsStore.h"
#include "platform/desktop/UrlOpener.h"
#include "platform/tasks/Clock.h"
#include "tests/fuzz/FuzzSupport.h"

#include <cstddef>
#include <cstdint>

namespace {

class NoUrlOpener final : public zv::UrlOpener {
 public:
  bool open(const QUrl&) override { return true; }
};

// Everything the state reaches outside, faked; built once, as the application builds it once.
struct Environment {
  zv::MemoryDefaultsStore defaults;
  zv::fuzz::CapturingHttpClient http;
  NoUrlOpener urlOpener;
  zv::ManualClock clock;
  zv::AppState state{{.defaults = defaults, .http = http, .urlOpener = urlOpener, .clock = clock}};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zv::fuzz::application();
  static auto* env = new Environment;
  // Every link is taken as the answer to a sign-in opened here, so the whole decoding runs.
  env->state.signIn().beginSignIn();
  env->state.signIn().handleDeepLink(QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size)));
  // Whatever was accepted goes into an Authorization header later.
  const QString token = env->state.settings().sessionToken();
  ZV_FUZZ_CHECK(!token.contains(QLatin1Char('\n')) && !token.contains(QLatin1Char('\r')));
  env->http.pending = nullptr;
  zv::fuzz::drainTasks();
  return 0;
}
