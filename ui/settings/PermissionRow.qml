import QtQuick
import Zorvane

// One permission of the Permissions pane: its status by `face` (badge, colour, whether it may be
// requested), "Request" while undecided and "Open Settings" always. What the buttons do is the
// pane's: `request` and `openSettings` carry the clicks out.
StatusCard {
    id: row
    required property var face
    signal request()
    signal openSettings()

    statusText: face.badge
    statusColor: face.color

    SmallButton {
        objectName: "requestButton"
        anchors.horizontalCenter: parent.horizontalCenter
        visible: row.face.requestable
        text: qsTr("Request")
        prominent: true
        tint: ZvPalette.accentBlue
        onClicked: row.request()
    }
    SmallButton {
        objectName: "openSettingsButton"
        anchors.horizontalCenter: parent.horizontalCenter
        text: qsTr("Open Settings")
        onClicked: row.openSettings()
    }
}
