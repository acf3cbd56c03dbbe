/*
 * Builds and owns the application's services from an AppEnvironment, falling back to its own
 * steady clock, scheduler and permission layer when the environment supplies none. The
 * constructor's order matters: defaults-backed stores, the audio bridge, settings and the
 * scheduler must exist before the conversation manager and the network helpers that take them.
 * Setters store a value, then call publish, which emits that property's signal and then the
 * general changed signal. Changes from profiles, settings, conversation, permissions and voices
 * are forwarded to changed as well, so one connection to changed sees every change.
 */
#include "core/AppState.h"

#include "core/HotkeyDisplay.h"
#include "core/LaunchAtLogin.h"
#include "core/PermissionsMonitor.h"
#include "core/PlanFetcher.h"
#include "core/SignIn.h"
#include "core/TokenRefresher.h"
#include "core/UpdaterService.h"
#include "model/VoicesStore.h"
#include "core/hotkey/HotKey.h"
#include "core/hotkey/PushToTalk.h"
#include "engine/ConversationManager.h"
#include "engine/RealMicPassthrough.h"
#include "engine/SelfTest.h"
#include "platform/defaults/DefaultsStore.h"
#include "platform/login/LoginItemLayer.h"
#include "platform/permissions/PermissionLayer.h"
#include "platform/tasks/Clock.h"
#include "platform/tasks/Scheduler.h"

#include <QMetaEnum>
#include <QStringList>

namespace zv {

namespace {

// Needs E registered with Qt's meta-object system; valueToKey gives the enumerator's own name, so
// MicMode::agent becomes "agent".
template <class E>
QString enumKey(E value) {
  return QString::fromLatin1(QMetaEnum::fromType<E>().valueToKey(int(value)));
}

}  // namespace

QString AppState::rawValue(MicMode mode) { return enumKey(mode); }
QString AppState::rawValue(SubscriptionStatus status) { return enumKey(status); }

QString AppState::hotkey() const { return hotkeyDisplayString(settings_->pttKeyCode(), settings_->pttModifiers()); }

// Tries the three modes in turn against their names; comparison is case-sensitive, and any text
// matching none of them gives nullopt.
std::optional<AppState::MicMode> AppState::micModeFromRawValue(const QString& raw) {
  for (MicMode m : {MicMode::silence, MicMode::agent, MicMode::real}) {
    if (raw == rawValue(m)) return m;
  }
  return std::nullopt;
}

// ownMonotonicClock_ is made only when the environment has no monotonic clock, and monotonicClock_
// binds to whichever exists; this works only if ownMonotonicClock_ is declared before
// monotonicClock_, since members initialize in declaration order.
AppState::AppState(AppEnvironment env, QObject* parent)
    : QObject(parent), defaults_(env.defaults), loginItem_(env.loginItem),
      urlOpener_(env.urlOpener),
      http_(env.http),
      audio_(env.audio),
      clock_(env.clock),
      ownMonotonicClock_(env.monotonicClock ? nullptr : std::make_unique<SteadyClock>()),
      monotonicClock_(env.monotonicClock ? *env.monotonicClock : *ownMonotonicClock_) {
  if (!env.scheduler) ownScheduler_ = std::make_unique<QtScheduler>();
  if (!env.permissions) ownPermissionLayer_ = std::make_unique<LinuxPermissionLayer>();
  // Every service built below gets this one scheduler, whether supplied or owned.
  scheduler_ = env.scheduler ? env.scheduler : ownScheduler_.get();
  Scheduler& scheduler = *scheduler_;

  profiles_ = std::make_unique<ProfilesStore>(defaults_);
  // Reads the installed plug-in's status at once.
  driver_ = std::make_unique<DriverInstaller>(env.privilegedRunner, scheduler, std::move(env.driver));
  // The audio host shares the application's scheduler unless its own options already name one.
  if (!env.audioHost.scheduler) env.audioHost.scheduler = &scheduler;
  audioHost_ = std::make_unique<AudioHostSupervisor>(std::move(env.audioHost));
  // The host serves the copy it loaded: after an install or uninstall, the next one serves what is
  // there now.
  connect(driver_.get(), &DriverInstaller::plugInChanged, audioHost_.get(), &AudioHostSupervisor::plugInChanged);
  audioBridge_ = std::make_unique<AudioBridge>(AudioBridge::Options{.ringName = env.ringName, .hostClock = {}, .startWriter = true});
  settings_ = std::make_unique<AppSettings>(defaults_);
  // Reads both permissions and starts its poll.
  permissions_ = std::make_unique<PermissionsMonitor>(env.permissions ? *env.permissions : *ownPermissionLayer_, scheduler);
  hotKeys_ = std::make_unique<HotKeysController>(env.hotKeyBackend);

  micMode_ = MicMode::silence;
  pushToTalkOnly_ = true;
  // Starts from the login item's actual state; with no login item it is false.
  launchAtLogin_ = loginItem_ && loginItem_->isEnabled();
  autoPickProfile_ = true;
  connect(settings_.get(), &AppSettings::pttKeyCodeChanged, this, &AppState::hotkeyChanged);
  connect(settings_.get(), &AppSettings::pttModifiersChanged, this, &AppState::hotkeyChanged);
  pttHeld_ = false;
  // A missing key counts as not seen; only this flag is read back from the defaults here.
  hasSeenOnboarding_ = defaults_.boolean(QString::fromLatin1(keyOnboardingSeen)).value_or(false);
  subscription_ = SubscriptionStatus::none;
  plan_ = QStringLiteral("Zorvane");
  cycle_ = QStringLiteral("Annual");
  minutesUsed_ = 0;
  minutesQuota_ = 200;

  // userHasFloor reads the live members on each call, so later setPushToTalkOnly and setPttHeld
  // calls take effect without rebinding.
  conversation_ = std::make_unique<ConversationManager>(
      ConversationManager::Dependencies{.audio = env.audio,
                                        .bridge = audioBridge_.get(),
                                        .settings = settings_.get(),
                                        .profiles = profiles_.get(),
                                        .scheduler = &scheduler,
                                        .replyClock = &monotonicClock_,
                                        .clock = env.clock,
                                        .userHasFloor = [this] { return pushToTalkOnly_ && pttHeld_; }});
  realMic_ = std::make_unique<RealMicPassthrough>(env.audio, audioBridge_.get());
  planFetcher_ = std::make_unique<PlanFetcher>(*this, env.http);
  selfTest_ = std::make_unique<SelfTest>(*settings_, *profiles_, env.http, env.audio, env.clock);
  signIn_ = std::make_unique<SignIn>(*this, env.urlOpener, env.clock);
  tokenRefresher_ = std::make_unique<TokenRefresher>(*settings_, env.http, env.clock);
  voicesStore_ = std::make_unique<VoicesStore>(*settings_, env.http);
  // Checks nothing until the launch sequence starts it.
  updater_ = std::make_unique<UpdaterService>(env.http, env.urlOpener, scheduler, env.updateFeed,
                                              QStringLiteral(ZV_VERSION));

  connect(profiles_.get(), &ProfilesStore::activeIDChanged, this,
          [this] { Q_EMIT activeProfileChanged(profiles_->active()); });

  // Each publisher pairs a getter with its change signal, so the conversation and the passthrough
  // follow the mode, profile and push-to-talk state as they change.
  conversation_->bind(makePublisher(this, &AppState::micMode, &AppState::micModeChanged),
                      makePublisher(this, &AppState::activeProfile, &AppState::activeProfileChanged));
  realMic_->bind(makePublisher(this, &AppState::micMode, &AppState::micModeChanged),
                 makePublisher(this, &AppState::pttHeld, &AppState::pttHeldChanged),
                 makePublisher(this, &AppState::pushToTalkOnly, &AppState::pushToTalkOnlyChanged));

  // Change forwarding, in order: profiles, settings, conversation, permissions, voices.
  connect(profiles_.get(), &ProfilesStore::changed, this, &AppState::changed);
  connect(settings_.get(), &AppSettings::changed, this, &AppState::changed);
  connect(conversation_.get(), &ConversationManager::changed, this, &AppState::changed);
  connect(permissions_.get(), &PermissionsMonitor::changed, this, &AppState::changed);
  connect(voicesStore_.get(), &VoicesStore::changed, this, &AppState::changed);
}

AppState::~AppState() = default;

// Joins the audio host's and the bridge's problem texts with newlines, skipping empty ones; an
// empty result means neither reports a problem.
QString AppState::microphoneProblem() const {
  QStringList problems;
  if (!audioHost_->problem().isEmpty()) problems << audioHost_->problem();
  if (!audioBridge_->ringProblem().empty()) problems << QString::fromStdString(audioBridge_->ringProblem());
  return problems.join(QLatin1Char('\n'));
}

void AppState::setPushToTalk(std::unique_ptr<PushToTalk> pushToTalk) { pushToTalk_ = std::move(pushToTalk); }

// The specific signal goes first, then changed; each setter stores its value before calling this,
// so listeners of either signal read the new value.
void AppState::publish(void (AppState::*signal)()) {
  Q_EMIT(this->*signal)();
  Q_EMIT changed();
}

// No setter compares with the old value, so setting the current mode again still emits both
// signals.
void AppState::setMicMode(MicMode mode) {
  micMode_ = mode;
  publish(&AppState::micModeChanged);
}

void AppState::setPushToTalkOnly(bool on) {
  pushToTalkOnly_ = on;
  publish(&AppState::pushToTalkOnlyChanged);
}

// Publishes the requested value at once, then applies it; if there is no login item or the change
// does not take, the state reverts and publishes again. Example: setLaunchAtLogin(true) with no
// login item emits launchAtLoginChanged twice, first true, then false.
void AppState::setLaunchAtLogin(bool on) {
  launchAtLogin_ = on;
  publish(&AppState::launchAtLoginChanged);
  const bool actual = loginItem_ && zv::setLaunchAtLogin(*loginItem_, on);
  if (actual != launchAtLogin_) {
    launchAtLogin_ = actual;
    publish(&AppState::launchAtLoginChanged);
  }
}

void AppState::setAutoPickProfile(bool on) {
  autoPickProfile_ = on;
  publish(&AppState::autoPickProfileChanged);
}

void AppState::setPttHeld(bool held) {
  pttHeld_ = held;
  publish(&AppState::pttHeldChanged);
}

// Also written to the defaults, after the signals, so the constructor reads it back on the next
// start.
void AppState::setHasSeenOnboarding(bool seen) {
  hasSeenOnboarding_ = seen;
  publish(&AppState::hasSeenOnboardingChanged);
  defaults_.setBool(QString::fromLatin1(keyOnboardingSeen), seen);
}

void AppState::setAccountEmail(std::optional<QString> email) {
  accountEmail_ = std::move(email);
  publish(&AppState::accountEmailChanged);
}

void AppState::setPlan(const QString& plan) {
  plan_ = plan;
  publish(&AppState::planChanged);
}

void AppState::setMinutesQuota(int quota) {
  minutesQuota_ = quota;
  publish(&AppState::minutesQuotaChanged);
}

void AppState::setCycle(const QString& cycle) {
  cycle_ = cycle;
  publish(&AppState::cycleChanged);
}

void AppState::setSubscription(SubscriptionStatus status) {
  subscription_ = status;
  publish(&AppState::subscriptionChanged);
}

void AppState::setMinutesUsed(int minutes) {
  minutesUsed_ = minutes;
  publish(&AppState::minutesUsedChanged);
}

void AppState::setRenewsOn(std::optional<QDateTime> date) {
  renewsOn_ = std::move(date);
  publish(&AppState::renewsOnChanged);
}

}  // namespace zv
