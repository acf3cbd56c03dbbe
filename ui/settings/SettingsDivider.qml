import QtQuick
import Zorvane

// A thin rule across a pane, in ink at 10 %, with 6 above and below.
Item {
    width: parent ? parent.width : 0
    implicitHeight: 13

    Rectangle {
        y: 6
        width: parent.width
        height: 1
        color: Qt.alpha(ZvPalette.ink, 0.1)
    }
}
