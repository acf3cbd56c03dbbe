import QtQuick
import QtQuick.Templates as T
import Zorvane

// Help text for the item it is declared in (its parent), shown a moment after the pointer rests on
// it: under the item, centred unless the view places it otherwise, wrapped at maximumWidth, and
// pushed inside the window by its margins when the item sits near an edge.
T.ToolTip {
    id: tip
    property real maximumWidth: 240

    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height + 4 : 0
    margins: 6
    padding: 6
    delay: 600
    implicitWidth: Math.min(maximumWidth, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: implicitContentHeight + topPadding + bottomPadding

    contentItem: Text {
        text: tip.text
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.family: Fonts.sans
        font.pixelSize: 11
        color: ZvPalette.ink
    }
    background: Rectangle {
        radius: 4
        color: "white"
        border.width: 1
        border.color: Qt.alpha(ZvPalette.ink, 0.18)
    }
}
