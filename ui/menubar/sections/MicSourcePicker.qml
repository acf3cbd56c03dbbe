import QtQuick
import Zorvane

// The mic-source picker: silence, the agent's voice or the real microphone.
// Empty for now: with no height it takes no room (and no spacing) in the popover.
Item {
    required property AppState appState

    implicitHeight: 0
}
