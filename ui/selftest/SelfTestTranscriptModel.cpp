/*
 * Keeps its own copy of the engine's turns as list rows and, on each sync, matches the new list
 * against that copy by turn id. When the rows left after dropping some leading ones are exactly
 * the start of the new list, the front rows are removed and the new tail is inserted. Any other
 * change replaces the copy under a model reset.
 */
#include "ui/selftest/SelfTestTranscriptModel.h"

#include <algorithm>

namespace zv::ui {

int SelfTestTranscriptModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(turns_.size());
}

QVariant SelfTestTranscriptModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const SelfTest::Turn& turn = turns_[index.row()];
  switch (role) {
    case TurnIdRole: return turn.id.toString(QUuid::WithoutBraces);
    case IsAgentRole: return turn.speaker == SelfTest::Turn::Speaker::agent;
    case TextRole: return turn.text;
    default: return {};
  }
}

QHash<int, QByteArray> SelfTestTranscriptModel::roleNames() const {
  return {{TurnIdRole, "turnId"}, {IsAgentRole, "isAgent"}, {TextRole, "text"}};
}

// Example: rows A B C and new list B C D give dropped 1 and kept 2, and B C match, so row 0 is
// removed and D is inserted at row 2.
void SelfTestTranscriptModel::sync(const QList<SelfTest::Turn>& turns) {
  const auto sameId = [](const SelfTest::Turn& a, const SelfTest::Turn& b) { return a.id == b.id; };
  // Where the new list's first turn sits among the rows; what comes before it has been dropped.
  qsizetype dropped = 0;
  // If the new first id is not among the rows, find_if yields the end, so every row counts as
  // dropped and kept is 0; an empty kept range always matches, so all rows are removed and all new
  // turns inserted.
  if (!turns.isEmpty()) {
    const auto first = std::find_if(turns_.cbegin(), turns_.cend(), [&](const auto& t) { return t.id == turns[0].id; });
    dropped = first - turns_.cbegin();
  }
  const qsizetype kept = turns_.size() - dropped;
  // The size check keeps std::equal from reading past the end of the new list.
  const bool follows = !turns.isEmpty() && kept <= turns.size() &&
                       std::equal(turns_.cbegin() + dropped, turns_.cend(), turns.cbegin(), sameId);
  if (!follows) {
    // An empty model given an empty list skips a needless reset.
    if (turns_.isEmpty() && turns.isEmpty()) return;
    beginResetModel();
    turns_ = turns;
    endResetModel();
    return;
  }
  if (dropped > 0) {
    beginRemoveRows({}, 0, int(dropped - 1));
    turns_.remove(0, dropped);
    endRemoveRows();
  }
  if (turns.size() > kept) {
    beginInsertRows({}, int(kept), int(turns.size() - 1));
    turns_.append(turns.mid(kept));
    endInsertRows();
  }
}

}  // namespace zv::ui
