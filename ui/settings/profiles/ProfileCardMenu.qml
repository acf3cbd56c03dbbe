import QtQuick
import QtQuick.Templates as T
import Zorvane

// The profile card's menu: Edit, Duplicate, a divider, then Delete in red. Choosing an item closes
// the menu and emits its signal.
T.Popup {
    id: menu
    signal edit()
    signal duplicate()
    signal remove()

    padding: 4
    implicitWidth: Math.max(150, items.implicitWidth + leftPadding + rightPadding)
    implicitHeight: items.implicitHeight + topPadding + bottomPadding

    background: Rectangle {
        radius: 6
        color: "white"
        border.width: 1
        border.color: Qt.alpha(ZvPalette.ink, 0.18)
    }

    component MenuLine: T.AbstractButton {
        id: item
        property bool destructive: false
        readonly property color foreground: destructive ? ZvPalette.alertRed : ZvPalette.ink
        width: parent ? parent.width : implicitWidth
        hoverEnabled: true
        leftPadding: 10
        rightPadding: 12
        topPadding: 4
        bottomPadding: 4
        implicitWidth: implicitContentWidth + leftPadding + rightPadding
        implicitHeight: implicitContentHeight + topPadding + bottomPadding
        Accessible.name: text
        contentItem: Text {
            text: item.text
            textFormat: Text.PlainText
            font.family: Fonts.sans
            font.pixelSize: 12
            color: item.hovered ? "white" : item.foreground
        }
        background: Rectangle {
            radius: 4
            color: item.hovered ? (item.destructive ? ZvPalette.alertRed : ZvPalette.accentBlue) : "transparent"
        }
    }

    contentItem: Column {
        id: items
        MenuLine {
            objectName: "menuEdit"
            text: qsTr("Edit")
            onClicked: { menu.close(); menu.edit(); }
        }
        MenuLine {
            objectName: "menuDuplicate"
            text: qsTr("Duplicate")
            onClicked: { menu.close(); menu.duplicate(); }
        }
        Item {
            width: parent.width
            height: 9
            Rectangle {
                anchors.verticalCenter: parent.verticalCenter
                x: 6
                width: parent.width - 12
                height: 1
                color: Qt.alpha(ZvPalette.ink, 0.1)
            }
        }
        MenuLine {
            objectName: "menuDelete"
            text: qsTr("Delete")
            destructive: true
            onClicked: { menu.close(); menu.remove(); }
        }
    }
}
