import QtQuick
import Zorvane

// The card of the Permissions pane: a status dot, the title with its status word beside it, the
// explanation under them (and an error line when asked for), and the card's controls (its
// children) in a centred column at the trailing edge.
Rectangle {
    id: card
    property string title
    property string statusText
    property color statusColor: ZvPalette.inkMuted
    property string detail
    property bool errorShown: false
    property string errorText
    // A line of attention under the explanation (amber); shown when not empty.
    property string noteText
    default property alias controls: controlColumn.data

    width: parent ? parent.width : implicitWidth
    implicitWidth: 560
    implicitHeight: Math.max(texts.implicitHeight, controlColumn.implicitHeight) + 28
    radius: 6
    color: Qt.alpha(ZvPalette.hairline, 0.25)
    border.width: 1
    border.color: Qt.alpha(ZvPalette.ink, 0.08)

    Rectangle {
        objectName: "statusDot"
        x: 14
        y: 14 + 6
        width: 8
        height: 8
        radius: 4
        color: card.statusColor
    }

    Column {
        id: texts
        x: 14 + 8 + 12
        y: 14
        width: controlColumn.x - 12 - x
        spacing: 4

        Row {
            spacing: 8
            Text {
                text: card.title
                textFormat: Text.PlainText
                font.family: Fonts.serif
                font.pixelSize: 13
                color: ZvPalette.ink
            }
            Text {
                objectName: "statusLabel"
                anchors.verticalCenter: parent.verticalCenter
                text: card.statusText
                textFormat: Text.PlainText
                font.family: Fonts.mono
                font.pixelSize: 9
                font.letterSpacing: 2
                color: card.statusColor
            }
        }
        Text {
            width: parent.width
            text: card.detail
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.family: Fonts.sans
            font.pixelSize: 11
            color: ZvPalette.inkMuted
        }
        Text {
            objectName: "errorLine"
            visible: card.errorShown
            width: parent.width
            topPadding: 2
            text: card.errorText
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.family: Fonts.mono
            font.pixelSize: 11
            color: ZvPalette.alertRed
        }
        Text {
            objectName: "noteLine"
            visible: text.length > 0
            width: parent.width
            topPadding: 2
            text: card.noteText
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.family: Fonts.mono
            font.pixelSize: 11
            color: ZvPalette.accentAmber
        }
    }

    Column {
        id: controlColumn
        x: card.width - 14 - width
        y: 14
        spacing: 6
    }
}
