import QtQuick
import Zorvane

// An explanation under a settings row: the text verbatim in small serif italic, starting under the
// rows' controls (150 from the pane's leading edge) and wrapping onto as many lines as it needs.
Text {
    width: parent ? parent.width : implicitWidth
    leftPadding: 150
    wrapMode: Text.Wrap
    textFormat: Text.PlainText
    font.family: Fonts.serif
    font.italic: true
    font.pixelSize: 11
    color: ZvPalette.inkMuted
}
