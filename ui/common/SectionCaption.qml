import QtQuick
import Zorvane

// The caption above every popover section and card: the text verbatim, shown in capitals.
Text {
    font.family: Fonts.mono
    font.pixelSize: 9
    font.letterSpacing: 2
    font.capitalization: Font.AllUppercase
    color: ZvPalette.inkMuted
    textFormat: Text.PlainText
}
