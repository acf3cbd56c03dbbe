#include "model/AppSettings.h"

#include "model/ProductAddresses.h"
#include "platform/defaults/DefaultsStore.h"

#include <limits>

namespace zv {

namespace {
const QString k(const char* key) { return QString::fromLatin1(key); }
}  // namespace

AppSettings::AppSettings(DefaultsStore& defaults, QObject* parent)
    : QObject(parent), defaults_(defaults) {
  backendURL_ = defaults_.string(k(keyBackendURL)).value_or(QString::fromLatin1(product::kBackendURL));
  sessionToken_ = defaults_.string(k(keySessionToken)).value_or(QString());
  refreshToken_ = defaults_.string(k(keyRefreshToken)).value_or(QString());
  sessionExpiresAt_ = defaults_.number(k(keyExpiresAt)).value_or(0.0);
  monitorAgentVoice_ = defaults_.boolean(k(keyMonitor)).value_or(false);

  // Only values the system itself can store are read; a negative key code or modifier value, or a
  // key code beyond 32 bits, falls back to the default.
  if (auto code = defaults_.integer(k(keyPttKey));
      code && *code >= 0 && *code <= std::numeric_limits<std::uint32_t>::max()) {
    pttKeyCode_ = std::uint32_t(*code);
  }
  if (auto mods = defaults_.integer(k(keyPttMods)); mods && *mods >= 0) {
    pttModifiers_ = std::uint64_t(*mods);
  }

  // A stored voice is read as it is, without a write; anything else stored under the key (an empty
  // text, a value of another kind) means none and is removed at start.
  meetingVoiceID_ = defaults_.string(k(keyMeetingVoice));
  if (meetingVoiceID_ && meetingVoiceID_->isEmpty()) meetingVoiceID_.reset();
  if (!meetingVoiceID_) defaults_.remove(k(keyMeetingVoice));
}

void AppSettings::setBackendURL(const QString& v) {
  backendURL_ = v;
  Q_EMIT backendURLChanged();
  Q_EMIT changed();
  defaults_.setString(k(keyBackendURL), v);
}

void AppSettings::setSessionToken(const QString& v) {
  sessionToken_ = v;
  Q_EMIT sessionTokenChanged();
  Q_EMIT changed();
  defaults_.setString(k(keySessionToken), v);
}

void AppSettings::setRefreshToken(const QString& v) {
  refreshToken_ = v;
  Q_EMIT refreshTokenChanged();
  Q_EMIT changed();
  defaults_.setString(k(keyRefreshToken), v);
}

void AppSettings::setSessionExpiresAt(double v) {
  sessionExpiresAt_ = v;
  Q_EMIT sessionExpiresAtChanged();
  Q_EMIT changed();
  defaults_.setDouble(k(keyExpiresAt), v);
}

void AppSettings::setMonitorAgentVoice(bool v) {
  monitorAgentVoice_ = v;
  Q_EMIT monitorAgentVoiceChanged();
  Q_EMIT changed();
  defaults_.setBool(k(keyMonitor), v);
}

void AppSettings::setPttKeyCode(std::uint32_t v) {
  pttKeyCode_ = v;
  Q_EMIT pttKeyCodeChanged();
  Q_EMIT changed();
  defaults_.setInteger(k(keyPttKey), std::int64_t(v));
}

void AppSettings::setPttModifiers(std::uint64_t v) {
  pttModifiers_ = v;
  Q_EMIT pttModifiersChanged();
  Q_EMIT changed();
  defaults_.setInteger(k(keyPttMods), std::int64_t(v));
}

void AppSettings::setMeetingVoiceID(std::optional<QString> v) {
  if (v && v->isEmpty()) v.reset();
  meetingVoiceID_ = v;
  Q_EMIT meetingVoiceIDChanged();
  Q_EMIT changed();
  if (v) {
    defaults_.setString(k(keyMeetingVoice), *v);
  } else {
    defaults_.remove(k(keyMeetingVoice));
  }
}

}  // namespace zv
