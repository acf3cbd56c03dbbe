import QtQuick
import QtQuick.Templates as T
import Zorvane

// A pull-down menu under the control that opens it: `entries` as a section's controller lists them
// (dividers, and items with a title, a check mark and an action); choosing an item closes the menu
// and emits triggered(action, value). Kept inside the window: a long list scrolls, and a title
// wider than the window is elided in the middle, which keeps the ends that tell names apart
// ("… copy").
T.Popup {
    id: menu
    property var entries: []
    signal triggered(string action, string value)

    y: parent ? parent.height + 2 : 0
    margins: 4
    padding: 4
    implicitWidth: Math.max(parent ? parent.width : 0, list.implicitWidth + leftPadding + rightPadding)
    implicitHeight: list.implicitHeight + topPadding + bottomPadding

    contentItem: Flickable {
        clip: true
        implicitHeight: list.implicitHeight
        contentHeight: list.implicitHeight
        boundsBehavior: Flickable.StopAtBounds

        Column {
            id: list
            width: parent.width

            Repeater {
                model: menu.entries

                Loader {
                    id: line
                    required property var modelData
                    width: list.width
                    sourceComponent: modelData.divider ? divider : item

                    Component {
                        id: divider
                        Item {
                            implicitHeight: 9
                            Rectangle {
                                anchors.verticalCenter: parent.verticalCenter
                                width: parent.width
                                height: 1
                                color: Qt.alpha(ZvPalette.ink, 0.1)
                            }
                        }
                    }
                    Component {
                        id: item
                        T.AbstractButton {
                            id: entry
                            objectName: "menu: " + line.modelData.title
                            text: line.modelData.title
                            hoverEnabled: true
                            leftPadding: 6
                            rightPadding: 10
                            topPadding: 4
                            bottomPadding: 4
                            implicitWidth: implicitContentWidth + leftPadding + rightPadding
                            implicitHeight: implicitContentHeight + topPadding + bottomPadding
                            Accessible.name: text
                            Accessible.checked: line.modelData.checked
                            onClicked: {
                                // Closing empties the entries (they are made while the menu is
                                // open) and ends this line with them: nothing after it is looked
                                // up through the line.
                                const popup = menu;
                                const action = line.modelData.action;
                                const value = line.modelData.value;
                                popup.close();
                                popup.triggered(action, value);
                            }

                            // Asks for the whole title's width; given less, the title is elided.
                            contentItem: Item {
                                implicitWidth: title.x + title.implicitWidth
                                implicitHeight: Math.max(check.implicitHeight, title.implicitHeight)
                                Icon {
                                    id: check
                                    objectName: "checkmark"
                                    anchors.verticalCenter: parent.verticalCenter
                                    name: "checkmark"
                                    size: 10
                                    color: ZvPalette.accentBlue
                                    opacity: line.modelData.checked ? 1 : 0
                                }
                                Text {
                                    id: title
                                    objectName: "menuItemTitle"
                                    x: check.width + 4
                                    width: parent.width - x
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: entry.text
                                    textFormat: Text.PlainText
                                    elide: Text.ElideMiddle
                                    maximumLineCount: 1
                                    font.family: Fonts.sans
                                    font.pixelSize: 12
                                    color: ZvPalette.ink
                                }
                            }
                            background: Rectangle {
                                radius: 3
                                color: entry.hovered || entry.down ? ZvPalette.accentBlueTint : "transparent"
                            }
                        }
                    }
                }
            }
        }
    }

    background: Rectangle {
        radius: 4
        color: ZvPalette.paper
        border.width: 1
        border.color: Qt.alpha(ZvPalette.ink, 0.18)
    }
}
