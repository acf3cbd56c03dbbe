/*
 * Holds the editor's working copy of one profile. Each setter writes one field and emits changed,
 * and all the class's notifying properties share that one signal, so any edit refreshes every
 * binding, including title and saveEnabled. The free helpers build a knowledge-file entry from a
 * picked URL and decide whether a name allows Save. save() and cancel() only call the callbacks
 * the creator passed in.
 */
#include "ui/settings/profiles/ProfileEditorController.h"

#include <algorithm>

namespace zv::ui {

Profile::KnowledgeFile knowledgeFileFor(const QUrl& url) {
  Profile::KnowledgeFile file;
  file.name = url.fileName();
  // Every URL gives a name, but only a local file gets a bookmark, encoded after its . and ..
  // segments are folded.
  if (url.isLocalFile()) file.bookmark = url.adjusted(QUrl::NormalizePathSegments).toEncoded();
  return file;
}

bool profileNameSavable(const QString& name) {
  // Line breaks are neither tabs nor Separator_Space, so a name made only of a newline counts as
  // savable.
  const auto blank = [](QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; };
  return std::any_of(name.begin(), name.end(), [&](QChar c) { return !blank(c); });
}

ProfileEditorController::ProfileEditorController(Profile profile, SaveHandler onSave, CancelHandler onCancel,
                                                 QObject* parent)
    : QObject(parent), profile_(std::move(profile)), onSave_(std::move(onSave)), onCancel_(std::move(onCancel)) {}

QString ProfileEditorController::title() const {
  // Only an empty name falls back; a name of spaces alone is returned as it is.
  return profile_.name.isEmpty() ? tr("New profile") : profile_.name;
}

void ProfileEditorController::edited() { Q_EMIT changed(); }

void ProfileEditorController::setName(const QString& name) {
  if (name == profile_.name) return;
  profile_.name = name;
  edited();
}

void ProfileEditorController::setTone(const QString& tone) {
  if (tone == profile_.tone) return;
  profile_.tone = tone;
  edited();
}

void ProfileEditorController::setSystemPrompt(const QString& prompt) {
  if (prompt == profile_.systemPrompt) return;
  profile_.systemPrompt = prompt;
  edited();
}

QStringList ProfileEditorController::ruleOptions() {
  QStringList options;
  // The order of Profile::allRules is the order the options are offered in.
  for (Profile::Rule rule : Profile::allRules) options << Profile::rawValue(rule);
  return options;
}

QStringList ProfileEditorController::rulesSelection() const {
  QStringList selection;
  for (Profile::Rule rule : profile_.rules) {
    const QString raw = Profile::rawValue(rule);
    // A rule stored twice is listed once, at its first position.
    if (!selection.contains(raw)) selection << raw;
  }
  return selection;
}

void ProfileEditorController::setRulesSelection(const QStringList& selection) {
  std::vector<Profile::Rule> rules;
  // Walking allRules instead of the selection drops unknown strings and duplicates, and puts the
  // result in the canonical order whatever order the view sends. changed fires even when the rules
  // end up the same.
  for (Profile::Rule rule : Profile::allRules) {
    if (selection.contains(Profile::rawValue(rule))) rules.push_back(rule);
  }
  profile_.rules = std::move(rules);
  edited();
}

QVariantList ProfileEditorController::knowledgeFiles() const {
  QVariantList files;
  for (const Profile::KnowledgeFile& f : profile_.knowledgeFiles) {
    files << QVariantMap{{QStringLiteral("id"), uuidString(f.id)}, {QStringLiteral("name"), f.name}};
  }
  return files;
}

void ProfileEditorController::addFiles(const QList<QUrl>& urls) {
  for (const QUrl& url : urls) {
    profile_.knowledgeFiles.push_back(knowledgeFileFor(url));
    // changed fires once per file, so three files emit it three times and an empty list emits
    // nothing.
    edited();
  }
}

void ProfileEditorController::removeFile(const QString& id) {
  const std::optional<QUuid> uuid = parseUuid(id);
  // Text that is not a UUID emits nothing; a valid id that matches no file still emits changed.
  if (!uuid) return;
  std::erase_if(profile_.knowledgeFiles, [&](const Profile::KnowledgeFile& f) { return f.id == *uuid; });
  edited();
}

void ProfileEditorController::save() {
  // Rechecks the name, so a call from the view while Save is disabled is ignored.
  if (saveEnabled() && onSave_) onSave_(profile_);
}

void ProfileEditorController::cancel() {
  // Changes no state itself; what closing means is left to the callback.
  if (onCancel_) onCancel_();
}

}  // namespace zv::ui
