/*
 * Holds the profile list and the active profile's id, and persists both in the defaults store
 * under `profilesKey` and `activeKey`. Construction loads them. Each change builds a new list,
 * installs it with setProfiles(), which emits profilesChanged and changed, and then writes the
 * whole list back with save(). assignActiveID() stores the id and emits activeIDChanged and
 * changed. load(), setActive() and remove() choose only an id that is in the list, or none.
 */
#include "core/ProfilesStore.h"

#include "platform/defaults/DefaultsStore.h"
#include "platform/log/Log.h"

#include <algorithm>

ZV_LOG_CATEGORY(lcProfiles, "Profiles")

namespace zv {

namespace {
// Converts the Latin-1 key constants to the QString keys the defaults store takes.
const QString k(const char* key) { return QString::fromLatin1(key); }
}  // namespace

ProfilesStore::ProfilesStore(DefaultsStore& defaults, QObject* parent)
    : QObject(parent), defaults_(defaults) {
  load();
}

// Returns a copy of the active profile. It returns nothing when there is no active id or the id
// matches no profile.
std::optional<Profile> ProfilesStore::active() const {
  if (!activeID_) return std::nullopt;
  auto it = std::find_if(profiles_.begin(), profiles_.end(),
                         [&](const Profile& p) { return p.id == *activeID_; });
  if (it == profiles_.end()) return std::nullopt;
  return *it;
}

void ProfilesStore::load() {
  const auto stored = defaults_.value(k(profilesKey));
  // When nothing is stored, the built-in profiles are written at once.
  if (!stored) {
    profiles_ = defaultProfiles();
    save();
  } else {
    // This text stays as the reason when the stored value is not a byte array, since
    // decodeProfiles() is then never called.
    std::string error = "not data";
    std::optional<std::vector<Profile>> decoded;
    if (auto bytes = std::get_if<QByteArray>(&*stored)) decoded = decodeProfiles(*bytes, &error);
    if (decoded) {
      profiles_ = std::move(*decoded);
    } else {
      // The stored list stays where it is until the first change replaces it; keep a copy aside
      // so that the user's profiles can still be recovered after that.
      defaults_.setValue(k(unreadableKey), *stored);
      qCWarning(lcProfiles, "stored profile list is unreadable (%s); kept under %s, showing the built-in profiles",
                error.c_str(), unreadableKey);
      profiles_ = defaultProfiles();
    }
  }

  // A stored id is used only if it parses and names a listed profile. Otherwise the first profile
  // becomes active, or none when the list is empty.
  std::optional<QUuid> active;
  if (auto text = defaults_.string(k(activeKey))) {
    auto id = parseUuid(*text);
    if (id && std::any_of(profiles_.begin(), profiles_.end(), [&](const Profile& p) { return p.id == *id; })) {
      active = id;
    }
  }
  if (!active && !profiles_.empty()) active = profiles_.front().id;
  // Writing the id back replaces or removes a stale stored id.
  assignActiveID(active);
}

void ProfilesStore::save() { defaults_.setData(k(profilesKey), encodeProfiles(profiles_)); }

void ProfilesStore::setProfiles(std::vector<Profile> profiles) {
  profiles_ = std::move(profiles);
  Q_EMIT profilesChanged();
  Q_EMIT changed();
}

void ProfilesStore::assignActiveID(std::optional<QUuid> id) {
  activeID_ = id;
  if (activeID_) {
    defaults_.setString(k(activeKey), uuidString(*activeID_));
  } else {
    defaults_.remove(k(activeKey));
  }
  Q_EMIT activeIDChanged();
  Q_EMIT changed();
}

void ProfilesStore::setActive(const QUuid& id) {
  if (std::none_of(profiles_.begin(), profiles_.end(), [&](const Profile& p) { return p.id == id; })) return;
  assignActiveID(id);
}

void ProfilesStore::add(Profile profile) {
  const QUuid id = profile.id;
  // The change is made on a copy, so `profiles_` changes only inside setProfiles(), where the
  // signals fire.
  auto list = profiles_;
  list.push_back(std::move(profile));
  setProfiles(std::move(list));
  // Only when no profile is active does the new one become active, as with the first profile added
  // to an empty store.
  if (!activeID_) assignActiveID(id);
  save();
}

void ProfilesStore::update(Profile profile) {
  auto it = std::find_if(profiles_.begin(), profiles_.end(), [&](const Profile& p) { return p.id == profile.id; });
  if (it == profiles_.end()) return;
  auto list = profiles_;
  // The iterator's offset into `profiles_` is the same position in the copy.
  list[size_t(it - profiles_.begin())] = std::move(profile);
  setProfiles(std::move(list));
  save();
}

void ProfilesStore::remove(QUuid id) {
  auto list = profiles_;
  std::erase_if(list, [&](const Profile& p) { return p.id == id; });
  const bool removed = list.size() != profiles_.size();
  if (removed) setProfiles(std::move(list));
  // This runs even when nothing was removed. If the active profile went, the first remaining one
  // takes over, or none when the list is empty.
  if (activeID_ == id) {
    assignActiveID(profiles_.empty() ? std::nullopt : std::optional<QUuid>(profiles_.front().id));
  }
  // Saves even when the id matched no profile.
  save();
}

}  // namespace zv
