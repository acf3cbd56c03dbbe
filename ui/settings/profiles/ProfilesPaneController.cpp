/*
 * Drives the Profiles pane. ProfileListModel shows the store's profiles as rows; it resets on
 * every store change and is capped by a limit the view raises while scrolling. The pane controller
 * builds that model when its AppState is set and turns view actions, given as canonical id text,
 * into store calls. Editing goes through one ProfileEditorController per sheet, whose callbacks
 * add or update the profile in the store and then close the sheet. Deleting takes two steps:
 * askDelete keeps a copy of the profile, and confirmDelete removes the profile by that copy's id.
 */
#include "ui/settings/profiles/ProfilesPaneController.h"

#include <algorithm>

namespace zv::ui {

// ---- The card list

ProfileListModel::ProfileListModel(ProfilesStore& store, QObject* parent) : QAbstractListModel(parent), store_(store) {
  // A full reset is used because the store's changed signal does not say which rows changed;
  // rowCount and data read the store again afterwards.
  connect(&store_, &ProfilesStore::changed, this, [this] {
    beginResetModel();
    endResetModel();
  });
}

void ProfileListModel::setLimit(int limit) {
  // Negative limits count as 0. limit_ changes between begin and end, so rowCount already reports
  // the new count when the end call fires. Example: with 5 profiles, moving from limit 3 to 10
  // inserts rows 3 to 4, since next = min(5, 10) = 5.
  limit = std::max(0, limit);
  const int size = int(store_.profiles().size());
  const int rows = rowCount();
  const int next = std::min(size, limit);
  if (next > rows) {
    beginInsertRows({}, rows, next - 1);
    limit_ = limit;
    endInsertRows();
  } else if (next < rows) {
    beginRemoveRows({}, next, rows - 1);
    limit_ = limit;
    endRemoveRows();
  } else {
    // The row count stays the same, for example on a raise beyond the store's size; the stored
    // limit still moves, so later profiles appear up to it.
    limit_ = limit;
  }
}

int ProfileListModel::rowCount(const QModelIndex& parent) const {
  // A flat list has no children, so any valid parent has 0 rows.
  return parent.isValid() ? 0 : std::min(int(store_.profiles().size()), limit_);
}

QVariant ProfileListModel::data(const QModelIndex& index, int role) const {
  // Rejects invalid indexes, indexes with a parent, and rows outside rowCount, so the row is
  // within the store's list.
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const Profile& p = store_.profiles()[std::size_t(index.row())];
  switch (role) {
    case ProfileIdRole: return uuidString(p.id);
    case NameRole: return p.name;
    case ToneRole: return p.tone;
    case FileCountRole: return int(p.knowledgeFiles.size());
    case RuleCountRole: return int(p.rules.size());
    case HasVoiceRole: return p.voiceClipPath.has_value();
    // Compared against the store's active id on every read; a store change refreshes it through
    // the reset.
    case IsActiveRole: return store_.activeID() == p.id;
    default: return {};
  }
}

QHash<int, QByteArray> ProfileListModel::roleNames() const {
  return {{ProfileIdRole, "profileId"}, {NameRole, "name"},         {ToneRole, "tone"},
          {FileCountRole, "fileCount"}, {RuleCountRole, "ruleCount"}, {HasVoiceRole, "hasVoice"},
          {IsActiveRole, "isActive"}};
}

// ---- Templates

Profile blankProfile() {
  Profile p;
  p.id = QUuid::createUuid();
  // Every blank profile starts with exactly these two rules; all other fields keep Profile's
  // defaults.
  p.rules = {Profile::Rule::defer, Profile::Rule::endCall};
  return p;
}

Profile duplicateOf(const Profile& profile) {
  Profile copy = profile;
  copy.id = QUuid::createUuid();
  // Duplicating "A" gives "A copy", and duplicating that gives "A copy copy".
  copy.name = profile.name + QStringLiteral(" copy");
  return copy;
}

// ---- The pane

void ProfilesPaneController::setAppState(AppState* state) {
  if (state == state_) return;
  // Cuts every connection from the old store to this controller, countChanged included.
  if (state_) state_->profiles().disconnect(this);
  state_ = state;
  // Deleting the old model also drops its connection to the store; on the first set the pointer is
  // null and nothing is deleted.
  delete model_.data();
  model_ = state_ ? new ProfileListModel(state_->profiles(), this) : nullptr;
  // A new model starts at kFirstCards (12) rows instead of the unlimited default.
  if (model_) model_->setLimit(kFirstCards);
  if (state_) connect(&state_->profiles(), &ProfilesStore::changed, this, &ProfilesPaneController::countChanged);
  Q_EMIT appStateChanged();
  // Both signals fire on every new state, since the model and the count depend on it.
  Q_EMIT countChanged();
}

int ProfilesPaneController::count() const { return state_ ? int(state_->profiles().profiles().size()) : 0; }

QString ProfilesPaneController::countText() const {
  const int n = count();
  // Zero takes the plural form, giving "0 profiles".
  return QString::number(n) + (n == 1 ? QStringLiteral(" profile") : QStringLiteral(" profiles"));
}

void ProfilesPaneController::showCards(int n) {
  // Only ever raises the limit, so a smaller n or scrolling back never removes rows.
  if (model_ && n > model_->limit()) model_->setLimit(n);
}

std::optional<Profile> ProfilesPaneController::find(const QString& id) const {
  const std::optional<QUuid> uuid = parseUuid(id);
  // Returns nothing when there is no state, when the text is not a UUID, or when no profile
  // matches. A hit is returned as a copy.
  if (!state_ || !uuid) return std::nullopt;
  const auto& list = state_->profiles().profiles();
  auto it = std::find_if(list.begin(), list.end(), [&](const Profile& p) { return p.id == *uuid; });
  if (it == list.end()) return std::nullopt;
  return *it;
}

void ProfilesPaneController::openEditor(Profile profile, bool isNew) {
  // The callbacks run inside the editor's own call: it is deleted later, not at once.
  auto onSave = [this, isNew](const Profile& edited) {
    if (state_) {
      if (isNew) {
        state_->profiles().add(edited);
      } else {
        state_->profiles().update(edited);
      }
    }
    closeEditor();
  };
  // Opening a sheet while another is open discards the old editor without saving it.
  closeEditor();
  editorIsNew_ = isNew;
  // Cancel only closes the sheet; nothing is written to the store.
  editor_ = new ProfileEditorController(std::move(profile), onSave, [this] { closeEditor(); }, this);
  Q_EMIT editorChanged();
}

void ProfilesPaneController::newProfile() { openEditor(blankProfile(), true); }

void ProfilesPaneController::edit(const QString& id) {
  if (auto p = find(id)) openEditor(std::move(*p), false);
}

void ProfilesPaneController::closeEditor() {
  if (!editor_) return;
  // closeEditor can run inside the editor's own save() or cancel(), so deleting it at once would
  // free an object whose method is still running.
  editor_->deleteLater();
  editor_ = nullptr;
  editorIsNew_ = false;
  Q_EMIT editorChanged();
}

void ProfilesPaneController::duplicate(const QString& id) {
  // find returns nothing without a state, so state_ is non-null here.
  if (auto p = find(id)) state_->profiles().add(duplicateOf(*p));
}

void ProfilesPaneController::setActive(const QString& id) {
  const std::optional<QUuid> uuid = parseUuid(id);
  if (state_ && uuid) state_->profiles().setActive(*uuid);
}

QString ProfilesPaneController::deleteTitle() const {
  // Uses the name in the copy taken at askDelete, even if the store has renamed the profile since
  // then.
  return confirmDelete_ ? QStringLiteral("Delete ") + confirmDelete_->name + u'?' : QString();
}

void ProfilesPaneController::askDelete(const QString& id) {
  // An unknown id stores nothing, so confirmingDelete stays false, but the signal still fires.
  confirmDelete_ = find(id);
  Q_EMIT confirmDeleteChanged();
}

void ProfilesPaneController::confirmDelete() {
  if (!confirmDelete_) return;
  const QUuid id = confirmDelete_->id;
  // The pending copy is cleared and the alert closed before the store call, so no confirmation is
  // pending by the time the store reacts.
  confirmDelete_.reset();
  Q_EMIT confirmDeleteChanged();
  if (state_) state_->profiles().remove(id);
}

void ProfilesPaneController::cancelDelete() {
  if (!confirmDelete_) return;
  confirmDelete_.reset();
  Q_EMIT confirmDeleteChanged();
}

}  // namespace zv::ui
