import QtQuick
import QtQuick.Templates as T
import Zorvane

// A small bordered button of the profile views: an optional symbol and the title at 11, in `tint`
// on a pale fill of it, or ink on white when no tint is given.
T.AbstractButton {
    id: button
    property string symbol
    property color tint: "transparent"

    readonly property bool tinted: tint.a > 0
    readonly property color foreground: tinted ? tint : ZvPalette.ink

    leftPadding: 8
    rightPadding: 8
    topPadding: 3
    bottomPadding: 3
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    Accessible.name: text

    contentItem: Row {
        spacing: 4
        Icon {
            anchors.verticalCenter: parent.verticalCenter
            visible: button.symbol.length > 0
            name: button.symbol
            size: 11
            color: button.foreground
        }
        Text {
            text: button.text
            textFormat: Text.PlainText
            font.family: Fonts.sans
            font.pixelSize: 11
            color: button.foreground
        }
    }
    background: Rectangle {
        radius: 4
        color: button.tinted ? Qt.alpha(button.tint, 0.12) : "white"
        border.width: 1
        border.color: button.tinted ? Qt.alpha(button.tint, 0.3) : Qt.alpha(ZvPalette.ink, 0.18)
        opacity: button.down ? 0.75 : 1
    }
}
