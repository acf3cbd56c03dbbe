#pragma once

#include "model/AppSettings.h"
#include "core/AudioHostSupervisor.h"
#include "core/DriverInstaller.h"
#include "model/MicMode.h"
#include "model/Profile.h"
#include "model/ProfilesStore.h"
#include "engine/AudioBridge.h"

#include <QDateTime>
#include <QObject>
#include <QUrl>

#include <memory>
#include <optional>

namespace zv {

class Clock;
class MonotonicClock;
class HttpClient;
class PlanFetcher;
class SignIn;
class TokenRefresher;
class UrlOpener;
class VoicesStore;
class HotKeyBackend;
class HotKeysController;
class PushToTalk;
class AudioSystem;
class ConversationManager;
class DefaultsStore;
class RealMicPassthrough;
class SelfTest;
class PermissionLayer;
class PermissionsMonitor;
class PrivilegedRunner;
class LoginItemLayer;
class Scheduler;
class UpdaterService;

// What the process hands the state and its services: everything that reaches outside, so that a
// test can build the whole state against fakes. Referenced objects must outlive the state.
struct AppEnvironment {
  DefaultsStore& defaults;
  HttpClient& http;
  UrlOpener& urlOpener;
  const Clock& clock;  // wall clock
  // Elapsed time (the voice-sample clock); null gives the system's steady clock.
  const MonotonicClock* monotonicClock = nullptr;
  // The shared-memory ring's name; empty gives a ring writer without a ring (tests that don't
  // look at the ring).
  std::string ringName = {};
  // The desktop's global hot keys; null gives none (every registration is refused).
  HotKeyBackend* hotKeyBackend = nullptr;
  // The desktop's audio; null gives services without audio (their streams fail to start).
  AudioSystem* audio = nullptr;
  // Delays and polls; null gives the event loop's timers.
  Scheduler* scheduler = nullptr;
  // Microphone and screen-recording access; null gives Linux's (both granted).
  PermissionLayer* permissions = nullptr;
  // Runs the installer's administrator scripts; null makes every install and uninstall fail.
  PrivilegedRunner* privilegedRunner = nullptr;
  // Where the plug-in is installed and where its resource copy is found.
  DriverInstaller::Options driver = {};
  // The audio host's supervisor; the default (no program) starts nothing. Its scheduler, when
  // null, is the state's.
  AudioHostSupervisor::Options audioHost = {};
  // The login item; null gives none (launch at login reads off and can't be turned on).
  LoginItemLayer* loginItem = nullptr;
  // The update feed; empty checks nothing.
  QUrl updateFeed = {};
};

// The one process-wide state object. It constructs every service in a fixed order, owns them for
// its lifetime (destroyed in reverse order), publishes the user-facing state, and wires the
// services to that state.
//
// Published fields notify at every assignment, also when the value does not change, so that
// bindings to them (the mode, the push-to-talk flags) see every assignment. `changed()` fires
// after any published field of the state or of the profiles, the settings and the conversation
// changes.
//
// Main thread only.
class AppState final : public QObject {
  Q_OBJECT
  Q_PROPERTY(zv::MicMode micMode READ micMode WRITE setMicMode NOTIFY micModeChanged)
  Q_PROPERTY(bool pushToTalkOnly READ pushToTalkOnly WRITE setPushToTalkOnly NOTIFY pushToTalkOnlyChanged)
  Q_PROPERTY(bool launchAtLogin READ launchAtLogin WRITE setLaunchAtLogin NOTIFY launchAtLoginChanged)
  Q_PROPERTY(bool autoPickProfile READ autoPickProfile WRITE setAutoPickProfile NOTIFY autoPickProfileChanged)
  Q_PROPERTY(QString hotkey READ hotkey NOTIFY hotkeyChanged)
  Q_PROPERTY(bool pttHeld READ pttHeld WRITE setPttHeld NOTIFY pttHeldChanged)
  Q_PROPERTY(bool hasSeenOnboarding READ hasSeenOnboarding WRITE setHasSeenOnboarding NOTIFY
                 hasSeenOnboardingChanged)
  Q_PROPERTY(QString plan READ plan NOTIFY planChanged)
  Q_PROPERTY(QString cycle READ cycle NOTIFY cycleChanged)
  Q_PROPERTY(int minutesUsed READ minutesUsed NOTIFY minutesUsedChanged)
  Q_PROPERTY(int minutesQuota READ minutesQuota NOTIFY minutesQuotaChanged)

 public:
  using MicMode = zv::MicMode;
  enum class SubscriptionStatus { trial, active, paused, expired, none };
  Q_ENUM(SubscriptionStatus)

  static QString rawValue(MicMode mode);
  // Exact, case-sensitive; any other text is no mode.
  static std::optional<MicMode> micModeFromRawValue(const QString& raw);
  static QString rawValue(SubscriptionStatus status);

  static constexpr char keyOnboardingSeen[] = "zv.onboarding.seen.v1";

  explicit AppState(AppEnvironment env, QObject* parent = nullptr);
  ~AppState() override;

  // Owned services, constant for the state's lifetime.
  ProfilesStore& profiles() const { return *profiles_; }
  DriverInstaller& driver() const { return *driver_; }
  // Starts nothing until the launch sequence starts it; told of every install and uninstall.
  AudioHostSupervisor& audioHost() const { return *audioHost_; }
  AudioBridge& audioBridge() const { return *audioBridge_; }
  // Why the installed microphone gets nothing, one sentence a line: the audio host's problem, then
  // the ring writer's; empty when neither has one. It changes with the host's problemChanged()
  // (the ring's is settled when the state is made).
  QString microphoneProblem() const;
  AppSettings& settings() const { return *settings_; }
  PermissionsMonitor& permissions() const { return *permissions_; }
  ConversationManager& conversation() const { return *conversation_; }
  RealMicPassthrough& realMic() const { return *realMic_; }
  PlanFetcher& planFetcher() const { return *planFetcher_; }
  SelfTest& selfTest() const { return *selfTest_; }
  SignIn& signIn() const { return *signIn_; }
  TokenRefresher& tokenRefresher() const { return *tokenRefresher_; }
  VoicesStore& voicesStore() const { return *voicesStore_; }
  UpdaterService& updater() const { return *updater_; }
  // What the environment handed in (or the stand-ins for what it left null), for the views'
  // controllers: the browser, the wall clock and the delays; and for objects that views make for
  // themselves (a voice-sample recorder): HTTP, the audio layer and the elapsed-time clock.
  UrlOpener& urlOpener() const { return urlOpener_; }
  const Clock& clock() const { return clock_; }
  Scheduler& scheduler() const { return *scheduler_; }
  HttpClient& http() const { return http_; }
  AudioSystem* audio() const { return audio_; }
  const MonotonicClock& monotonicClock() const { return monotonicClock_; }

  // The registrations of global hot keys, over the environment's backend.
  HotKeysController& hotKeys() const { return *hotKeys_; }

  // Absent until the launch sequence creates it; set once.
  PushToTalk* pushToTalk() const { return pushToTalk_.get(); }
  void setPushToTalk(std::unique_ptr<PushToTalk> pushToTalk);

  // The active profile, as the conversation follows it.
  std::optional<Profile> activeProfile() const { return profiles_->active(); }

  MicMode micMode() const { return micMode_; }
  bool pushToTalkOnly() const { return pushToTalkOnly_; }
  bool launchAtLogin() const { return launchAtLogin_; }
  bool autoPickProfile() const { return autoPickProfile_; }
  // The stored push-to-talk combination as this keyboard names it; follows the settings.
  QString hotkey() const;
  bool pttHeld() const { return pttHeld_; }
  bool hasSeenOnboarding() const { return hasSeenOnboarding_; }
  std::optional<QString> accountEmail() const { return accountEmail_; }
  SubscriptionStatus subscription() const { return subscription_; }
  QString plan() const { return plan_; }
  QString cycle() const { return cycle_; }
  std::optional<QDateTime> renewsOn() const { return renewsOn_; }
  int minutesUsed() const { return minutesUsed_; }
  int minutesQuota() const { return minutesQuota_; }

  void setMicMode(MicMode mode);
  void setPushToTalkOnly(bool on);
  // Makes the login item match `on`; when the system refuses, the field shows the real state
  // afterwards (notified again).
  void setLaunchAtLogin(bool on);
  void setAutoPickProfile(bool on);
  void setPttHeld(bool held);
  // Writes the defaults key at every assignment, also of the same value.
  void setHasSeenOnboarding(bool seen);
  void setAccountEmail(std::optional<QString> email);
  void setPlan(const QString& plan);
  void setMinutesQuota(int quota);
  // No service assigns these after start; the account's views show whatever they hold.
  void setCycle(const QString& cycle);
  void setSubscription(SubscriptionStatus status);
  void setMinutesUsed(int minutes);
  void setRenewsOn(std::optional<QDateTime> date);

 Q_SIGNALS:
  void micModeChanged();
  void pushToTalkOnlyChanged();
  void launchAtLoginChanged();
  void autoPickProfileChanged();
  void hotkeyChanged();
  void pttHeldChanged();
  void hasSeenOnboardingChanged();
  void accountEmailChanged();
  void planChanged();
  void minutesQuotaChanged();
  void cycleChanged();
  void subscriptionChanged();
  void minutesUsedChanged();
  void renewsOnChanged();
  // At every assignment of the active profile's id (not when only the list changes).
  void activeProfileChanged(const std::optional<zv::Profile>& profile);
  // After any published change of the state or of a forwarded service.
  void changed();

 private:
  // Emits `signal` and then changed().
  void publish(void (AppState::*signal)());

  DefaultsStore& defaults_;
  LoginItemLayer* const loginItem_;
  UrlOpener& urlOpener_;
  HttpClient& http_;
  AudioSystem* const audio_;
  const Clock& clock_;
  std::unique_ptr<MonotonicClock> ownMonotonicClock_;
  const MonotonicClock& monotonicClock_;
  // Stand-ins for what the environment left null; before the services that use them.
  std::unique_ptr<Scheduler> ownScheduler_;
  std::unique_ptr<PermissionLayer> ownPermissionLayer_;
  Scheduler* scheduler_ = nullptr;  // the environment's or ownScheduler_

  // Services, in construction order.
  std::unique_ptr<ProfilesStore> profiles_;
  std::unique_ptr<DriverInstaller> driver_;
  std::unique_ptr<AudioHostSupervisor> audioHost_;
  std::unique_ptr<AudioBridge> audioBridge_;
  std::unique_ptr<AppSettings> settings_;
  std::unique_ptr<PermissionsMonitor> permissions_;
  std::unique_ptr<ConversationManager> conversation_;
  std::unique_ptr<RealMicPassthrough> realMic_;
  std::unique_ptr<PlanFetcher> planFetcher_;
  std::unique_ptr<SelfTest> selfTest_;
  std::unique_ptr<SignIn> signIn_;
  std::unique_ptr<TokenRefresher> tokenRefresher_;
  std::unique_ptr<VoicesStore> voicesStore_;
  std::unique_ptr<UpdaterService> updater_;
  std::unique_ptr<HotKeysController> hotKeys_;
  // Last: its hot key goes before the controller, the settings and the ring writer it uses.
  std::unique_ptr<PushToTalk> pushToTalk_;

  MicMode micMode_ = MicMode::silence;
  bool pushToTalkOnly_ = true;
  bool launchAtLogin_ = false;
  bool autoPickProfile_ = true;
  bool pttHeld_ = false;
  bool hasSeenOnboarding_ = false;
  std::optional<QString> accountEmail_;
  SubscriptionStatus subscription_ = SubscriptionStatus::none;
  QString plan_;
  QString cycle_;
  std::optional<QDateTime> renewsOn_;
  int minutesUsed_ = 0;
  int minutesQuota_ = 200;
};

}  // namespace zv
