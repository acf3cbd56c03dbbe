import QtQuick
import Zorvane

// Root of the settings window ("Zorvane — Settings"), opening on the pane `section` ("general",
// "profiles", "account", "permissions", "about"). `notifications` carries the request to run the
// setup wizard again.
Rectangle {
    id: root
    required property AppState appState
    required property string section
    required property UiNotifications notifications

    implicitWidth: 980
    implicitHeight: 640
    color: ZvPalette.paper
}
