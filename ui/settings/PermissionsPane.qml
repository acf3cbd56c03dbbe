import QtQuick
import Zorvane

// The pane of the settings section "permissions". Empty for now: the section shows its header only.
Item {
    required property AppState appState

    implicitHeight: 0
}
