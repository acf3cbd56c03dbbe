#include "core/SignIn.h"

#include "core/AppState.h"
#include "model/BackendAddresses.h"
#include "core/PlanFetcher.h"
#include "model/VoicesStore.h"
#include "platform/desktop/UrlOpener.h"
#include "platform/log/Log.h"
#include "platform/tasks/Clock.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

ZV_LOG_CATEGORY(lcSignIn, "SignIn")

namespace zv {

namespace {

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The token's second segment (segments split at ".", empty ones dropped) as a JSON object.
std::optional<QJsonObject> jwtPayload(const QString& token) {
  const QStringList segments = token.split(QLatin1Char('.'), Qt::SkipEmptyParts);
  if (segments.size() < 2) return std::nullopt;
  QByteArray b64 = segments[1].toUtf8();
  b64.replace('-', '+').replace('_', '/');
  while (b64.size() % 4 != 0) b64.append('=');
  // Standard base64, strictly: the alphabet, then at most two padding characters at the end. A
  // segment whose length leaves a remainder of 1 needs three and so fails.
  const qsizetype data = b64.size() - (b64.endsWith("==") ? 2 : b64.endsWith('=') ? 1 : 0);
  for (qsizetype i = 0; i < data; ++i) {
    if (!isBase64Char(b64[i])) return std::nullopt;
  }
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromBase64(b64), &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  return doc.object();
}

std::optional<QString> nonEmptyString(const QJsonValue& v) {
  if (!v.isString() || v.toString().isEmpty()) return std::nullopt;
  return v.toString();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One query name or value of the link's own text, percent-decoded; a plus sign stays a plus sign.
// `valid` turns false on a '%' not followed by two hex digits. Bytes that are not UTF-8 give no
// value.
std::optional<QString> percentDecoded(QStringView text, bool& valid) {
  const QByteArray in = text.toUtf8();
  QByteArray out;
  for (qsizetype i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.append(in[i]);
      continue;
    }
    const int hi = i + 2 < in.size() ? hexValue(in[i + 1]) : -1;
    const int lo = hi >= 0 ? hexValue(in[i + 2]) : -1;
    if (lo < 0) {
      valid = false;
      return std::nullopt;
    }
    out.append(char(hi * 16 + lo));
    i += 2;
  }
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString decoded = utf8(out);
  if (utf8.hasError()) return std::nullopt;
  return decoded;
}

struct QueryItem {
  QString name;
  std::optional<QString> value;  // nothing for an item without "="
};

// The query items of the link's text, in order, or nothing when its percent-encoding is broken.
std::optional<std::vector<QueryItem>> queryItems(const QString& text) {
  const qsizetype question = text.indexOf(QLatin1Char('?'));
  if (question < 0) return std::vector<QueryItem>{};
  const qsizetype hash = text.indexOf(QLatin1Char('#'), question);
  const QStringView query = QStringView(text).mid(question + 1, hash < 0 ? -1 : hash - question - 1);
  std::vector<QueryItem> items;
  if (query.isEmpty()) return items;
  bool valid = true;
  for (QStringView part : query.split(QLatin1Char('&'))) {
    const qsizetype eq = part.indexOf(QLatin1Char('='));
    QueryItem item;
    item.name = percentDecoded(eq < 0 ? part : part.left(eq), valid).value_or(QString());
    if (eq >= 0) item.value = percentDecoded(part.mid(eq + 1), valid);
    if (!valid) return std::nullopt;
    items.push_back(std::move(item));
  }
  return items;
}

// The value of the first item called `name`, when it has one.
std::optional<QString> firstValue(const std::vector<QueryItem>& items, QLatin1String name) {
  for (const auto& item : items) {
    if (item.name == name) return item.value;
  }
  return std::nullopt;
}

// Unix seconds written as a decimal (or C hexadecimal) floating-point number, with nothing before
// or after it. Not-a-number and infinities are refused: they are no expiry and can't be stored.
std::optional<double> parseSeconds(const QString& text) {
  const std::string s = text.toStdString();
  if (s.empty()) return std::nullopt;
  const char* p = s.data();
  const char* end = p + s.size();
  const bool negative = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  if (p == end || *p == '+' || *p == '-') return std::nullopt;
  auto format = std::chars_format::general;
  if (end - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    p += 2;
    format = std::chars_format::hex;
  }
  double value = 0;
  const auto [stop, ec] = std::from_chars(p, end, value, format);
  if (ec != std::errc() || stop != end || !std::isfinite(value)) return std::nullopt;
  return negative ? -value : value;
}

// The scheme as written: letters, digits, "+", "-" and "." before the first ":", starting with
// a letter.
std::optional<QString> rawScheme(const QString& text) {
  const qsizetype colon = text.indexOf(QLatin1Char(':'));
  if (colon <= 0 || !text[0].isLetter() || text[0].unicode() > 0x7f) return std::nullopt;
  for (qsizetype i = 0; i < colon; ++i) {
    const char16_t c = text[i].unicode();
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  return text.left(colon);
}

// The host as written (no case change, no decoding), after "scheme://" and any user information,
// before any port; nothing when the link has no authority or an empty host.
std::optional<QString> rawHost(const QString& text, qsizetype schemeLength) {
  const QStringView rest = QStringView(text).mid(schemeLength + 1);
  if (!rest.startsWith(QLatin1String("//"))) return std::nullopt;
  QStringView authority = rest.mid(2);
  for (qsizetype i = 0; i < authority.size(); ++i) {
    if (authority[i] == u'/' || authority[i] == u'?' || authority[i] == u'#') {
      authority = authority.left(i);
      break;
    }
  }
  QStringView host = authority.mid(authority.lastIndexOf(QLatin1Char('@')) + 1);
  const qsizetype colon = host.lastIndexOf(QLatin1Char(':'));
  if (colon >= 0 && colon > host.lastIndexOf(QLatin1Char(']'))) host = host.left(colon);
  if (host.isEmpty()) return std::nullopt;
  return host.toString();
}

}  // namespace

std::optional<QString> jwtEmail(const QString& token) {
  const auto payload = jwtPayload(token);
  if (!payload) return std::nullopt;
  if (auto email = nonEmptyString(payload->value(QLatin1String("email")))) return email;
  const QJsonValue metadata = payload->value(QLatin1String("user_metadata"));
  if (!metadata.isObject()) return std::nullopt;
  return nonEmptyString(metadata.toObject().value(QLatin1String("email")));
}

std::optional<double> jwtExpiry(const QString& token) {
  const auto payload = jwtPayload(token);
  if (!payload) return std::nullopt;
  const QJsonValue exp = payload->value(QLatin1String("exp"));
  if (!exp.isDouble()) return std::nullopt;
  return exp.toDouble();
}

SignIn::SignIn(AppState& state, UrlOpener& opener, const Clock& clock, QObject* parent)
    : QObject(parent), state_(&state), opener_(opener), clock_(clock) {}

void SignIn::setLastError(std::optional<QString> error) {
  lastError_ = std::move(error);
  Q_EMIT lastErrorChanged();
}

void SignIn::setPageError(const QString& error) {
  if (error == pageError_) return;
  pageError_ = error;
  Q_EMIT pageErrorChanged();
}

void SignIn::setLinkExpired(bool expired) {
  if (expired == linkExpired_) return;
  linkExpired_ = expired;
  Q_EMIT linkExpiredChanged();
}

void SignIn::dismissLinkExpired() { setLinkExpired(false); }

bool SignIn::isPending() const {
  if (!pendingSince_) return false;
  const double age = clock_.now() - *pendingSince_;
  return age >= 0 && age < kPendingSeconds;
}

void SignIn::beginSignIn() {
  if (!state_) return;
  const auto url = signInPageURL(state_->settings().backendURL());
  if (!url) {
    setPageError({});
    return;
  }
  // The browser is handed only web pages: another scheme could start any other handler.
  if (url->scheme() != QLatin1String("http") && url->scheme() != QLatin1String("https")) {
    setPageError(QString::fromLatin1(kUnsupportedScheme));
    return;
  }
  setPageError({});
  setLinkExpired(false);
  pendingSince_ = clock_.now();
  opener_.open(*url);
}

void SignIn::handleDeepLink(const QString& urlText) {
  const auto scheme = rawScheme(urlText);
  if (!scheme || *scheme != QLatin1String("zorvane")) return;
  const auto host = rawHost(urlText, scheme->size());
  if (!host || *host != QLatin1String("signed-in")) {
    qCCritical(lcSignIn, "unknown URL host: %s", host ? qUtf8Printable(*host) : "nil");
    return;
  }
  if (!isPending()) {
    qCWarning(lcSignIn, "sign-in link ignored: no sign-in opened by this application is pending");
    setLinkExpired(true);
    Q_EMIT showPopover();
    return;
  }

  const auto items = queryItems(urlText);
  const auto jwt = items ? firstValue(*items, QLatin1String("jwt")) : std::nullopt;
  // A token with a line break could never be sent in a header: refused like a missing one, so
  // the stored session is kept.
  if (!jwt || jwt->isEmpty() || jwt->contains(QLatin1Char('\n')) || jwt->contains(QLatin1Char('\r'))) {
    setLastError(QString::fromLatin1(kMissingToken));
    return;
  }
  const QString refresh = firstValue(*items, QLatin1String("refresh")).value_or(QString());
  const auto exp = firstValue(*items, QLatin1String("exp"));
  std::optional<double> expiry = exp ? parseSeconds(*exp) : std::nullopt;
  if (!expiry) expiry = jwtExpiry(*jwt);

  pendingSince_.reset();
  if (!state_) return;
  AppSettings& settings = state_->settings();
  settings.setSessionToken(*jwt);
  settings.setRefreshToken(refresh);
  settings.setSessionExpiresAt(expiry.value_or(0.0));
  state_->setAccountEmail(jwtEmail(*jwt));
  setLastError(std::nullopt);
  setLinkExpired(false);
  qCInfo(lcSignIn, "signed in via deep-link");
  state_->planFetcher().fetch();
  // The voice menu shows the account's voices as soon as the session starts, also in a popover
  // that is already open.
  state_->voicesStore().refresh();
  Q_EMIT showPopover();
}

}  // namespace zv
