import QtQuick
import QtQuick.Templates as T
import Zorvane

// A small footer button: an optional symbol and the title shown in capitals, in `foreground` on
// `fill`, in a rounded rectangle. "Quit" is one without symbol and background.
T.AbstractButton {
    id: pill
    property string symbol
    property string title
    property color foreground: ZvPalette.inkSecondary
    property color fill: "transparent"

    leftPadding: 10
    rightPadding: 10
    topPadding: 6
    bottomPadding: 6
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    hoverEnabled: true
    Accessible.name: title

    contentItem: Row {
        spacing: 5
        Icon {
            anchors.verticalCenter: parent.verticalCenter
            visible: pill.symbol.length > 0
            name: pill.symbol
            size: 11
            color: pill.foreground
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: pill.title
            textFormat: Text.PlainText
            font.family: Fonts.mono
            font.pixelSize: 11
            font.letterSpacing: 1.4
            font.capitalization: Font.AllUppercase
            color: pill.foreground
        }
    }
    background: Rectangle {
        radius: 3
        color: pill.fill
        opacity: pill.down ? 0.7 : 1
    }
}
