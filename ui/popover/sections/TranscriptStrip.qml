import QtQuick
import Zorvane

// The scrolling part of the transcript card: `user`, the latest sentence recognised from the
// meeting, and `agent`, the agent's latest reply, each in its row while it is not empty (a text of
// blanks is not empty), else an idle line. At least 52 px tall; past 80 px it scrolls.
Flickable {
    id: strip
    required property string user
    required property string agent

    objectName: "transcriptStrip"
    height: Math.min(80, Math.max(52, contentHeight))
    contentHeight: rows.implicitHeight
    boundsBehavior: Flickable.StopAtBounds
    clip: true

    Column {
        id: rows
        x: 10
        width: strip.width - 20
        topPadding: 6
        bottomPadding: 6
        spacing: 4

        Text {
            objectName: "idleLine"
            visible: strip.user.length === 0 && strip.agent.length === 0
            width: parent.width
            text: "idle — transcript will stream once the agent is active"
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.family: Fonts.mono
            font.pixelSize: 11
            color: ZvPalette.inkMuted
        }
        TranscriptRow {
            objectName: "userRow"
            visible: strip.user.length > 0
            width: parent.width
            label: "you"
            tint: ZvPalette.ink
            text: strip.user
        }
        TranscriptRow {
            objectName: "agentRow"
            visible: strip.agent.length > 0
            width: parent.width
            label: "agent"
            tint: ZvPalette.accentBlue
            text: strip.agent
        }
    }
}
