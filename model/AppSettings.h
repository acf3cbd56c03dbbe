#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <optional>

namespace zv {

class DefaultsStore;

// The settings that survive a restart. Each value is read once from the defaults store at
// construction; every assignment publishes the new value and then writes it back at once, even
// when it equals the old one. Values are checked only for their kind: a stored value of another
// kind reads as the default.
//
// Main thread only. `defaults` must outlive the settings.
class AppSettings final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString backendURL READ backendURL WRITE setBackendURL NOTIFY backendURLChanged)
  Q_PROPERTY(QString sessionToken READ sessionToken WRITE setSessionToken NOTIFY sessionTokenChanged)
  Q_PROPERTY(QString refreshToken READ refreshToken WRITE setRefreshToken NOTIFY refreshTokenChanged)
  Q_PROPERTY(double sessionExpiresAt READ sessionExpiresAt WRITE setSessionExpiresAt NOTIFY
                 sessionExpiresAtChanged)
  Q_PROPERTY(bool monitorAgentVoice READ monitorAgentVoice WRITE setMonitorAgentVoice NOTIFY
                 monitorAgentVoiceChanged)
  Q_PROPERTY(quint32 pttKeyCode READ pttKeyCode WRITE setPttKeyCode NOTIFY pttKeyCodeChanged)
  Q_PROPERTY(quint64 pttModifiers READ pttModifiers WRITE setPttModifiers NOTIFY pttModifiersChanged)

 public:
  static constexpr char keyBackendURL[] = "zv.backend.url.v1";
  static constexpr char keySessionToken[] = "zv.session.token.v1";
  static constexpr char keyRefreshToken[] = "zv.session.refresh.v1";
  static constexpr char keyExpiresAt[] = "zv.session.exp.v1";
  static constexpr char keyMonitor[] = "zv.monitor.agent.v1";
  static constexpr char keyPttKey[] = "zv.ptt.key.v1";
  static constexpr char keyPttMods[] = "zv.ptt.mods.v1";
  static constexpr char keyMeetingVoice[] = "zv.meeting.voice.v1";

  static constexpr std::uint32_t kDefaultPttKeyCode = 9;           // V
  static constexpr std::uint64_t kDefaultPttModifiers = 0x120000;  // shift | command

  explicit AppSettings(DefaultsStore& defaults, QObject* parent = nullptr);

  QString backendURL() const { return backendURL_; }
  QString sessionToken() const { return sessionToken_; }
  QString refreshToken() const { return refreshToken_; }
  // A session token is stored: the user signed in (the token may still have expired).
  bool signedIn() const { return !sessionToken_.isEmpty(); }
  // Unix time in seconds; 0 when unknown.
  double sessionExpiresAt() const { return sessionExpiresAt_; }
  bool monitorAgentVoice() const { return monitorAgentVoice_; }
  // Platform virtual key code and modifier flags (shift 0x20000, control 0x40000, option 0x80000,
  // command 0x100000); the stored form keeps the platform values.
  std::uint32_t pttKeyCode() const { return pttKeyCode_; }
  std::uint64_t pttModifiers() const { return pttModifiers_; }
  // Absent: the active profile's voice is used.
  std::optional<QString> meetingVoiceID() const { return meetingVoiceID_; }

  void setBackendURL(const QString& v);
  void setSessionToken(const QString& v);
  void setRefreshToken(const QString& v);
  void setSessionExpiresAt(double v);
  void setMonitorAgentVoice(bool v);
  void setPttKeyCode(std::uint32_t v);
  void setPttModifiers(std::uint64_t v);
  // Absent or empty removes the key.
  void setMeetingVoiceID(std::optional<QString> v);

 Q_SIGNALS:
  void backendURLChanged();
  void sessionTokenChanged();
  void refreshTokenChanged();
  void sessionExpiresAtChanged();
  void monitorAgentVoiceChanged();
  void pttKeyCodeChanged();
  void pttModifiersChanged();
  void meetingVoiceIDChanged();
  // After any of the above, for whole-object observers.
  void changed();

 private:
  DefaultsStore& defaults_;

  QString backendURL_;
  QString sessionToken_;
  QString refreshToken_;
  double sessionExpiresAt_ = 0;
  bool monitorAgentVoice_ = false;
  std::uint32_t pttKeyCode_ = kDefaultPttKeyCode;
  std::uint64_t pttModifiers_ = kDefaultPttModifiers;
  std::optional<QString> meetingVoiceID_;
};

}  // namespace zv
