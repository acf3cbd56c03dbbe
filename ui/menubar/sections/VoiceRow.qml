import QtQuick
import Zorvane

// The voice row: the meeting voice and its menu.
// Empty for now: with no height it takes no room (and no spacing) in the popover.
Item {
    required property AppState appState

    implicitHeight: 0
}
