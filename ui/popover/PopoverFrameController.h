#pragma once

#include "core/AppState.h"
#include "ui/common/ForeignTypes.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

namespace zv::ui {

// What the popover frame computes: whether the sign-in card shows (no session token stored, the
// empty string exactly: a token of spaces counts as present; or a sign-in link came too late,
// which the card then says), and the card's sign-in.
//
// Main thread only. The view creates it and sets appState once.
class PopoverFrameController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(zv::AppState* appState READ appState WRITE setAppState NOTIFY appStateChanged REQUIRED)
  Q_PROPERTY(bool signInCardShown READ signInCardShown NOTIFY signInCardShownChanged)
  Q_PROPERTY(bool linkExpired READ linkExpired NOTIFY signInCardShownChanged)

 public:
  using QObject::QObject;

  AppState* appState() const { return state_; }
  void setAppState(AppState* state);

  bool signInCardShown() const;
  bool linkExpired() const;

  // Opens the web sign-in page in the browser; the card stays until the link stores a token.
  Q_INVOKABLE void beginSignIn();
  // The popover was closed: a notice of an expired link has been seen.
  Q_INVOKABLE void popoverClosed();

 Q_SIGNALS:
  void appStateChanged();
  void signInCardShownChanged();

 private:
  QPointer<AppState> state_;
};

}  // namespace zv::ui
