import QtQuick
import QtQuick.Templates as T
import Zorvane

// The vertical scroll indicator of every scrolling area: a thin rounded handle along the right
// edge, shown while the content is taller than the area (AsNeeded, the default) and not at all
// while it fits. It can be dragged; the wheel scrolls the area itself.
T.ScrollBar {
    id: bar
    policy: T.ScrollBar.AsNeeded
    visible: policy === T.ScrollBar.AlwaysOn || (policy === T.ScrollBar.AsNeeded && size < 1.0)
    padding: 2
    minimumSize: 0.08
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding

    contentItem: Rectangle {
        implicitWidth: 6
        implicitHeight: 6
        radius: width / 2
        color: Qt.alpha(ZvPalette.ink, bar.pressed ? 0.45 : 0.25)
    }
}
