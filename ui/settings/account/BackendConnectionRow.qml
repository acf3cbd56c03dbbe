import QtQuick
import QtQuick.Templates as T
import Zorvane

// The first block of the Account pane: whether a session token is stored, with sign-in, sign-out
// and sign-in-again, and behind the collapsed "Developer options" the backend address and the
// session token as editable fields. `revealToken` belongs to the pane, which flips it on
// `toggleReveal`.
Column {
    id: root
    required property AppState appState
    required property bool revealToken
    signal toggleReveal()

    width: parent ? parent.width : implicitWidth
    spacing: 12

    BackendConnectionController {
        id: controller
        appState: root.appState
    }

    component SmallCaps: Text {
        textFormat: Text.PlainText
        font.family: Fonts.mono
        font.pixelSize: 9
        font.letterSpacing: 2.4
        color: ZvPalette.inkMuted
    }

    component Note: Text {
        width: parent ? parent.width : implicitWidth
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.family: Fonts.serif
        font.italic: true
        font.pixelSize: 11
        color: ZvPalette.inkMuted
    }

    // A rounded-border text field whose every edit goes out through `edited`.
    component Field: Rectangle {
        id: field
        property alias text: input.text
        property alias echoMode: input.echoMode
        property string placeholder
        signal edited(string text)

        width: parent ? parent.width : implicitWidth
        implicitHeight: input.implicitHeight + 10
        radius: 5
        color: "white"
        border.width: 1
        border.color: input.activeFocus ? Qt.alpha(ZvPalette.accentBlue, 0.6) : Qt.alpha(ZvPalette.ink, 0.18)

        TextInput {
            id: input
            x: 8
            width: parent.width - 16
            anchors.verticalCenter: parent.verticalCenter
            clip: true
            selectByMouse: true
            font.family: Fonts.mono
            font.pixelSize: 12
            color: ZvPalette.ink
            selectionColor: Qt.alpha(ZvPalette.accentBlue, 0.3)
            selectedTextColor: ZvPalette.ink
            onTextEdited: field.edited(text)
        }
        Text {
            x: input.x
            anchors.verticalCenter: parent.verticalCenter
            visible: input.text.length === 0
            text: field.placeholder
            textFormat: Text.PlainText
            font: input.font
            color: Qt.alpha(ZvPalette.ink, 0.3)
        }
    }

    Column {
        objectName: "signInCard"
        width: parent.width
        spacing: 6

        Item {
            width: parent.width
            // Signed out, nothing stands in the pill's place.
            implicitHeight: Math.max(signInLabel.implicitHeight, signedInPill.visible ? signedInPill.implicitHeight : 0)
            SmallCaps {
                id: signInLabel
                anchors.verticalCenter: parent.verticalCenter
                text: qsTr("SIGN IN")
            }
            StatusPill {
                id: signedInPill
                objectName: "signedInPill"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                visible: controller.signedIn
                text: qsTr("SIGNED IN")
                tint: ZvPalette.accentBlue
            }
        }

        Row {
            visible: controller.signedIn
            spacing: 8
            SettingsButton {
                objectName: "signOutButton"
                text: qsTr("Sign out")
                onClicked: controller.signOut()
            }
            SettingsButton {
                objectName: "signInAgainButton"
                text: qsTr("Sign in again")
                tint: ZvPalette.accentBlue
                onClicked: controller.signIn()
            }
        }
        Note {
            objectName: "signedInNote"
            visible: controller.signedIn
            text: qsTr("Your sign-in stays valid for ~1 hour. We'll auto-renew when you're using the agent.")
        }

        SettingsButton {
            objectName: "signInButton"
            visible: !controller.signedIn
            text: qsTr("Sign in with email")
            symbol: "envelope"
            prominent: true
            tint: ZvPalette.accentBlue
            onClicked: controller.signIn()
        }
        Note {
            objectName: "signedOutNote"
            visible: !controller.signedIn
            text: qsTr("Opens your browser. We email a one-click link; the app receives it back automatically.")
        }

        Text {
            objectName: "pageError"
            visible: controller.pageError.length > 0
            width: parent.width
            text: controller.pageError
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.family: Fonts.sans
            font.pixelSize: 11
            color: ZvPalette.alertRed
        }
    }

    Column {
        id: developerOptions
        objectName: "developerOptions"
        property bool expanded: false
        width: parent.width

        T.AbstractButton {
            id: disclosure
            objectName: "developerOptionsToggle"
            text: qsTr("Developer options")
            implicitWidth: implicitContentWidth
            implicitHeight: implicitContentHeight
            Accessible.name: text
            onClicked: developerOptions.expanded = !developerOptions.expanded

            contentItem: Row {
                spacing: 6
                Icon {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "chevron.right"
                    size: 10
                    rotation: developerOptions.expanded ? 90 : 0
                    color: ZvPalette.inkMuted
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: disclosure.text
                    textFormat: Text.PlainText
                    font.family: Fonts.mono
                    font.pixelSize: 11
                    font.letterSpacing: 1.6
                    color: ZvPalette.inkMuted
                }
            }
        }

        Column {
            objectName: "developerFields"
            visible: developerOptions.expanded
            width: parent.width
            topPadding: 8
            spacing: 6

            SmallCaps { text: qsTr("BACKEND URL") }
            Field {
                objectName: "backendField"
                text: controller.backendURL
                placeholder: "ws://localhost:4000"
                onEdited: text => controller.backendURL = text
            }
            Item {
                width: parent.width
                implicitHeight: Math.max(tokenLabel.implicitHeight, revealButton.implicitHeight)
                SmallCaps {
                    id: tokenLabel
                    anchors.verticalCenter: parent.verticalCenter
                    text: qsTr("SESSION TOKEN")
                }
                T.AbstractButton {
                    id: revealButton
                    objectName: "revealButton"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    text: root.revealToken ? qsTr("Hide") : qsTr("Show")
                    implicitWidth: implicitContentWidth
                    implicitHeight: implicitContentHeight
                    Accessible.name: text
                    onClicked: root.toggleReveal()
                    contentItem: Text {
                        text: revealButton.text
                        textFormat: Text.PlainText
                        font.family: Fonts.sans
                        font.pixelSize: 11
                        color: ZvPalette.accentBlue
                        opacity: revealButton.down ? 0.6 : 1
                    }
                }
            }
            Field {
                objectName: "tokenField"
                text: controller.sessionToken
                echoMode: root.revealToken ? TextInput.Normal : TextInput.Password
                placeholder: "eyJ…"
                onEdited: text => controller.sessionToken = text
            }
        }
    }
}
