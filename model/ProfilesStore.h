#pragma once

#include "model/Profile.h"

#include <QObject>

namespace zv {

class DefaultsStore;

// The user's ordered list of profiles and the active one, persisted in the defaults store:
// the list as JSON data under "zv.profiles.v1", the active id as its canonical string under
// "zv.profiles.active.v1" (absent when no profile is active).
//
// Invariant kept by every operation: `activeID` is absent exactly when the list is empty, and
// otherwise names a profile in the list.
//
// Anything stored under "zv.profiles.v1" that is not a decodable list (data that does not decode,
// a string, a number, or a value the defaults store can't read at all) is shown as the built-in
// profiles, and is first copied as found under "zv.profiles.unreadable.v1", so the user's data
// survives the next save. An earlier copy is never replaced: another unreadable list goes under
// "zv.profiles.unreadable.<n>.v1" (n = 2, 3, …), and a list already kept is not copied again.
//
// Main thread only. `defaults` must outlive the store.
class ProfilesStore final : public QObject {
  Q_OBJECT

 public:
  static constexpr char profilesKey[] = "zv.profiles.v1";
  static constexpr char activeKey[] = "zv.profiles.active.v1";
  static constexpr char unreadableKey[] = "zv.profiles.unreadable.v1";
  // Where the n-th distinct unreadable list is kept: unreadableKey for the first.
  static QString unreadableKeyFor(int n);

  explicit ProfilesStore(DefaultsStore& defaults, QObject* parent = nullptr);

  const std::vector<Profile>& profiles() const { return profiles_; }
  std::optional<QUuid> activeID() const { return activeID_; }
  // The first profile whose id is `activeID`, if any.
  std::optional<Profile> active() const;

  // Arguments are taken by value: a caller may pass an element of profiles(), which the call
  // replaces.

  // Makes an existing profile active; an unknown id changes and writes nothing.
  void setActive(const QUuid& id);
  // Appends without checking the id; becomes active when none is. Saves.
  void add(Profile profile);
  // Replaces the first profile with the same id in place and saves; an unknown id does nothing.
  void update(Profile profile);
  // Removes every profile with this id, moves the active id to the first remaining profile when
  // it was removed, and saves, even when nothing was removed.
  void remove(QUuid id);

 Q_SIGNALS:
  void profilesChanged();
  // At every assignment of the active id, also of the same value.
  void activeIDChanged();
  // After either of the above.
  void changed();

 private:
  void load();
  // Copies the stored list aside under a key of its own; nothing when nothing is stored.
  std::optional<QString> keepUnreadableAside();
  void save();
  // Assigns a new list and/or active id (persisting the id), then notifies.
  void commit(std::optional<std::vector<Profile>> list, std::optional<std::optional<QUuid>> active);

  DefaultsStore& defaults_;
  std::vector<Profile> profiles_;
  std::optional<QUuid> activeID_;
};

}  // namespace zv
