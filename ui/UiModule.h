#pragma once

#include <QString>
#include <QUrl>

class QQmlEngine;

namespace zv::ui {

// Makes the QML module "Zorvane" known to the process (its C++ types and singletons). Call once
// before the first view is created; later calls do nothing.
void registerModule();

// Prepares an engine for our views: the module's import path.
void configureEngine(QQmlEngine& engine);

// How the process draws its Qt Quick windows; call before the first window is created.
void configureRendering();

// qrc URL of a view of the module, by its path under ui/ ("popover/MenubarPopoverView.qml").
QUrl viewUrl(const QString& path);

}  // namespace zv::ui
