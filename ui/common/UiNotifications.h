#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace zv::ui {

// Messages between parts of the interface that don't hold each other. The settings window posts
// runOnboarding after clearing AppState.hasSeenOnboarding, when the user asks to run the setup
// wizard again; the menu bar controller opens (or brings forward) the wizard on it.
//
// Main thread only. Owned by the menu bar controller; views receive it as a property.
class UiNotifications : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("posted through the instance the menu bar hands to a view")

 public:
  using QObject::QObject;

  Q_INVOKABLE void postRunOnboarding() { Q_EMIT runOnboarding(); }

 Q_SIGNALS:
  void runOnboarding();
};

}  // namespace zv::ui
