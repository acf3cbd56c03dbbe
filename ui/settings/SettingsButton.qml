import QtQuick
import QtQuick.Templates as T
import Zorvane

// A button of the settings panes, at the regular size. Bordered: the title in `tint` on a pale
// fill of it (ink on white when no tint is given); prominent: white on `tint`. `symbol` puts an
// icon before the title; `busy` shows a small turning indicator in place of both.
T.AbstractButton {
    id: button
    property string symbol
    property color tint: "transparent"
    property bool prominent: false
    property bool busy: false

    readonly property bool tinted: tint.a > 0
    readonly property color foreground: prominent ? "white" : tinted ? tint : ZvPalette.ink

    leftPadding: 11
    rightPadding: 11
    topPadding: 5
    bottomPadding: 5
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    baselineOffset: topPadding + title.y + title.baselineOffset
    opacity: enabled ? 1 : 0.45
    Accessible.name: text

    contentItem: Item {
        implicitWidth: busyIndicator.visible ? Math.max(busyIndicator.width, row.implicitWidth) : row.implicitWidth
        implicitHeight: row.implicitHeight

        Row {
            id: row
            spacing: 5
            visible: !button.busy
            Icon {
                anchors.verticalCenter: parent.verticalCenter
                visible: button.symbol.length > 0
                name: button.symbol
                size: 12
                color: button.foreground
            }
            Text {
                id: title
                text: button.text
                textFormat: Text.PlainText
                font.family: Fonts.sans
                font.pixelSize: 12
                color: button.foreground
            }
        }

        Icon {
            id: busyIndicator
            objectName: "busyIndicator"
            anchors.centerIn: parent
            visible: button.busy
            name: "progress.spinner"
            size: 12
            color: button.foreground
            RotationAnimator on rotation {
                running: busyIndicator.visible
                from: 0
                to: 360
                duration: 900
                loops: Animation.Infinite
            }
        }
    }

    background: Rectangle {
        radius: 5
        color: button.prominent ? button.tint
             : button.tinted ? Qt.alpha(button.tint, 0.12) : "white"
        border.width: button.prominent ? 0 : 1
        border.color: button.tinted ? Qt.alpha(button.tint, 0.3) : Qt.alpha(ZvPalette.ink, 0.18)
        opacity: button.down ? 0.75 : 1
    }
}
