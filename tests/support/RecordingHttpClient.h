#pragma once

#include "platform/http/HttpClient.h"

#include <vector>

namespace zv::test {

// Passes requests on to a real client and keeps a copy of each as it was asked for. Time-outs
// are scaled by `timeoutScale` on the way, so that a test can see a 5 s time-out expire in
// 100 ms while it still checks that 5 s was asked for.
class RecordingHttpClient final : public HttpClient {
 public:
  explicit RecordingHttpClient(HttpClient& inner, double timeoutScale = 1.0)
      : inner_(inner), timeoutScale_(timeoutScale) {}

  void send(const HttpRequest& request, QObject* context, Done done) override {
    requests_.push_back(request);
    HttpRequest scaled = request;
    scaled.timeoutMs = int(request.timeoutMs * timeoutScale_);
    inner_.send(scaled, context, std::move(done));
  }

  const std::vector<HttpRequest>& requests() const { return requests_; }
  void setTimeoutScale(double scale) { timeoutScale_ = scale; }

 private:
  HttpClient& inner_;
  double timeoutScale_;
  std::vector<HttpRequest> requests_;
};

}  // namespace zv::test
