import QtQuick
import QtQuick.Templates as T
import Zorvane

// The card on top of the popover while no session is stored: what signing in does, and the button
// that starts it in the browser. After a sign-in link that came too late it also says so.
Rectangle {
    id: card
    property bool linkExpired: false
    signal signIn()

    implicitHeight: content.implicitHeight + 24
    radius: 4
    color: Qt.alpha(ZvPalette.accentBlueTint, 0.5)
    border.width: 1
    border.color: Qt.alpha(ZvPalette.accentBlue, 0.35)

    Column {
        id: content
        x: 12
        y: 12
        width: card.width - 24
        spacing: 8

        SectionCaption { text: "welcome" }
        Text {
            objectName: "linkExpiredLine"
            width: parent.width
            visible: card.linkExpired
            text: qsTr("That sign-in link has expired. Sign in again.")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.family: Fonts.sans
            font.pixelSize: 12
            font.weight: Font.Medium
            color: ZvPalette.alertRed
        }
        Text {
            width: parent.width
            text: qsTr("Sign in to start your double.")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.family: Fonts.serif
            font.italic: true
            font.pixelSize: 14
            color: ZvPalette.ink
        }
        Text {
            width: parent.width
            text: qsTr("Opens your browser; we email a one-click link and the app receives it back automatically.")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.family: Fonts.sans
            font.pixelSize: 11
            color: Qt.alpha(ZvPalette.ink, 0.7)
        }
        T.AbstractButton {
            id: button
            objectName: "signInButton"
            text: qsTr("Sign in with email")
            leftPadding: 14
            rightPadding: 14
            topPadding: 8
            bottomPadding: 8
            implicitWidth: implicitContentWidth + leftPadding + rightPadding
            implicitHeight: implicitContentHeight + topPadding + bottomPadding
            Accessible.name: text
            onClicked: card.signIn()

            contentItem: Row {
                spacing: 6
                Icon {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "envelope.fill"
                    size: 12
                    color: "white"
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: button.text
                    textFormat: Text.PlainText
                    font.family: Fonts.sans
                    font.pixelSize: 12
                    font.weight: Font.Medium
                    color: "white"
                }
            }
            background: Rectangle {
                radius: 4
                color: ZvPalette.accentBlue
                opacity: button.down ? 0.85 : 1
            }
        }
    }
}
