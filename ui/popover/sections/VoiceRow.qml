import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Zorvane

// The voice row: the meeting voice (or "Default (profile)") opening the menu of the account's
// voices. Each time it comes on screen (each showing of the popover) it asks for the voice list.
RowLayout {
    id: row
    required property AppState appState
    spacing: 8

    // On screen: shown, in a window that is shown.
    readonly property bool onScreen: visible && Window.visibility !== Window.Hidden
    onOnScreenChanged: if (onScreen) voices.refresh()

    VoiceRowController {
        id: voices
        appState: row.appState
    }

    SectionCaption { text: "voice" }

    T.AbstractButton {
        id: voiceButton
        objectName: "voiceMenuButton"
        Layout.fillWidth: true
        leftPadding: 10
        rightPadding: 10
        topPadding: 6
        bottomPadding: 6
        implicitHeight: implicitContentHeight + topPadding + bottomPadding
        Accessible.name: label.text
        onClicked: voiceMenu.open()

        contentItem: RowLayout {
            spacing: 6
            Text {
                id: label
                objectName: "voiceLabel"
                Layout.maximumWidth: voiceButton.availableWidth - 15
                text: voices.label
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font.family: Fonts.serif
                font.italic: true
                font.pixelSize: 13
                color: ZvPalette.ink
            }
            Icon {
                name: "chevron.up.chevron.down"
                size: 9
                color: ZvPalette.inkMuted
            }
            Item { Layout.fillWidth: true }
        }
        background: Rectangle {
            radius: 4
            color: Qt.alpha(ZvPalette.hairline, 0.5)
            border.width: 1
            border.color: Qt.alpha(ZvPalette.ink, 0.18)
        }

        PullDownMenu {
            id: voiceMenu
            objectName: "voiceMenu"
            entries: visible ? voices.menu : []
            onTriggered: (action, value) => voices.activate(action, value)
        }
    }
}
