import QtQuick
import QtQuick.Layouts
import Zorvane

// The mic-source picker: three tiles (silence, the agent's voice, the real microphone) sharing the
// width, hairlines between them; a tap selects its mode at once.
Column {
    id: picker
    required property AppState appState
    spacing: 6

    MicSourceController {
        id: source
        appState: picker.appState
    }

    SectionCaption { text: "mic source" }

    // Ink at 10 % behind the tiles shows in the 1 px gaps and around them as the outline.
    Rectangle {
        width: parent.width
        height: tiles.implicitHeight + 2
        radius: 3
        color: Qt.alpha(ZvPalette.ink, 0.1)

        RowLayout {
            id: tiles
            x: 1
            y: 1
            width: parent.width - 2
            spacing: 1

            MicSourceTile {
                objectName: "silenceTile"
                controller: source
                mode: "silence"
                title: "Muted"
                subtitle: "no audio out"
            }
            MicSourceTile {
                objectName: "agentTile"
                controller: source
                mode: "agent"
                title: "Your double"
                subtitle: "agent · PTT for you"
            }
            MicSourceTile {
                objectName: "realTile"
                controller: source
                mode: "real"
                title: "Passthrough"
                subtitle: "your mic only"
            }
        }
    }
}
