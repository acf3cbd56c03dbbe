#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QObject;

namespace zv {

struct HttpRequest {
  enum class Method { get, post };

  Method method = Method::get;
  QUrl url;
  // Name and value pairs, sent as given. A name or value holding a line break refuses the request.
  std::vector<std::pair<QByteArray, QByteArray>> headers;
  QByteArray body;
  // The whole exchange, from sending to the last byte of the answer.
  int timeoutMs = 60'000;
};

// The outcome of one request. A reply that carried an HTTP status is a response, whatever the
// status (a 401 or a 500 is a response with its body); only a request that got no status at all
// (refused, no connection, dropped, timed out, too large) is a transport error.
struct HttpResult {
  std::optional<int> status;  // present for a response
  QByteArray body;            // the response body; empty for a transport error
  QString error;              // the transport error's description; empty for a response

  bool isResponse() const { return status.has_value(); }
};

// Sends HTTP requests for the application's REST clients. Nothing is cached and no header is
// added on the caller's behalf beyond the transport's own; nothing is retried except by the
// transport itself when a connection drops before the answer.
//
// Redirects are followed to addresses no less safe (never from https to http), also to another
// host. A request with headers or a body of its own (a token) is redirected only within its
// origin (scheme, host and port), so that what it carries never reaches another host; a redirect
// elsewhere is then a transport error.
//
// Main thread only. `done` runs once, later, on the main thread (never inside `send`), unless
// `context` is destroyed first: then the request is abandoned and `done` never runs. Only http and
// https addresses are sent; anything else is a transport error.
class HttpClient {
 public:
  using Done = std::function<void(const HttpResult&)>;

  virtual ~HttpClient() = default;
  virtual void send(const HttpRequest& request, QObject* context, Done done) = 0;
};

}  // namespace zv
