#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUuid>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace zv {

// One meeting persona the voice agent takes on. Only `name`, `systemPrompt` and `voiceID` leave
// the model (for the voice agent); the other fields are stored and edited.
struct Profile {
  enum class Rule { skipQuestion, defer, takeNotes, scheduleFollowUp, endCall };
  static constexpr std::array<Rule, 5> allRules{Rule::skipQuestion, Rule::defer, Rule::takeNotes,
                                                Rule::scheduleFollowUp, Rule::endCall};
  static QString rawValue(Rule rule);
  // Exact, case-sensitive match of a raw value.
  static std::optional<Rule> ruleFromRawValue(const QString& raw);

  struct KnowledgeFile {
    QUuid id = QUuid::createUuid();
    QString name;
    std::optional<QByteArray> bookmark;
    bool operator==(const KnowledgeFile&) const = default;
  };

  struct AutoMatch {
    QString meetingApp;
    QString windowTitleRegex;
    bool operator==(const AutoMatch&) const = default;
  };

  QUuid id;
  QString name;
  QString tone;
  // Sent unchanged; the built-in prompts keep the literal placeholder "<Name>".
  QString systemPrompt;
  std::vector<KnowledgeFile> knowledgeFiles;
  std::vector<Rule> rules;
  std::optional<QString> voiceClipPath;
  std::optional<AutoMatch> autoMatch;
  // Used only when no meeting voice is chosen in the settings.
  std::optional<QString> voiceID;

  bool operator==(const Profile&) const = default;
};

// The canonical text of a UUID: 36 characters, upper-case hexadecimal, no braces.
QString uuidString(const QUuid& id);
// Parses the 36-character form with hexadecimal digits in either case; nothing else.
std::optional<QUuid> parseUuid(const QString& text);

// The stored form: a compact JSON array of profile objects whose keys are the field names, in
// field order, with absent optionals left out (never null) and bytes in padded standard Base64.
QByteArray encodeProfiles(const std::vector<Profile>& profiles);

// Decodes the whole list or nothing: a missing required key, a wrong type, an id that is not a
// UUID, an unknown rule text, Base64 that is not complete and padded, or malformed JSON fails the
// list, with the reason in `error`. Unknown keys are ignored; null optionals read as absent.
std::optional<std::vector<Profile>> decodeProfiles(const QByteArray& json, std::string* error = nullptr);

// The three built-in profiles. Built once per process; later calls return the same ids.
const std::vector<Profile>& defaultProfiles();

}  // namespace zv
