/*
 * Tests ProfilesStore over in-memory and JSON-file defaults stores. The constructor loads the list
 * from the profiles key and checks the active key against it. A stored list it can't read is set
 * aside under unreadable keys, and add, update, remove and setActive write the list back and keep
 * the active id valid. Each test builds a store over a DefaultsStore, acts on it, then checks both
 * the store's own view and what landed in the defaults.
 */
#include "model/ProfilesStore.h"

#include "platform/defaults/DefaultsStore.h"
#include "platform/defaults/JsonFileDefaultsStore.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zv {
namespace {

// Each call gives the profile a new random id, so two profiles made here never share an id, even
// with the same name.
Profile named(const char* name) {
  Profile p;
  p.id = QUuid::createUuid();
  p.name = name;
  return p;
}

QString activeKeyValue(const DefaultsStore& d) {
  // Yields "<absent>" when the key is missing or holds no string, so a comparison with a
  // uuidString fails visibly instead of matching an empty value.
  return d.string(ProfilesStore::activeKey).value_or("<absent>");
}

TEST(ProfilesStore, FirstLaunchStoresTheBuiltInsAndActivatesTheFirst) {
  // A fresh MemoryDefaultsStore has no profiles key, which the store takes as a first launch.
  MemoryDefaultsStore d;
  ProfilesStore store(d);
  ASSERT_EQ(store.profiles().size(), 3u);
  EXPECT_EQ(store.active()->name, "Engineering Standup");
  // The built-ins are written, not only held in memory: the active key holds the first one's id in
  // uuidString form, and the saved data decodes to exactly the store's list.
  EXPECT_EQ(activeKeyValue(d), uuidString(store.profiles()[0].id));
  EXPECT_EQ(decodeProfiles(*d.data(ProfilesStore::profilesKey)), store.profiles());
}

TEST(ProfilesStore, AStoredEmptyListStaysEmpty) {
  // An empty list stored as data, next to an active id that names no profile.
  MemoryDefaultsStore d({{ProfilesStore::profilesKey, QByteArray("[]")},
                         {ProfilesStore::activeKey, QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E")}});
  ProfilesStore store(d);
  EXPECT_TRUE(store.profiles().empty());
  EXPECT_FALSE(store.activeID());
  // The dangling active key is deleted from the defaults, not just ignored.
  EXPECT_FALSE(d.contains(ProfilesStore::activeKey));
  // A second start still sees an empty list: a stored empty list is not taken as a first launch
  // and refilled with the built-ins.
  ProfilesStore again(d);
  EXPECT_TRUE(again.profiles().empty());
}

TEST(ProfilesStore, TheStoredActiveIdIsKeptOnlyWhenItNamesAStoredProfile) {
  const Profile a = named("a"), b = named("b");
  struct Row {
    const char* name;
    QString stored;
    QUuid expected;
  };
  // The lower-case id still selects b, so ids are matched as UUID values, not as text. An id of no
  // profile, or text that is no UUID, falls back to the first profile, a.
  const Row rows[] = {
      {"lower-case id of b", uuidString(b.id).toLower(), b.id},
      {"id of no profile", uuidString(QUuid::createUuid()), a.id},
      {"not a UUID", "hello", a.id},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MemoryDefaultsStore d({{ProfilesStore::profilesKey, encodeProfiles({a, b})},
                           {ProfilesStore::activeKey, row.stored}});
    ProfilesStore store(d);
    EXPECT_EQ(store.activeID(), row.expected);
    // The active key is rewritten in uuidString form each time, so the lower-case id of b comes
    // back as uuidString(b.id).
    EXPECT_EQ(activeKeyValue(d), uuidString(row.expected));
  }
}

TEST(ProfilesStore, AnUnreadableListIsKeptAsideAndSurvivesTheNextSave) {
  // A user's one-profile list in a shape the store does not accept.
  const QByteArray users =
      R"([{"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","name":"Mine","tone":"","systemPrompt":"","knowledgeFiles":[],"rules":["Defer"]}])";
  MemoryDefaultsStore d({{ProfilesStore::profilesKey, users}});
  ProfilesStore store(d);

  // The built-ins take its place in memory, and the first of them is active.
  ASSERT_EQ(store.profiles().size(), 3u);
  EXPECT_EQ(store.profiles()[0].name, "Engineering Standup");
  EXPECT_EQ(store.activeID(), store.profiles()[0].id);
  EXPECT_EQ(d.data(ProfilesStore::profilesKey), users);  // loading does not rewrite it

  // After this save, the profiles key holds the new list and unreadableKey holds the user's
  // original bytes unchanged.
  store.add(named("new"));
  EXPECT_NE(d.data(ProfilesStore::profilesKey), users);
  EXPECT_EQ(d.data(ProfilesStore::unreadableKey), users);
}

TEST(ProfilesStore, AStoredValueThatIsNotDataIsKeptAsideToo) {
  // A list stored as a string instead of data counts as unreadable too and is copied aside in its
  // string form.
  MemoryDefaultsStore d({{ProfilesStore::profilesKey, QStringLiteral("[]")}});
  ProfilesStore store(d);
  EXPECT_EQ(store.profiles().size(), 3u);
  EXPECT_EQ(d.string(ProfilesStore::unreadableKey), QStringLiteral("[]"));
}

// The defaults file as a user's machine holds it: whatever form the stored list has there, a
// list that can't be read is kept aside as found before the first save, and is still there after
// the next start.
TEST(ProfilesStore, AnyUnreadableListInTheDefaultsFileIsKeptAsideAcrossARestart) {
  // Wraps raw bytes the way the JSON file holds a data value: an object whose "data" member is
  // Base64.
  const auto asData = [](const char* list) {
    return nlohmann::json{{"data", QByteArray(list).toBase64().toStdString()}};
  };
  // A one-profile list whose only knowledge file carries the given bookmark text, so the two
  // bookmark rows differ only in that text.
  const auto withBookmark = [](const char* bookmark) {
    return QByteArray(R"([{"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","name":"Mine","tone":"","systemPrompt":"",)"
                      R"("knowledgeFiles":[{"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","name":"k","bookmark":")") +
           bookmark + R"("}],"rules":[]}])";
  };
  struct Row {
    const char* name;
    nlohmann::json stored;
  };
  // Rows cover a value of the wrong JSON kind (array, null, string), data whose Base64 doesn't
  // decode, and data that decodes to a list with a bad id or bookmark.
  const Row rows[] = {
      {"an array", nlohmann::json::parse(R"([{"name": "Mine"}])")},
      {"null", nullptr},
      {"data in bad Base64", {{"data", "@@@"}}},
      {"a string", "[]"},
      {"an id with a trailing line break",
       asData(R"([{"id":"0F8FAD5B-D9CB-469F-A165-70867728950E
","name":"Mine","tone":"","systemPrompt":"","knowledgeFiles":[],"rules":[]}])")},
      {"an unpadded bookmark", asData(withBookmark("AQI"))},
      {"a bookmark cut short", asData(withBookmark("A"))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    QTemporaryDir dir;
    const QString path = dir.filePath("defaults.json");
    {
      QFile f(path);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      // The file holds only the profiles key, dumped as raw JSON so each row's value reaches the
      // store exactly as given.
      f.write(QByteArray::fromStdString(nlohmann::json{{ProfilesStore::profilesKey, row.stored}}.dump()));
    }
    {
      JsonFileDefaultsStore defaults(path);
      ProfilesStore store(defaults);
      ASSERT_EQ(store.profiles().size(), 3u);
      EXPECT_EQ(store.profiles()[0].name, "Engineering Standup");
      // The save happens inside this scope, and the store and its file handle are gone before the
      // restart below.
      store.add(named("new"));
    }
    JsonFileDefaultsStore defaults(path);
    ProfilesStore restarted(defaults);
    // 4 is the three built-ins plus "new": the restart reads the saved list and does not fall back
    // to the built-ins again.
    EXPECT_EQ(restarted.profiles().size(), 4u);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const auto file = nlohmann::json::parse(f.readAll().toStdString());
    // The copy set aside equals the row's JSON value in kind and content, e.g. null stays null and
    // the array stays an array.
    EXPECT_EQ(file.value(ProfilesStore::unreadableKey, nlohmann::json("<absent>")), row.stored);
  }
}

// A second unreadable list, found after the first was replaced, is kept beside the first copy,
// not over it; the same unreadable list found again at the next start is not copied twice.
TEST(ProfilesStore, EveryUnreadableListIsKeptUnderAKeyOfItsOwn) {
  const auto asData = [](const char* bytes) { return nlohmann::json{{"data", QByteArray(bytes).toBase64().toStdString()}}; };
  struct Row {
    const char* name;
    nlohmann::json first, second;
  };
  // Each row gives two different unreadable values, in either form: data that fails to decode or a
  // JSON value of another kind.
  const Row rows[] = {
      {"data that does not decode", asData(R"([{"name": "First"}])"), asData(R"([{"name": "Second"}])")},
      {"values of another kind", nlohmann::json::parse(R"([{"name": "First"}])"), nullptr},
      {"one of each", asData("[1]"), nlohmann::json::parse(R"({"name": "Second"})")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    QTemporaryDir dir;
    const QString path = dir.filePath("defaults.json");
    const auto file = [&] {
      QFile f(path);
      EXPECT_TRUE(f.open(QIODevice::ReadOnly));
      return nlohmann::json::parse(f.readAll().toStdString());
    };
    const auto storeList = [&](const nlohmann::json& list) {
      // Replaces only the profiles key and keeps every other key already in the file, including
      // copies set aside earlier.
      nlohmann::json root = QFile::exists(path) ? file() : nlohmann::json::object();
      root[ProfilesStore::profilesKey] = list;
      QFile f(path);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
      f.write(QByteArray::fromStdString(root.dump()));
    };
    // One application run: load, then optionally save once.
    const auto start = [&](bool change) {
      JsonFileDefaultsStore defaults(path);
      ProfilesStore store(defaults);
      if (change) store.add(named("new"));
    };

    // Trace: the first run sets row.first aside and saves. The second run finds row.second and
    // only loads, and the third finds it again and saves. row.second must end at
    // unreadableKeyFor(2) once, with nothing at 3.
    storeList(row.first);
    start(true);
    storeList(row.second);  // unreadable again, say written by another version
    start(false);
    start(true);

    const auto root = file();
    EXPECT_EQ(root.value(ProfilesStore::unreadableKey, nlohmann::json("<absent>")), row.first);
    EXPECT_EQ(root.value(ProfilesStore::unreadableKeyFor(2).toStdString(), nlohmann::json("<absent>")), row.second);
    EXPECT_FALSE(root.contains(ProfilesStore::unreadableKeyFor(3).toStdString())) << root.dump();
  }

  // The same with values the store can read, but not as a list.
  MemoryDefaultsStore d({{ProfilesStore::profilesKey, QStringLiteral("first")}});
  // Each temporary ProfilesStore(d) stands for one start over the same memory defaults, as start()
  // does with the file.
  ProfilesStore(d).add(named("a"));
  d.setString(ProfilesStore::profilesKey, QStringLiteral("second"));
  // Constructs and destroys a store without changing anything: a start that only loads.
  ProfilesStore{d};
  ProfilesStore(d).add(named("b"));
  EXPECT_EQ(d.string(ProfilesStore::unreadableKey), QStringLiteral("first"));
  EXPECT_EQ(d.string(ProfilesStore::unreadableKeyFor(2)), QStringLiteral("second"));
  EXPECT_FALSE(d.contains(ProfilesStore::unreadableKeyFor(3)));
}

TEST(ProfilesStore, AddUpdateAndSetActive) {
  // Starts from a stored empty list, so there are no built-ins.
  MemoryDefaultsStore d({{ProfilesStore::profilesKey, QByteArray("[]")}});
  ProfilesStore store(d);
  QSignalSpy active(&store, &ProfilesStore::activeIDChanged);

  const Profile a = named("a"), b = named("b");
  // Adding to an empty store makes that profile active and emits activeIDChanged once. Adding b
  // afterwards leaves a active and emits nothing.
  store.add(a);
  EXPECT_EQ(store.activeID(), a.id);
  store.add(b);
  EXPECT_EQ(store.activeID(), a.id);
  EXPECT_EQ(active.size(), 1);

  // An id that names no profile is ignored: the active id stays and no signal is sent.
  store.setActive(QUuid::createUuid());
  EXPECT_EQ(store.activeID(), a.id);
  EXPECT_EQ(active.size(), 1);
  store.setActive(a.id);  // the same id again still notifies
  EXPECT_EQ(active.size(), 2);

  Profile edited = a;
  edited.name = "edited";
  // update replaces the profile with the same id in place, keeping its position, and saves: a
  // fresh store over d reads the same list.
  store.update(edited);
  EXPECT_EQ(store.profiles()[0].name, "edited");
  EXPECT_EQ(store.profiles()[1].id, b.id);
  EXPECT_EQ(ProfilesStore(d).profiles(), store.profiles());

  const QByteArray before = *d.data(ProfilesStore::profilesKey);
  // A profile whose id is not in the list changes nothing; the stored bytes stay identical.
  store.update(named("unknown"));
  EXPECT_EQ(*d.data(ProfilesStore::profilesKey), before);
}

TEST(ProfilesStore, DeleteMovesTheActiveProfileAndEmptiesForGood) {
  MemoryDefaultsStore d({{ProfilesStore::profilesKey, QByteArray("[]")}});
  ProfilesStore store(d);
  const Profile a = named("a"), b = named("b");
  store.add(a);
  store.add(b);

  // Removing the key first shows that the next remove writes the list even when it removed
  // nothing.
  d.remove(ProfilesStore::profilesKey);
  store.remove(QUuid::createUuid());  // nothing removed, still written
  EXPECT_TRUE(d.contains(ProfilesStore::profilesKey));
  EXPECT_EQ(store.profiles().size(), 2u);

  store.remove(store.profiles().front().id);  // the id of an element that the call erases
  // a was active and is gone, so the active id moves to b, the only profile left, and the stored
  // key follows.
  EXPECT_EQ(store.activeID(), b.id);
  EXPECT_EQ(activeKeyValue(d), uuidString(b.id));

  // Removing the last profile clears the active id and deletes its key. The profiles key keeps
  // "[]", so the next start stays empty instead of restoring the built-ins.
  store.remove(b.id);
  EXPECT_TRUE(store.profiles().empty());
  EXPECT_FALSE(store.activeID());
  EXPECT_FALSE(d.contains(ProfilesStore::activeKey));
  EXPECT_EQ(d.data(ProfilesStore::profilesKey), QByteArray("[]"));
  EXPECT_TRUE(ProfilesStore(d).profiles().empty());
}

TEST(ProfilesStore, ObserversNeverSeeAListWithoutItsActiveProfile) {
  MemoryDefaultsStore d({{ProfilesStore::profilesKey, QByteArray("[]")}});
  ProfilesStore store(d);
  int inconsistent = 0;
  // At every changed signal, an empty list must go with no active profile and a non-empty one with
  // an active profile; each mismatch is counted.
  QObject::connect(&store, &ProfilesStore::changed, [&] {
    if (store.profiles().empty() != !store.active().has_value()) ++inconsistent;
  });
  store.add(named("a"));
  store.add(named("b"));
  store.remove(store.profiles().front().id);
  store.remove(store.profiles().front().id);
  EXPECT_EQ(inconsistent, 0);
}

}  // namespace
}  // namespace zv
