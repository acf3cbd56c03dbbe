import QtQuick
import Zorvane

// The round hold button: amber, a little larger and with a halo while push-to-talk is held.
// `pressed` follows the press from touch-down to its end (released anywhere, or cancelled, also
// by the button leaving the screen); `moved` reports each movement of the pointer while pressed.
// Only the inscribed circle takes presses.
Item {
    id: button
    property bool held: false
    readonly property bool pressed: area.pressed
    signal moved()

    implicitWidth: 44
    implicitHeight: 44
    scale: held ? 1.05 : 1.0
    Behavior on scale { NumberAnimation { duration: 160; easing.type: Easing.OutBack } }

    // Halo: a soft amber ring in three steps.
    Repeater {
        model: [44, 42, 40]
        Rectangle {
            required property int modelData
            anchors.centerIn: parent
            width: modelData
            height: modelData
            radius: modelData / 2
            color: Qt.alpha(ZvPalette.accentAmber, button.held ? 0.06 : 0)
        }
    }
    // Shadow, 1 px down.
    Rectangle {
        anchors.horizontalCenter: parent.horizontalCenter
        y: (parent.height - height) / 2 + 1
        width: 40
        height: 40
        radius: 20
        color: Qt.alpha(ZvPalette.ink, button.held ? 0 : 0.06)
    }
    Rectangle {
        objectName: "holdDisc"
        anchors.centerIn: parent
        width: 38
        height: 38
        radius: 19
        color: button.held ? ZvPalette.accentAmber : ZvPalette.paper
        border.width: button.held ? 0 : 1
        border.color: Qt.alpha(ZvPalette.ink, 0.22)
    }
    Icon {
        anchors.centerIn: parent
        name: button.held ? "mic.fill" : "mic"
        size: 14
        color: button.held ? "white" : ZvPalette.inkSecondary
    }

    MouseArea {
        id: area
        objectName: "holdButton"
        anchors.fill: parent
        preventStealing: true
        containmentMask: QtObject {
            function contains(point: point): bool {
                const dx = point.x - area.width / 2
                const dy = point.y - area.height / 2
                return dx * dx + dy * dy <= area.width * area.width / 4
            }
        }
        onPositionChanged: if (pressed) button.moved()
    }
}
