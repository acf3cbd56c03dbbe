#pragma once

#include "platform/http/HttpClient.h"

#include <QNetworkAccessManager>

namespace zv {

// The HTTP client over QNetworkAccessManager. Requests in flight when the client is destroyed are
// abandoned without calling back, so the client must outlive the services that use it.
//
// Answers are held in memory; one larger than kMaxBodyBytes is cut off as a transport error.
class QtHttpClient final : public HttpClient {
 public:
  static constexpr qint64 kMaxBodyBytes = 8 * 1024 * 1024;

  QtHttpClient();
  ~QtHttpClient() override;

  void send(const HttpRequest& request, QObject* context, Done done) override;

 private:
  QNetworkAccessManager manager_;
};

}  // namespace zv
