import QtQuick
import Zorvane

// A capsule badge stating a status in a word or two ("GRANTED"): the text verbatim (callers pass
// upper-case words; the pill never changes case) in the tint, on the tint at 10 %, 8 px on either
// side. The letter spacing also follows the last letter: that space is no part of the text's
// width here, so the letters sit in the middle.
Rectangle {
    id: pill
    property string text
    property color tint: ZvPalette.inkMuted

    implicitWidth: label.implicitWidth - label.font.letterSpacing + 16
    implicitHeight: label.implicitHeight + 6
    radius: height / 2
    color: Qt.alpha(tint, 0.1)

    Text {
        id: label
        objectName: "pillText"
        anchors.centerIn: parent
        anchors.horizontalCenterOffset: font.letterSpacing / 2
        text: pill.text
        textFormat: Text.PlainText
        font.family: Fonts.mono
        font.pixelSize: 9
        font.letterSpacing: 2
        color: pill.tint
    }
}
