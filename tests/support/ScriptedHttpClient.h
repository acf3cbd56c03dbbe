#pragma once

#include "platform/http/HttpClient.h"

#include <QString>
#include <QTimer>

#include <deque>
#include <optional>
#include <vector>

namespace zv::test {

// Answers each request with the next scripted result (a transport error when none is left) on a
// later turn of the event loop, as the network would. Nothing leaves the process, and no thread
// of Qt's network stack is started. Main thread.
class ScriptedHttpClient final : public HttpClient {
 public:
  std::vector<HttpRequest> requests;  // every request, as it was asked for
  std::deque<HttpResult> answers;     // the results still to give, first first

  void send(const HttpRequest& request, QObject* context, Done done) override {
    requests.push_back(request);
    HttpResult result{std::nullopt, {}, QStringLiteral("Connection refused")};
    if (!answers.empty()) {
      result = answers.front();
      answers.pop_front();
    }
    QTimer::singleShot(0, context, [done = std::move(done), result] { done(result); });
  }
};

}  // namespace zv::test
