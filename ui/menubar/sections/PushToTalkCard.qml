import QtQuick
import Zorvane

// The push-to-talk card: the combination, the hold button and the push-to-talk-only switch.
// Empty for now: with no height it takes no room (and no spacing) in the popover.
Item {
    required property AppState appState

    implicitHeight: 0
}
