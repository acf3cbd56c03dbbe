import QtQuick
import QtQuick.Layouts
import Zorvane

// The transcript card: its "transcript · live" header over the strip of the latest sentence
// recognised from the meeting ("you") and the agent's latest reply.
Rectangle {
    id: card
    required property AppState appState

    implicitHeight: header.height + strip.height
    radius: 3
    color: Qt.alpha(ZvPalette.paperShade, 0.6)
    border.width: 1
    border.color: Qt.alpha(ZvPalette.ink, 0.1)
    clip: true

    TranscriptController {
        id: transcript
        appState: card.appState
    }

    Item {
        id: header
        width: parent.width
        height: caption.implicitHeight + 12

        Text {
            id: caption
            x: 10
            anchors.verticalCenter: parent.verticalCenter
            text: "transcript · live"
            textFormat: Text.PlainText
            font.family: Fonts.mono
            font.pixelSize: 8
            font.letterSpacing: 1.6
            font.capitalization: Font.AllUppercase
            color: ZvPalette.inkMuted
        }
        // The live dot, with its glow.
        Rectangle {
            anchors.centerIn: dot
            width: 11
            height: 11
            radius: 5.5
            color: Qt.alpha(ZvPalette.accentBlue, 0.18)
        }
        Rectangle {
            id: dot
            anchors.right: parent.right
            anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            width: 5
            height: 5
            radius: 2.5
            color: ZvPalette.accentBlue
        }
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: Qt.alpha(ZvPalette.ink, 0.1)
        }
    }

    TranscriptStrip {
        id: strip
        y: header.height
        width: parent.width
        user: transcript.user
        agent: transcript.agent
    }
}
