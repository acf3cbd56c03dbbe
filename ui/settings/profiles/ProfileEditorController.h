#pragma once

#include "model/Profile.h"

#include <QList>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace zv::ui {

// The knowledge-file entry for a file the user picked: a new id, the file's last path component as
// its name, and as its bookmark the file's local URL in encoded form, which is what stands in for a
// security-scoped bookmark here (nothing resolves it). A URL that is not a local file gets no
// bookmark.
Profile::KnowledgeFile knowledgeFileFor(const QUrl& url);

// Whether Save may be pressed for this name: not empty once leading and trailing blanks (space
// separators and tabs; line breaks are kept) are trimmed.
bool profileNameSavable(const QString& name);

// The profile editor's model: a private copy of one profile that the sheet's controls write into,
// handed back whole by save() or dropped by cancel(). It never touches the profile store; its
// creator decides what Save and Cancel lead to. Fields the editor does not show (id, voice clip,
// automatic match, voice id) leave exactly as they came.
//
// Main thread only. Created by the Profiles pane's controller (or a test) with its callbacks.
class ProfileEditorController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the profiles pane with the profile to edit")
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
  Q_PROPERTY(QString tone READ tone WRITE setTone NOTIFY changed)
  Q_PROPERTY(QString systemPrompt READ systemPrompt WRITE setSystemPrompt NOTIFY changed)
  Q_PROPERTY(QStringList ruleOptions READ ruleOptions CONSTANT)
  Q_PROPERTY(QStringList rulesSelection READ rulesSelection WRITE setRulesSelection NOTIFY changed)
  Q_PROPERTY(QVariantList knowledgeFiles READ knowledgeFiles NOTIFY changed)
  Q_PROPERTY(bool saveEnabled READ saveEnabled NOTIFY changed)

 public:
  using SaveHandler = std::function<void(const Profile&)>;
  using CancelHandler = std::function<void()>;

  ProfileEditorController(Profile profile, SaveHandler onSave, CancelHandler onCancel, QObject* parent = nullptr);

  const Profile& profile() const { return profile_; }

  // The name as typed; "New profile" while it is empty (blanks alone are shown as they are).
  QString title() const;
  QString name() const { return profile_.name; }
  void setName(const QString& name);
  QString tone() const { return profile_.tone; }
  void setTone(const QString& tone);
  QString systemPrompt() const { return profile_.systemPrompt; }
  void setSystemPrompt(const QString& prompt);

  // Every rule's raw value, in the rules' order.
  static QStringList ruleOptions();
  // The raw values of the copy's rules, each once, in the order they are stored.
  QStringList rulesSelection() const;
  // The rules whose raw values are in `selection`, in the rules' order, each once; other strings
  // are ignored.
  void setRulesSelection(const QStringList& selection);

  // One map per knowledge file, in order: "id" (the canonical UUID text) and "name".
  QVariantList knowledgeFiles() const;
  // Appends one entry per picked file, in the order given.
  Q_INVOKABLE void addFiles(const QList<QUrl>& urls);
  // Removes every entry with this id (canonical UUID text); others keep their order.
  Q_INVOKABLE void removeFile(const QString& id);

  bool saveEnabled() const { return profileNameSavable(profile_.name); }
  // Hands the copy to the save callback, untrimmed; does nothing while Save is disabled.
  Q_INVOKABLE void save();
  Q_INVOKABLE void cancel();

 Q_SIGNALS:
  void changed();

 private:
  void edited();

  Profile profile_;
  SaveHandler onSave_;
  CancelHandler onCancel_;
};

}  // namespace zv::ui
