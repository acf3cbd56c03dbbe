#pragma once

#include "engine/SelfTest.h"

#include <QAbstractListModel>
#include <QList>
#include <QtQml/qqmlregistration.h>

namespace zv::ui {

// The self-test's transcript as rows for the window's list, one per turn in the engine's order.
//
// sync() follows the engine's list by the turns' ids, so the rows a view already shows stay put:
// turns gone from the front are removed, new turns at the end are inserted, and anything else (a
// new test emptying the list) resets the model.
//
// Main thread only.
class SelfTestTranscriptModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the self-test controller's transcript")

 public:
  enum Role { TurnIdRole = Qt::UserRole + 1, IsAgentRole, TextRole };

  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  void sync(const QList<SelfTest::Turn>& turns);
  const QList<SelfTest::Turn>& turns() const { return turns_; }

 private:
  QList<SelfTest::Turn> turns_;
};

}  // namespace zv::ui
