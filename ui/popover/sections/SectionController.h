#pragma once

#include "core/AppState.h"
#include "ui/common/ForeignTypes.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <vector>

namespace zv::ui {

// The base of the popover sections' controllers: holds the state weakly and re-announces every
// change the state announces (its own fields and those of its settings, profiles, conversation and
// voice list) as `changed()`, the one NOTIFY of every property a section shows. The sections are
// small and redrawn whole, but for the transcript texts: they change at every turn of a
// conversation and only the transcript card shows them, so a change of those alone is announced
// by the transcript card's controller only (see followsTranscript()).
//
// Main thread only. The view creates the controller and sets appState once.
class SectionController : public QObject {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(zv::AppState* appState READ appState WRITE setAppState NOTIFY appStateChanged REQUIRED)

 public:
  using QObject::QObject;

  AppState* appState() const { return state_; }
  void setAppState(AppState* state);

 Q_SIGNALS:
  void appStateChanged();
  void changed();

 protected:
  // Whether this section shows the conversation's transcript texts. Those that do are told of
  // their changes and of nothing else; the others of everything else.
  virtual bool followsTranscript() const { return false; }

  QPointer<AppState> state_;

 private:
  void stateChanged();

  bool transcriptChanged_ = false;  // the state's change being announced is one of the transcript
};

// One line of a section's pull-down menu: a divider, or an item with its title, whether it carries
// the check mark, and what choosing it does (`action`, with `value` as its argument), which the
// section's controller carries out.
struct MenuEntry {
  bool divider = false;
  QString title = {};
  bool checked = false;
  QString action = {};
  QString value = {};
  bool operator==(const MenuEntry&) const = default;
};

// The entries as QML reads them: maps with "divider", "title", "checked", "action", "value".
QVariantList menuVariant(const std::vector<MenuEntry>& entries);

}  // namespace zv::ui
