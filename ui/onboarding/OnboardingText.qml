import QtQuick
import Zorvane

// A text of the wizard's pages in one of its styles: "headline" (26 serif), "title" (20 serif),
// "body" (13 sans, secondary ink) or "hint" (serif italic, muted; 11 unless its size is set).
// `lineGap` adds that much room between the lines of a wrapped text.
Text {
    id: text
    property string style: "body"
    property real lineGap: 0

    readonly property bool serif: style !== "body"

    width: parent ? parent.width : implicitWidth
    textFormat: Text.PlainText
    wrapMode: Text.Wrap
    font.family: serif ? Fonts.serif : Fonts.sans
    font.italic: style === "hint"
    font.pixelSize: style === "headline" ? 26 : style === "title" ? 20 : style === "hint" ? 11 : 13
    color: style === "body" ? ZvPalette.inkSecondary : style === "hint" ? ZvPalette.inkMuted : ZvPalette.ink
    lineHeightMode: Text.FixedHeight
    lineHeight: Math.ceil(metrics.height) + lineGap

    FontMetrics {
        id: metrics
        font: text.font
    }
}
