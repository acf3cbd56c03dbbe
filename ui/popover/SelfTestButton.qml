import QtQuick
import QtQuick.Templates as T
import Zorvane

// A button of the self-test window: an optional symbol before the title. Prominent: white on a
// fill of the tint; otherwise the tint on a pale fill of it, outlined.
T.AbstractButton {
    id: button
    property string symbol
    property color tint: ZvPalette.inkSecondary
    property bool prominent: false
    property int fontWeight: Font.Normal
    readonly property color foreground: prominent ? "white" : tint

    leftPadding: 10
    rightPadding: 10
    topPadding: 4
    bottomPadding: 4
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: Math.max(22, implicitContentHeight + topPadding + bottomPadding)
    Accessible.name: text

    contentItem: Row {
        spacing: 5
        Icon {
            anchors.verticalCenter: parent.verticalCenter
            visible: button.symbol.length > 0
            name: button.symbol
            size: 12
            color: button.foreground
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: button.text
            textFormat: Text.PlainText
            font.family: Fonts.sans
            font.pixelSize: 11
            font.weight: button.fontWeight
            color: button.foreground
        }
    }
    background: Rectangle {
        radius: 5
        color: button.prominent ? button.tint : Qt.alpha(button.tint, 0.1)
        border.width: button.prominent ? 0 : 1
        border.color: Qt.alpha(button.tint, 0.3)
        opacity: button.down ? 0.8 : 1
    }
}
