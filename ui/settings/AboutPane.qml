import QtQuick
import Zorvane

// The pane of the settings section "about". Empty for now: the section shows its header only.
Item {
    required property AppState appState
    required property UiNotifications notifications

    implicitHeight: 0
}
