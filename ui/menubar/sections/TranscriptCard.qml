import QtQuick
import Zorvane

// The transcript card: the live conversation's last turns.
// Empty for now: with no height it takes no room (and no spacing) in the popover.
Item {
    required property AppState appState

    implicitHeight: 0
}
