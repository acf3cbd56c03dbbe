import QtQuick
import QtQuick.Templates as T
import Zorvane

// One profile in the Profiles pane: the active bar, the name ("Untitled" when empty) with the
// ACTIVE badge, the tone, the counts of knowledge files and rules and the voice mark, then "Use"
// (inactive cards only) and a menu of Edit, Duplicate and Delete. A double click anywhere edits.
// The card decides nothing: each control emits the signal its owner turns into an action.
Rectangle {
    id: card
    required property string name
    required property string tone
    required property int fileCount
    required property int ruleCount
    required property bool hasVoice
    required property bool isActive

    signal setActive()
    signal edit()
    signal duplicate()
    signal remove()

    width: parent ? parent.width : implicitWidth
    implicitWidth: 3 + 12 + texts.implicitWidth + 12 + controls.implicitWidth + 14
    implicitHeight: Math.max(texts.implicitHeight, controls.implicitHeight) + 24
    radius: 6
    color: isActive ? Qt.alpha(ZvPalette.accentBlueTint, 0.5) : Qt.alpha(ZvPalette.hairline, 0.3)
    border.width: 1
    border.color: isActive ? Qt.alpha(ZvPalette.accentBlue, 0.4) : Qt.alpha(ZvPalette.ink, 0.08)

    // Below the controls, so their own clicks stay theirs.
    TapHandler {
        acceptedButtons: Qt.LeftButton
        onDoubleTapped: card.edit()
    }

    // The bar keeps the card's left corners.
    Item {
        objectName: "activeBar"
        width: 3
        height: parent.height
        clip: true
        Rectangle {
            width: 3 + card.radius
            height: parent.height
            radius: card.radius
            color: card.isActive ? ZvPalette.accentBlue : "transparent"
        }
    }

    Column {
        id: texts
        x: 3 + 12
        y: 12
        width: Math.max(0, controls.x - 12 - x)
        spacing: 6

        Row {
            spacing: 8
            Text {
                id: nameText
                objectName: "cardName"
                width: Math.min(implicitWidth, texts.width - (badge.visible ? badge.width + 8 : 0))
                text: card.name.length > 0 ? card.name : qsTr("Untitled")
                textFormat: Text.PlainText
                // In the middle: a duplicate's " copy" stays in sight.
                elide: Text.ElideMiddle
                font.family: Fonts.serif
                font.pixelSize: 14
                color: ZvPalette.ink
            }
            Rectangle {
                id: badge
                objectName: "activeBadge"
                visible: card.isActive
                y: nameText.baselineOffset - badgeText.baselineOffset - 2
                width: badgeText.implicitWidth + 12
                height: badgeText.implicitHeight + 4
                radius: height / 2
                color: ZvPalette.accentBlueTint
                Text {
                    id: badgeText
                    x: 6
                    y: 2
                    text: qsTr("ACTIVE")
                    textFormat: Text.PlainText
                    font.family: Fonts.mono
                    font.pixelSize: 9
                    font.letterSpacing: 2
                    color: ZvPalette.accentBlue
                }
            }
        }

        Text {
            objectName: "cardTone"
            visible: card.tone.length > 0
            width: texts.width
            text: card.tone
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.family: Fonts.sans
            font.pixelSize: 11
            color: ZvPalette.inkMuted
        }

        Row {
            spacing: 12
            Repeater {
                model: [
                    {symbol: "doc.text", text: card.fileCount + " files", shown: true},
                    {symbol: "list.bullet", text: card.ruleCount + " rules", shown: true},
                    {symbol: "waveform", text: "voice", shown: card.hasVoice}
                ]
                delegate: Row {
                    required property var modelData
                    objectName: "count-" + modelData.symbol
                    visible: modelData.shown
                    spacing: 4
                    Icon {
                        anchors.verticalCenter: parent.verticalCenter
                        name: parent.modelData.symbol
                        size: 10
                        color: ZvPalette.inkMuted
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: parent.modelData.text
                        textFormat: Text.PlainText
                        font.family: Fonts.mono
                        font.pixelSize: 10
                        color: ZvPalette.inkMuted
                    }
                }
            }
        }
    }

    Row {
        id: controls
        x: card.width - 14 - width
        y: 12
        spacing: 6

        ProfileSmallButton {
            objectName: "useButton"
            anchors.verticalCenter: parent.verticalCenter
            visible: !card.isActive
            text: qsTr("Use")
            tint: ZvPalette.accentBlue
            onClicked: card.setActive()
        }

        T.AbstractButton {
            id: menuButton
            objectName: "menuButton"
            anchors.verticalCenter: parent.verticalCenter
            implicitWidth: 28
            implicitHeight: 24
            Accessible.name: qsTr("More")
            onClicked: {
                menuLoader.active = true;
                const menu = menuLoader.item;
                menu.opened ? menu.close() : menu.open();
            }
            contentItem: Item {
                Icon {
                    anchors.centerIn: parent
                    name: "ellipsis"
                    size: 14
                    color: ZvPalette.inkSecondary
                }
            }
            background: Rectangle {
                radius: 4
                color: menuButton.down || (menuLoader.item && menuLoader.item.opened) ? Qt.alpha(ZvPalette.ink, 0.08) : "transparent"
            }

            // Made at the first click: a long list of cards doesn't carry a menu each.
            Loader {
                id: menuLoader
                active: false
                sourceComponent: ProfileCardMenu {
                    y: menuButton.height + 2
                    x: menuButton.width - width
                    onEdit: card.edit()
                    onDuplicate: card.duplicate()
                    onRemove: card.remove()
                }
            }
        }
    }
}
