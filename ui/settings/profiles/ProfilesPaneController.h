#pragma once

#include "core/AppState.h"
#include "ui/common/ForeignTypes.h"
#include "ui/settings/profiles/ProfileEditorController.h"

#include <QAbstractListModel>
#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <limits>
#include <optional>

namespace zv::ui {

// The profile store's list as cards: one row per profile, in the store's order, reset whenever the
// store changes (every card is built again, as the pane draws them from the store's values).
// Only the first `limit` profiles are rows: the pane raises the limit as its cards scroll into
// view, so a long list costs what is shown.
//
// Main thread only. `store` must outlive the model.
class ProfileListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Role {
    ProfileIdRole = Qt::UserRole + 1,  // canonical UUID text
    NameRole,                          // as stored
    ToneRole,
    FileCountRole,
    RuleCountRole,
    HasVoiceRole,  // a voice clip path is set, also an empty one
    IsActiveRole,
  };

  explicit ProfileListModel(ProfilesStore& store, QObject* parent = nullptr);

  int limit() const { return limit_; }
  // Shows the first `limit` profiles (all of them when there are fewer); a raise adds rows, a cut
  // removes them.
  void setLimit(int limit);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 private:
  ProfilesStore& store_;
  int limit_ = std::numeric_limits<int>::max();
};

// A new profile as the new-profile sheet starts it: a new id, empty texts, no files, the rules
// "defer" and "end call", nothing else set.
Profile blankProfile();
// A copy of `profile` with a new id and the name followed by " copy"; everything else the same,
// knowledge files included (same ids and bookmarks).
Profile duplicateOf(const Profile& profile);

// The Profiles pane: the list, the count, and the actions on profiles, each through the store's
// operations (which persist them). The view state is which sheet is open (`editor`, null when
// none) and which profile waits for delete confirmation; both hold copies taken when the action
// fired, so later store changes don't reach them.
//
// Main thread only. The view creates it and sets appState once.
class ProfilesPaneController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(zv::AppState* appState READ appState WRITE setAppState NOTIFY appStateChanged REQUIRED)
  Q_PROPERTY(QAbstractListModel* profiles READ profiles NOTIFY appStateChanged)
  Q_PROPERTY(int count READ count NOTIFY countChanged)
  Q_PROPERTY(QString countText READ countText NOTIFY countChanged)
  Q_PROPERTY(zv::ui::ProfileEditorController* editor READ editor NOTIFY editorChanged)
  Q_PROPERTY(bool confirmingDelete READ confirmingDelete NOTIFY confirmDeleteChanged)
  Q_PROPERTY(QString deleteTitle READ deleteTitle NOTIFY confirmDeleteChanged)

 public:
  using QObject::QObject;

  AppState* appState() const { return state_; }
  void setAppState(AppState* state);

  QAbstractListModel* profiles() const { return model_; }
  int count() const;
  // "0 profiles", "1 profile", "2 profiles", …
  QString countText() const;

  // Makes at least the first `n` profiles rows of `profiles` (the first kFirstCards from the
  // start); the view asks for more as its cards scroll into view. Never lowers the limit.
  static constexpr int kFirstCards = 12;
  Q_INVOKABLE void showCards(int n);

  // The open sheet's editor, owned by this controller; null when no sheet is open.
  ProfileEditorController* editor() const { return editor_; }
  // Whether the open sheet adds a new profile (else it edits one); false when none is open.
  bool editorIsNew() const { return editorIsNew_; }

  bool confirmingDelete() const { return confirmDelete_.has_value(); }
  // "Delete " + the name exactly as stored + "?"; empty while no confirmation waits.
  QString deleteTitle() const;

  // Opens the new-profile sheet on a fresh blank profile; Save adds it.
  Q_INVOKABLE void newProfile();
  // Opens the edit sheet on a copy of the profile with this id; Save updates it. An unknown id
  // opens nothing.
  Q_INVOKABLE void edit(const QString& id);
  // Closes the open sheet without saving (the sheet closed by any means other than Save).
  Q_INVOKABLE void closeEditor();
  // Adds a duplicate of the profile with this id; no sheet opens.
  Q_INVOKABLE void duplicate(const QString& id);
  Q_INVOKABLE void setActive(const QString& id);
  // Asks to confirm deleting the profile with this id.
  Q_INVOKABLE void askDelete(const QString& id);
  // Deletes the profile that waits for confirmation (by its id) and closes the alert.
  Q_INVOKABLE void confirmDelete();
  Q_INVOKABLE void cancelDelete();

 Q_SIGNALS:
  void appStateChanged();
  void countChanged();
  void editorChanged();
  void confirmDeleteChanged();

 private:
  std::optional<Profile> find(const QString& id) const;
  void openEditor(Profile profile, bool isNew);

  QPointer<AppState> state_;
  QPointer<ProfileListModel> model_;  // a child
  QPointer<ProfileEditorController> editor_;  // a child
  bool editorIsNew_ = false;
  std::optional<Profile> confirmDelete_;
};

}  // namespace zv::ui
