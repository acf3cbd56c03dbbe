#include "model/ProfilesStore.h"

#include "platform/defaults/DefaultsStore.h"
#include "platform/log/Log.h"

#include <algorithm>

ZV_LOG_CATEGORY(lcProfiles, "Profiles")

namespace zv {

namespace {
const QString k(const char* key) { return QString::fromLatin1(key); }
}  // namespace

ProfilesStore::ProfilesStore(DefaultsStore& defaults, QObject* parent)
    : QObject(parent), defaults_(defaults) {
  load();
}

std::optional<Profile> ProfilesStore::active() const {
  if (!activeID_) return std::nullopt;
  auto it = std::find_if(profiles_.begin(), profiles_.end(),
                         [&](const Profile& p) { return p.id == *activeID_; });
  if (it == profiles_.end()) return std::nullopt;
  return *it;
}

void ProfilesStore::load() {
  std::string error = "not data";
  std::optional<std::vector<Profile>> decoded;
  const auto stored = defaults_.value(k(profilesKey));
  if (stored) {
    if (auto bytes = std::get_if<QByteArray>(&*stored)) decoded = decodeProfiles(*bytes, &error);
  }
  if (decoded) {
    profiles_ = std::move(*decoded);
  } else if (const std::optional<QString> aside = keepUnreadableAside()) {
    // Something is stored that is not a readable list, whatever its form. It stays where it is
    // until the first change replaces it; the copy aside keeps the user's profiles recoverable
    // after that.
    qCWarning(lcProfiles, "stored profile list is unreadable (%s); kept under %s, showing the built-in profiles",
              stored ? error.c_str() : "a value of another kind", qPrintable(*aside));
    profiles_ = defaultProfiles();
  } else {
    profiles_ = defaultProfiles();
    save();
  }

  std::optional<QUuid> active;
  if (auto text = defaults_.string(k(activeKey))) {
    auto id = parseUuid(*text);
    if (id && std::any_of(profiles_.begin(), profiles_.end(), [&](const Profile& p) { return p.id == *id; })) {
      active = id;
    }
  }
  if (!active && !profiles_.empty()) active = profiles_.front().id;
  commit(std::nullopt, active);
}

QString ProfilesStore::unreadableKeyFor(int n) {
  return n <= 1 ? k(unreadableKey) : QStringLiteral("zv.profiles.unreadable.%1.v1").arg(n);
}

std::optional<QString> ProfilesStore::keepUnreadableAside() {
  if (!defaults_.hasStored(k(profilesKey))) return std::nullopt;
  // The same unreadable list is found at every start until the first save replaces it: kept once.
  for (int n = 1;; ++n) {
    const QString key = unreadableKeyFor(n);
    if (!defaults_.hasStored(key)) {
      defaults_.copyStored(k(profilesKey), key);
      return key;
    }
    if (defaults_.sameStored(k(profilesKey), key)) return key;
  }
}

void ProfilesStore::save() { defaults_.setData(k(profilesKey), encodeProfiles(profiles_)); }

void ProfilesStore::commit(std::optional<std::vector<Profile>> list, std::optional<std::optional<QUuid>> active) {
  if (list) profiles_ = std::move(*list);
  if (active) {
    activeID_ = *active;
    // Written only when it differs from what is stored: a start that finds its profile in place
    // leaves the file alone.
    if (!activeID_) {
      defaults_.remove(k(activeKey));
    } else if (const QString text = uuidString(*activeID_); defaults_.string(k(activeKey)) != text) {
      defaults_.setString(k(activeKey), text);
    }
  }
  // Observers are told once both are in place, so none sees a list without its active profile.
  if (list) Q_EMIT profilesChanged();
  if (active) Q_EMIT activeIDChanged();
  Q_EMIT changed();
}

void ProfilesStore::setActive(const QUuid& id) {
  if (std::none_of(profiles_.begin(), profiles_.end(), [&](const Profile& p) { return p.id == id; })) return;
  commit(std::nullopt, std::optional<QUuid>(id));
}

void ProfilesStore::add(Profile profile) {
  const QUuid id = profile.id;
  auto list = profiles_;
  list.push_back(std::move(profile));
  std::optional<std::optional<QUuid>> active;
  if (!activeID_) active = std::optional<QUuid>(id);
  commit(std::move(list), active);
  save();
}

void ProfilesStore::update(Profile profile) {
  auto it = std::find_if(profiles_.begin(), profiles_.end(), [&](const Profile& p) { return p.id == profile.id; });
  if (it == profiles_.end()) return;
  auto list = profiles_;
  list[size_t(it - profiles_.begin())] = std::move(profile);
  commit(std::move(list), std::nullopt);
  save();
}

void ProfilesStore::remove(QUuid id) {
  auto list = profiles_;
  std::erase_if(list, [&](const Profile& p) { return p.id == id; });
  std::optional<std::optional<QUuid>> active;
  if (activeID_ == id) active = list.empty() ? std::nullopt : std::optional<QUuid>(list.front().id);
  if (list.size() != profiles_.size() || active) {
    commit(std::move(list), active);
  }
  save();
}

}  // namespace zv
