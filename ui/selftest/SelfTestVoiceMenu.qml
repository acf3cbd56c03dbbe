import QtQuick
import QtQuick.Templates as T
import Zorvane

// The self-test's voice menu, under its button: one line per item of `items` (the controller's
// voiceItems: the profile's voice, a separator, the account's voices), a checkmark before the
// chosen one. Choosing a line emits chosen() with its voice id (empty: the profile's voice) and
// closes the menu.
T.Popup {
    id: menu
    property var items: []
    signal chosen(string voiceID)

    padding: 4
    implicitWidth: Math.max(180, lines.implicitWidth + leftPadding + rightPadding)
    implicitHeight: lines.implicitHeight + topPadding + bottomPadding

    background: Rectangle {
        radius: 6
        color: "white"
        border.width: 1
        border.color: Qt.alpha(ZvPalette.ink, 0.18)
    }

    contentItem: Column {
        id: lines
        objectName: "voiceMenuItems"

        Repeater {
            model: menu.items

            delegate: Item {
                id: line
                required property var modelData
                required property int index
                readonly property bool separator: modelData.kind === "separator"

                width: lines.width
                implicitWidth: separator ? 0 : choice.implicitWidth
                implicitHeight: separator ? 9 : choice.implicitHeight

                Rectangle {
                    objectName: "voiceMenuSeparator"
                    visible: line.separator
                    anchors.verticalCenter: parent.verticalCenter
                    x: 6
                    width: parent.width - 12
                    height: 1
                    color: Qt.alpha(ZvPalette.ink, 0.1)
                }

                T.AbstractButton {
                    id: choice
                    objectName: "voiceMenuItem" + line.index
                    visible: !line.separator
                    width: parent.width
                    text: line.modelData.text
                    checkable: false
                    checked: line.modelData.checked
                    hoverEnabled: true
                    leftPadding: 6
                    rightPadding: 12
                    topPadding: 4
                    bottomPadding: 4
                    implicitWidth: implicitContentWidth + leftPadding + rightPadding
                    implicitHeight: implicitContentHeight + topPadding + bottomPadding
                    Accessible.name: text
                    // Choosing rebuilds the lines, this one included: nothing of it is used after.
                    onClicked: {
                        const voiceID = line.modelData.voiceID;
                        menu.close();
                        menu.chosen(voiceID);
                    }

                    contentItem: Row {
                        spacing: 4
                        Item {
                            width: 14
                            height: 14
                            anchors.verticalCenter: parent.verticalCenter
                            Icon {
                                objectName: "voiceMenuCheck"
                                anchors.centerIn: parent
                                visible: choice.checked
                                name: "checkmark"
                                size: 11
                                color: choice.hovered ? "white" : ZvPalette.ink
                            }
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: choice.text
                            textFormat: Text.PlainText
                            font.family: Fonts.sans
                            font.pixelSize: 12
                            color: choice.hovered ? "white" : ZvPalette.ink
                        }
                    }
                    background: Rectangle {
                        radius: 4
                        color: choice.hovered ? ZvPalette.accentBlue : "transparent"
                    }
                }
            }
        }
    }
}
