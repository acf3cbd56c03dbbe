import QtQuick
import Zorvane

// One permission of the Permissions pane: its status by `face` (badge, colour, whether it may be
// requested) and "Request" while undecided. What the button does is the pane's: `request` carries
// the click out. The desktop has no privacy page to open for a permission, so no button offers one.
StatusCard {
    id: row
    required property var face
    signal request()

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
}
