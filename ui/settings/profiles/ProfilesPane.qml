import QtQuick
import QtQuick.Templates as T
import Zorvane

// The pane of the settings section "profiles": how many profiles there are, "New profile", and a
// card per profile in the store's order (or the empty state), with the editor sheet and the delete
// confirmation. Every change goes through the profile store, which keeps it.
Column {
    id: pane
    required property AppState appState

    width: parent ? parent.width : 600
    spacing: 14

    ProfilesPaneController {
        id: controller
        appState: pane.appState
        // A profile added while every card is made: nothing moves, so nothing else would make its card.
        onCountChanged: pane.showCardsInView()
    }

    // Cards are made as they scroll into view: whenever the last card made ends less than a screen
    // below the bottom of the scrolling view around the pane (or of the window), a few more are.
    property Flickable scroller: null
    function showCardsInView() {
        if (cardRepeater.count >= controller.count || !pane.Window.window) return;
        const top = scroller ? pane.mapToItem(scroller.contentItem, 0, cards.y).y : pane.mapToItem(null, 0, cards.y).y;
        const bottom = scroller ? scroller.contentY + 2 * scroller.height : 2 * pane.Window.height;
        if (top + cards.height < bottom) controller.showCards(cardRepeater.count + 8);
    }
    Component.onCompleted: {
        for (let p = parent; p; p = p.parent) {
            if (p instanceof Flickable) {
                scroller = p;
                break;
            }
        }
        showCardsInView();
    }
    Connections {
        target: pane.scroller
        function onContentYChanged() { pane.showCardsInView() }
        function onHeightChanged() { pane.showCardsInView() }
    }

    Item {
        width: pane.width
        height: newButton.implicitHeight
        Text {
            objectName: "profileCount"
            anchors.verticalCenter: parent.verticalCenter
            text: controller.countText
            textFormat: Text.PlainText
            font.family: Fonts.mono
            font.pixelSize: 11
            color: ZvPalette.inkMuted
        }
        SettingsButton {
            id: newButton
            objectName: "newProfile"
            x: parent.width - width
            text: qsTr("New profile")
            symbol: "plus"
            prominent: true
            tint: ZvPalette.accentBlue
            onClicked: controller.newProfile()
        }
    }

    Item {
        objectName: "emptyState"
        visible: controller.count === 0
        width: pane.width
        height: visible ? emptyColumn.implicitHeight + 80 : 0

        Rectangle {
            anchors.fill: parent
            radius: 8
            color: Qt.alpha(ZvPalette.hairline, 0.3)
        }
        // A 1-wide dashed outline, dashes and gaps of 4.
        Canvas {
            anchors.fill: parent
            onWidthChanged: requestPaint()
            onHeightChanged: requestPaint()
            onPaint: {
                const ctx = getContext("2d");
                ctx.reset();
                ctx.strokeStyle = Qt.alpha(ZvPalette.ink, 0.08);
                ctx.lineWidth = 1;
                ctx.setLineDash([4, 4]);
                ctx.beginPath();
                ctx.roundedRect(0.5, 0.5, width - 1, height - 1, 8, 8);
                ctx.stroke();
            }
        }
        Column {
            id: emptyColumn
            anchors.centerIn: parent
            spacing: 10
            Icon {
                anchors.horizontalCenter: parent.horizontalCenter
                name: "person.2"
                size: 30
                color: ZvPalette.inkMuted
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: qsTr("No profiles yet")
                textFormat: Text.PlainText
                font.family: Fonts.serif
                font.pixelSize: 14
                color: ZvPalette.ink
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: qsTr("Create one for every meeting type — standup, client call, 1:1.")
                textFormat: Text.PlainText
                font.family: Fonts.serif
                font.italic: true
                font.pixelSize: 11
                color: ZvPalette.inkMuted
            }
        }
    }

    Column {
        id: cards
        objectName: "cards"
        visible: controller.count > 0
        width: pane.width
        spacing: 10
        onHeightChanged: pane.showCardsInView()

        Repeater {
            id: cardRepeater
            model: controller.profiles
            delegate: ProfileCard {
                required property string profileId
                required property int index
                objectName: "card" + index
                width: pane.width
                onSetActive: controller.setActive(profileId)
                onEdit: controller.edit(profileId)
                onDuplicate: controller.duplicate(profileId)
                onRemove: controller.askDelete(profileId)
            }
        }
    }

    // The editor sheet, over the whole window; open while the controller holds an editor.
    T.Popup {
        id: sheet
        objectName: "editorSheet"
        parent: T.Overlay.overlay
        anchors.centerIn: parent
        modal: true
        closePolicy: T.Popup.NoAutoClose
        visible: controller.editor !== null
        padding: 0
        width: 560
        height: Math.min(640, parent ? parent.height : 640)
        onClosed: controller.closeEditor()

        T.Overlay.modal: Rectangle { color: Qt.alpha(ZvPalette.ink, 0.25) }
        background: Rectangle {
            color: ZvPalette.paper
            radius: 10
            border.width: 1
            border.color: Qt.alpha(ZvPalette.ink, 0.12)
        }
        contentItem: Loader {
            objectName: "editorLoader"
            active: controller.editor !== null
            sourceComponent: ProfileEditor {
                objectName: "profileEditor"
                editor: controller.editor
                color: "transparent"
            }
        }
    }

    // The delete confirmation for the profile the card's Delete named.
    T.Popup {
        id: alert
        objectName: "deleteAlert"
        parent: T.Overlay.overlay
        anchors.centerIn: parent
        modal: true
        closePolicy: T.Popup.CloseOnEscape
        visible: controller.confirmingDelete
        padding: 20
        // A template popup has no size of its own: the dialog is as tall as what it holds, so its
        // background is behind the title, the message and the buttons whatever the name's length.
        width: 340
        implicitHeight: implicitContentHeight + topPadding + bottomPadding
        onClosed: controller.cancelDelete()

        T.Overlay.modal: Rectangle { color: Qt.alpha(ZvPalette.ink, 0.25) }
        background: Rectangle {
            color: ZvPalette.paper
            radius: 10
            border.width: 1
            border.color: Qt.alpha(ZvPalette.ink, 0.12)
        }
        contentItem: Column {
            spacing: 10
            Text {
                objectName: "deleteTitle"
                width: parent.width
                text: controller.deleteTitle
                textFormat: Text.PlainText
                wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                font.family: Fonts.serif
                font.pixelSize: 16
                color: ZvPalette.ink
            }
            Text {
                objectName: "deleteMessage"
                width: parent.width
                text: qsTr("Removes the profile, its system prompt and any attached knowledge files. This can't be undone.")
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.family: Fonts.sans
                font.pixelSize: 12
                color: ZvPalette.inkSecondary
            }
            Item {
                width: parent.width
                height: alertButtons.height + 6
                Row {
                    id: alertButtons
                    objectName: "deleteButtons"
                    y: 6
                    x: parent.width - width
                    spacing: 8
                    SettingsButton {
                        objectName: "deleteCancel"
                        text: qsTr("Cancel")
                        onClicked: controller.cancelDelete()
                    }
                    SettingsButton {
                        objectName: "deleteConfirm"
                        text: qsTr("Delete")
                        prominent: true
                        tint: ZvPalette.alertRed
                        onClicked: controller.confirmDelete()
                    }
                }
            }
        }
    }
}
