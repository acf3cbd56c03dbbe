/*
 * Checks the JSON form of the stored profile list. encodeProfiles writes keys in field order and
 * leaves unset optionals out. decodeProfiles accepts nulls and unknown keys but refuses the whole
 * list when any element is malformed, and decoding an encoded list gives an equal one. Equality,
 * the three built-in profiles and the rules' raw strings are pinned too. full() gives one profile
 * with every optional set, and the round-trip and equality tests start from it.
 */
#include "model/Profile.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace zv {
namespace {

// One knowledge file carries a bookmark holding a zero byte and 0xff, and the other has none. Both
// bookmark paths and binary base64 are covered.
Profile full() {
  Profile p;
  p.id = QUuid::fromString(QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"));
  p.name = "Weekly sync";
  p.tone = "Calm · brief";
  p.systemPrompt = "You are <Name>. \"Quote\" / slash";
  p.knowledgeFiles = {{QUuid::createUuid(), "notes.pdf", QByteArray("\0\1\2\xff", 4)},
                      {QUuid::createUuid(), "plan.md", std::nullopt}};
  p.rules = {Profile::Rule::endCall, Profile::Rule::takeNotes};
  p.voiceClipPath = "/tmp/clip.wav";
  p.autoMatch = Profile::AutoMatch{"Meet", "^Standup.*$"};
  p.voiceID = "voice-1";
  return p;
}

// Finds each key as "key": in the text and sorts by position. A key that is not found gets
// position -1 and sorts first.
QStringList keysInOrder(const QByteArray& json, int index = 0) {
  // QJsonObject sorts keys; read the order from the text instead.
  QStringList keys;
  const QJsonObject object = QJsonDocument::fromJson(json).array().at(index).toObject();
  QList<QPair<qsizetype, QString>> found;
  for (const QString& k : object.keys()) found.append({json.indexOf("\"" + k.toUtf8() + "\":"), k});
  std::sort(found.begin(), found.end());
  for (const auto& f : found) keys << f.second;
  return keys;
}

// Besides key order, the text must hold the id in upper case and rules by their raw strings. The
// bookmark bytes 00 01 02 FF must appear as padded base64 AAEC/w==, and there must be no line
// break.
TEST(Profile, AFullProfileRoundTripsWithKeysInFieldOrder) {
  const Profile p = full();
  const QByteArray json = encodeProfiles({p});
  EXPECT_EQ(keysInOrder(json), QStringList({"id", "name", "tone", "systemPrompt", "knowledgeFiles", "rules",
                                            "voiceClipPath", "autoMatch", "voiceID"}));
  EXPECT_TRUE(json.contains("\"0F8FAD5B-D9CB-469F-A165-70867728950E\""));
  EXPECT_TRUE(json.contains("\"rules\":[\"end call\",\"take notes\"]"));
  EXPECT_TRUE(json.contains("\"bookmark\":\"AAEC/w==\""));
  EXPECT_FALSE(json.contains('\n'));

  auto back = decodeProfiles(json);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ(back->front(), p);
}

// A default Profile with only an id: the strings and both lists are written even when empty, lists
// as [] and never as null, while unset optionals get no key.
TEST(Profile, AbsentOptionalsAreLeftOutAndEmptyListsWrittenAsArrays) {
  Profile p;
  p.id = QUuid::createUuid();
  const QByteArray json = encodeProfiles({p});
  EXPECT_EQ(keysInOrder(json), QStringList({"id", "name", "tone", "systemPrompt", "knowledgeFiles", "rules"}));
  EXPECT_TRUE(json.contains("\"knowledgeFiles\":[]"));
  EXPECT_TRUE(json.contains("\"rules\":[]"));
  EXPECT_FALSE(json.contains("null"));
}

// Keys come out of order and include an unknown one. A lower-case id is accepted and printed back
// in upper case. Encoding again writes neither the unknown key nor the null optionals.
TEST(Profile, DecodingAcceptsNullOptionalsAndUnknownKeys) {
  const QByteArray json = R"([{"extra": 1, "rules": ["defer"], "knowledgeFiles": [{"name": "a", "id": "0f8fad5b-d9cb-469f-a165-70867728950e"}],
      "systemPrompt": "", "tone": "", "name": "n", "id": "0f8fad5b-d9cb-469f-a165-70867728950e",
      "voiceID": null, "autoMatch": null, "voiceClipPath": null}])";
  auto list = decodeProfiles(json);
  ASSERT_TRUE(list);
  const Profile& p = list->front();
  EXPECT_FALSE(p.voiceID);
  EXPECT_FALSE(p.autoMatch);
  EXPECT_FALSE(p.knowledgeFiles.front().bookmark);
  EXPECT_EQ(uuidString(p.id), "0F8FAD5B-D9CB-469F-A165-70867728950E");
  const QByteArray again = encodeProfiles(*list);
  EXPECT_FALSE(again.contains("extra"));
  EXPECT_FALSE(again.contains("voiceID"));
}

TEST(Profile, AnyBadElementFailsTheWholeList) {
  const QByteArray good =
      R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","name":"n","tone":"t","systemPrompt":"s","knowledgeFiles":[],"rules":[]})";
  struct Row {
    const char* name;
    QByteArray bad;
  };
  const Row rows[] = {
      {"not JSON", "[{"},
      {"not an array", "{}"},
      {"rule differs in case", R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","name":"n","tone":"t","systemPrompt":"s","knowledgeFiles":[],"rules":["Defer"]})"},
      {"missing tone", R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","name":"n","systemPrompt":"s","knowledgeFiles":[],"rules":[]})"},
      {"id not a UUID", R"({"id":"0F8FAD5B","name":"n","tone":"t","systemPrompt":"s","knowledgeFiles":[],"rules":[]})"},
      {"id with braces", R"({"id":"{0F8FAD5B-D9CB-469F-A165-70867728950E}","name":"n","tone":"t","systemPrompt":"s","knowledgeFiles":[],"rules":[]})"},
      {"name is a number", R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","name":1,"tone":"t","systemPrompt":"s","knowledgeFiles":[],"rules":[]})"},
      {"null required", R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","name":null,"tone":"t","systemPrompt":"s","knowledgeFiles":[],"rules":[]})"},
      {"bad base64", R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","name":"n","tone":"t","systemPrompt":"s","knowledgeFiles":[{"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","name":"k","bookmark":"@@@"}],"rules":[]})"},
      {"id with a trailing line break", R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E\n","name":"n","tone":"t","systemPrompt":"s","knowledgeFiles":[],"rules":[]})"},
      {"unpadded base64", R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","name":"n","tone":"t","systemPrompt":"s","knowledgeFiles":[{"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","name":"k","bookmark":"AQI"}],"rules":[]})"},
      {"base64 cut short", R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","name":"n","tone":"t","systemPrompt":"s","knowledgeFiles":[{"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","name":"k","bookmark":"A"}],"rules":[]})"},
      {"padding inside base64", R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","name":"n","tone":"t","systemPrompt":"s","knowledgeFiles":[{"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","name":"k","bookmark":"AQ==AQ=="}],"rules":[]})"},
      {"autoMatch missing a key", R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","name":"n","tone":"t","systemPrompt":"s","knowledgeFiles":[],"rules":[],"autoMatch":{"meetingApp":"x"}})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows of two characters or fewer are whole documents. Longer rows follow a valid element, so
    // the failure comes from the bad element, not from the list's shape.
    const QByteArray list = row.bad.size() > 2 ? "[" + good + "," + row.bad + "]" : row.bad;
    std::string error;
    EXPECT_FALSE(decodeProfiles(list, &error));
    EXPECT_FALSE(error.empty());
  }
  // The good element decodes alone, so each failure above is caused by its bad row.
  EXPECT_TRUE(decodeProfiles("[" + good + "]"));
}

// Changing the id alone breaks equality, and an absent voiceID differs from a present empty one.
TEST(Profile, EqualityComparesIdAndOptionalPresence) {
  Profile a = full();
  Profile b = a;
  EXPECT_EQ(a, b);
  b.id = QUuid::createUuid();
  EXPECT_NE(a, b);
  a.voiceID.reset();
  b = a;
  b.voiceID = QString();
  EXPECT_NE(a, b);
}

// The three ids differ pairwise, and a second call gives the same id for the third profile.
TEST(Profile, BuiltInsAreThreeStableProfiles) {
  const auto& first = defaultProfiles();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].name, "Engineering Standup");
  EXPECT_EQ(first[0].tone, QString::fromUtf8("Terse \u00B7 technical \u00B7 mirror tone"));
  EXPECT_EQ(first[0].systemPrompt, "You are <Name>. Senior engineer. Terse. Mirror the speaker's tone.");
  EXPECT_EQ(first[1].name, "Client Discovery");
  EXPECT_EQ(first[1].rules, (std::vector{Profile::Rule::takeNotes, Profile::Rule::defer,
                                         Profile::Rule::scheduleFollowUp}));
  EXPECT_EQ(first[2].name, "Internal 1:1");
  EXPECT_NE(first[0].id, first[1].id);
  EXPECT_NE(first[1].id, first[2].id);
  EXPECT_NE(first[0].id, first[2].id);
  EXPECT_EQ(defaultProfiles()[2].id, first[2].id);
}

// Raw values match exactly and in the order of allRules; a different case, as in Defer, gives no
// rule.
TEST(Profile, RuleRawValues) {
  const char* raws[] = {"skip question", "defer", "take notes", "schedule follow-up", "end call"};
  for (size_t i = 0; i < Profile::allRules.size(); ++i) {
    EXPECT_EQ(Profile::rawValue(Profile::allRules[i]), raws[i]);
    EXPECT_EQ(Profile::ruleFromRawValue(raws[i]), Profile::allRules[i]);
  }
  EXPECT_FALSE(Profile::ruleFromRawValue("Defer"));
}

}  // namespace
}  // namespace zv
