import QtQuick
import Zorvane

// One turn in the transcript card: the speaker's label in a 36 px column, then the text, wrapped.
Item {
    id: row
    property string label
    property color tint
    property string text

    implicitHeight: Math.max(labelText.implicitHeight, body.implicitHeight)

    Text {
        id: labelText
        width: 36
        y: body.baselineOffset - baselineOffset
        text: row.label
        textFormat: Text.PlainText
        font.family: Fonts.mono
        font.pixelSize: 9
        font.letterSpacing: 1.4
        font.capitalization: Font.AllUppercase
        color: Qt.alpha(row.tint, 0.7)
    }
    Text {
        id: body
        objectName: row.objectName + "Text"
        x: 42
        width: row.width - x
        text: row.text
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.family: Fonts.mono
        font.pixelSize: 11
        color: Qt.alpha(ZvPalette.ink, 0.85)
    }
}
