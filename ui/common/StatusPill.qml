import QtQuick
import Zorvane

// A capsule badge stating a status in a word or two ("GRANTED"): the text verbatim (callers pass
// upper-case words; the pill never changes case) in the tint, on the tint at 10 %.
Rectangle {
    id: pill
    property string text
    property color tint: ZvPalette.inkMuted

    implicitWidth: label.implicitWidth + 16
    implicitHeight: label.implicitHeight + 6
    radius: height / 2
    color: Qt.alpha(tint, 0.1)

    Text {
        id: label
        anchors.centerIn: parent
        text: pill.text
        textFormat: Text.PlainText
        font.family: Fonts.mono
        font.pixelSize: 9
        font.letterSpacing: 2
        color: pill.tint
    }
}
