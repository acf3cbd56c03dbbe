import QtQuick
import Zorvane

// The active-profile section: its caption row with the monitor toggle, and the active profile's card.
// Empty for now: with no height it takes no room (and no spacing) in the popover.
Item {
    required property AppState appState

    implicitHeight: 0
}
