#pragma once

#include <QString>
#include <QUrl>

#include <optional>

namespace zv {

// Every HTTP address of the backend is derived from the one configured WebSocket address
// (AppSettings.backendURL) at the moment of each request, so a changed setting takes effect at the
// next request. The setting is taken exactly as stored: no trimming, no case change.

inline constexpr char kPlanPath[] = "/api/plan";
inline constexpr char kRefreshPath[] = "/api/auth/refresh";
inline constexpr char kVoiceClonePath[] = "/api/voice-clone";

// A leading "ws://" becomes "http://", then a leading "wss://" becomes "https://" (exact and
// case-sensitive, each at most once); any other text passes unchanged.
QString httpBase(const QString& backendURL);

// The HTTP base with every ":4000" replaced by ":3000": the web site beside a development backend.
QString webBase(const QString& backendURL);

// The HTTP base followed directly by `path` (no slash handling), or nothing when that is not a
// valid URL.
std::optional<QUrl> endpointURL(const QString& backendURL, const char* path);

// The web sign-in page: the web base with the path "/login" and the query
// "desktop=1&redirect=/dashboard", or nothing when the web base is not an absolute URL.
std::optional<QUrl> signInPageURL(const QString& backendURL);

}  // namespace zv
