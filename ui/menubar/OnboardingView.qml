import QtQuick
import Zorvane

// Root of the onboarding window ("Welcome to Zorvane"): the first-run wizard, starting at `step`.
// Emitting complete() closes the window; the view never closes it itself.
Rectangle {
    id: root
    required property AppState appState
    // The wizard's step shown first: 0 welcome, 1 consent, 2 micPermission, 3 screenPermission,
    // 4 driver, 5 voiceClone, 6 done.
    required property int step
    signal complete()

    implicitWidth: 640
    implicitHeight: 560
    color: ZvPalette.paper
}
