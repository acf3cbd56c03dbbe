/*
 * Converts profile lists to and from JSON text, and supplies the rule names, UUID text forms and
 * built-in profiles they use. Decoding parses without exceptions and then walks the tree through
 * small helpers, each of which checks one key or kind and throws DecodeError. Only decodeProfiles
 * catches it, so the first bad value rejects the whole list and its message reaches the caller.
 * Encoding writes the same keys and leaves optional ones out when unset, which decoding reads as
 * absent.
 */
#include "model/Profile.h"

#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace zv {

namespace {

using OJson = nlohmann::ordered_json;

// Thrown only by the decoding helpers here; deriving from runtime_error gives what() the message
// that decodeProfiles copies out.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The string at position n is the raw value of the Rule whose numeric value is n, both in rawValue
// and in ruleFromRawValue.
constexpr std::array<const char*, 5> kRuleRaw{"skip question", "defer", "take notes",
                                              "schedule follow-up", "end call"};

std::string utf8(const QString& s) { return s.toStdString(); }

// A key that is present but null passes here; the type check that follows then reports it as the
// wrong kind, not as missing.
const OJson& require(const OJson& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) throw DecodeError(std::string("missing key \"") + key + "\"");
  return *it;
}

// A present key holding null reads as absent, like a missing one.
const OJson* optional(const OJson& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

QString string(const OJson& value, const char* key) {
  if (!value.is_string()) throw DecodeError(std::string("\"") + key + "\" is not a string");
  return QString::fromStdString(value.get<std::string>());
}

const OJson& object(const OJson& value, const char* what) {
  if (!value.is_object()) throw DecodeError(std::string(what) + " is not an object");
  return value;
}

const OJson& array(const OJson& value, const char* key) {
  if (!value.is_array()) throw DecodeError(std::string("\"") + key + "\" is not an array");
  return value;
}

// The text must first match parseUuid's strict form, so braced forms that QUuid::fromString alone
// would take are refused.
QUuid uuid(const OJson& value) {
  auto id = parseUuid(string(value, "id"));
  if (!id) throw DecodeError("\"id\" is not a UUID");
  return *id;
}

// Standard Base64 as the encoder writes it: complete groups of four, padded with "=", nothing
// else (Qt's decoder alone accepts a missing padding and a group cut short).
std::optional<QByteArray> strictBase64(const QByteArray& text) {
  // A length that is not a multiple of four, such as "QQ" for one byte, fails here before Qt sees
  // it; the abort option then refuses characters outside the Base64 alphabet.
  if (text.size() % 4 != 0) return std::nullopt;
  auto bytes = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
  if (!bytes) return std::nullopt;
  return *bytes;
}

Profile::KnowledgeFile decodeKnowledgeFile(const OJson& j) {
  object(j, "knowledge file");
  Profile::KnowledgeFile file;
  file.id = uuid(require(j, "id"));
  file.name = string(require(j, "name"), "name");
  if (const OJson* b = optional(j, "bookmark")) {
    auto bytes = strictBase64(QByteArray::fromStdString(string(*b, "bookmark").toStdString()));
    if (!bytes) throw DecodeError("\"bookmark\" is not padded Base64");
    file.bookmark = *bytes;
  }
  return file;
}

Profile decodeProfile(const OJson& j) {
  object(j, "profile");
  Profile p;
  p.id = uuid(require(j, "id"));
  p.name = string(require(j, "name"), "name");
  p.tone = string(require(j, "tone"), "tone");
  p.systemPrompt = string(require(j, "systemPrompt"), "systemPrompt");
  for (const OJson& f : array(require(j, "knowledgeFiles"), "knowledgeFiles")) {
    p.knowledgeFiles.push_back(decodeKnowledgeFile(f));
  }
  for (const OJson& r : array(require(j, "rules"), "rules")) {
    // Every element is named "rules" in the error. Matching is exact and case-sensitive, so
    // "Defer" is an unknown rule. get<std::string> below is reached only once the element has
    // passed as a string.
    auto rule = Profile::ruleFromRawValue(string(r, "rules"));
    if (!rule) throw DecodeError("unknown rule \"" + r.get<std::string>() + "\"");
    p.rules.push_back(*rule);
  }
  if (const OJson* v = optional(j, "voiceClipPath")) p.voiceClipPath = string(*v, "voiceClipPath");
  // When present and not null, autoMatch needs both keys; a missing one rejects the profile
  // instead of dropping the match.
  if (const OJson* v = optional(j, "autoMatch")) {
    object(*v, "\"autoMatch\"");
    p.autoMatch = Profile::AutoMatch{string(require(*v, "meetingApp"), "meetingApp"),
                                     string(require(*v, "windowTitleRegex"), "windowTitleRegex")};
  }
  if (const OJson* v = optional(j, "voiceID")) p.voiceID = string(*v, "voiceID");
  return p;
}

// ordered_json keeps insertion order, so keys are written in the order below. Absent optional
// fields are left out, not written as null.
OJson encodeProfile(const Profile& p) {
  OJson j = OJson::object();
  j["id"] = utf8(uuidString(p.id));
  j["name"] = utf8(p.name);
  j["tone"] = utf8(p.tone);
  j["systemPrompt"] = utf8(p.systemPrompt);
  j["knowledgeFiles"] = OJson::array();
  for (const auto& f : p.knowledgeFiles) {
    OJson file = {{"id", utf8(uuidString(f.id))}, {"name", utf8(f.name)}};
    // toBase64 pads by default, so this text meets strictBase64 when it is read back.
    if (f.bookmark) file["bookmark"] = f.bookmark->toBase64().toStdString();
    j["knowledgeFiles"].push_back(std::move(file));
  }
  j["rules"] = OJson::array();
  for (auto r : p.rules) j["rules"].push_back(utf8(Profile::rawValue(r)));
  if (p.voiceClipPath) j["voiceClipPath"] = utf8(*p.voiceClipPath);
  if (p.autoMatch) {
    j["autoMatch"] = {{"meetingApp", utf8(p.autoMatch->meetingApp)},
                      {"windowTitleRegex", utf8(p.autoMatch->windowTitleRegex)}};
  }
  if (p.voiceID) j["voiceID"] = utf8(*p.voiceID);
  return j;
}

// Only id, name, tone, prompt and rules are set; the id is random and fresh on each call.
Profile builtIn(const char* name, const char* tone, const char* prompt, std::vector<Profile::Rule> rules) {
  Profile p;
  p.id = QUuid::createUuid();
  p.name = QString::fromUtf8(name);
  p.tone = QString::fromUtf8(tone);
  p.systemPrompt = QString::fromUtf8(prompt);
  p.rules = std::move(rules);
  return p;
}

}  // namespace

QString Profile::rawValue(Rule rule) { return QString::fromLatin1(kRuleRaw[size_t(rule)]); }

std::optional<Profile::Rule> Profile::ruleFromRawValue(const QString& raw) {
  for (Rule r : allRules) {
    if (raw == QLatin1String(kRuleRaw[size_t(r)])) return r;
  }
  return std::nullopt;
}

// Always uppercase without braces; parseUuid accepts this form as well as lowercase.
QString uuidString(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

std::optional<QUuid> parseUuid(const QString& text) {
  // Anchored at both ends of the text: "$" alone would also match before a final line break.
  static const QRegularExpression form(QRegularExpression::anchoredPattern(
      QStringLiteral("[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}")));
  if (!form.match(text).hasMatch()) return std::nullopt;
  return QUuid::fromString(text);
}

QByteArray encodeProfiles(const std::vector<Profile>& profiles) {
  OJson list = OJson::array();
  for (const auto& p : profiles) list.push_back(encodeProfile(p));
  return QByteArray::fromStdString(list.dump());
}

std::optional<std::vector<Profile>> decodeProfiles(const QByteArray& json, std::string* error) {
  // The final false turns a parse error into a discarded value instead of an exception, so bad
  // text takes the DecodeError path as "not JSON".
  OJson root = OJson::parse(json.constData(), json.constData() + json.size(), nullptr, false);
  try {
    if (root.is_discarded()) throw DecodeError("not JSON");
    std::vector<Profile> out;
    for (const OJson& p : array(root, "profile list")) out.push_back(decodeProfile(p));
    return out;
  } catch (const DecodeError& e) {
    // error may be null when the caller wants only the outcome; it is left unchanged on success.
    if (error) *error = e.what();
    return std::nullopt;
  }
}

const std::vector<Profile>& defaultProfiles() {
  using R = Profile::Rule;
  // A function-local static is built once, under the compiler's guard, so every caller in the
  // process sees the same ids.
  static const std::vector<Profile> profiles{
      builtIn("Engineering Standup", "Terse · technical · mirror tone",
              "You are <Name>. Senior engineer. Terse. Mirror the speaker's tone.",
              {R::skipQuestion, R::defer, R::endCall}),
      builtIn("Client Discovery", "Warm · curious · ask follow-ups",
              "You are <Name>. Discovery call. Warm tone. Ask clarifying questions.",
              {R::takeNotes, R::defer, R::scheduleFollowUp}),
      builtIn("Internal 1:1", "Casual · reflective · slow",
              "You are <Name>. Internal 1:1. Casual tone. Reflective. Slow pacing.",
              {R::defer, R::endCall}),
  };
  // The ids are drawn once per process, so they differ from one launch to the next and do not
  // match ids stored by an earlier run.
  return profiles;
}

}  // namespace zv
