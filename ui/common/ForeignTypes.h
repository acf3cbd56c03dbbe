#pragma once

// Core types as QML sees them: views receive these objects as required properties and read their
// published fields; only the owners create them.

#include "model/AppSettings.h"
#include "core/AppState.h"

#include <QtQml/qqml.h>

namespace zv::ui {

struct AppStateForeign {
  Q_GADGET
  QML_FOREIGN(zv::AppState)
  QML_NAMED_ELEMENT(AppState)
  QML_UNCREATABLE("owned by the application")
};

struct AppSettingsForeign {
  Q_GADGET
  QML_FOREIGN(zv::AppSettings)
  QML_NAMED_ELEMENT(AppSettings)
  QML_UNCREATABLE("owned by the application state")
};

}  // namespace zv::ui
