import QtQuick
import Zorvane

// Root of the self-test window ("Test your double"), over the self-test engine `test`. Emitting
// close() closes the window, which stops the test; the view never closes it itself.
Rectangle {
    id: root
    required property AppState appState
    required property QtObject test
    signal close()

    implicitWidth: 560
    implicitHeight: 520
    color: ZvPalette.paper
}
