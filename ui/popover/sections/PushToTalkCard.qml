import QtQuick
import QtQuick.Layouts
import Zorvane

// The push-to-talk card: the hold button (push-to-talk for as long as it is pressed), what the
// microphone carries now, and the combination, re-recordable in place. Amber while push-to-talk
// is held, whether by the button or the hot key.
Rectangle {
    id: card
    required property AppState appState
    readonly property bool held: ptt.held

    implicitHeight: content.implicitHeight + 12
    radius: 4
    color: held ? Qt.alpha(ZvPalette.accentAmberTint, 0.5) : Qt.alpha(ZvPalette.paperShade, 0.45)
    border.width: 1
    border.color: held ? Qt.alpha(ZvPalette.accentAmber, 0.5) : Qt.alpha(ZvPalette.ink, 0.1)
    Behavior on color { ColorAnimation { duration: 150; easing.type: Easing.InOutQuad } }
    Behavior on border.color { ColorAnimation { duration: 150; easing.type: Easing.InOutQuad } }

    PushToTalkController {
        id: ptt
        appState: card.appState
    }

    RowLayout {
        id: content
        x: 10
        y: 6
        width: card.width - 20
        spacing: 10

        HoldButton {
            id: holdButton
            held: card.held
            onPressedChanged: pressed ? ptt.press() : ptt.release()
            onMoved: ptt.press()
        }

        Column {
            spacing: 3
            Row {
                spacing: 6
                SectionCaption {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "push to talk"
                }
                // What the microphone carries now. The letter spacing after the last letter is
                // left out, as in StatusPill, so that dot and label sit in the middle.
                Rectangle {
                    objectName: "modeBadge"
                    anchors.verticalCenter: parent.verticalCenter
                    implicitWidth: badge.implicitWidth - badgeText.font.letterSpacing + 14
                    implicitHeight: badge.implicitHeight + 6
                    radius: height / 2
                    color: Qt.alpha(ptt.badgeColor, 0.1)
                    Row {
                        id: badge
                        anchors.centerIn: parent
                        anchors.horizontalCenterOffset: badgeText.font.letterSpacing / 2
                        spacing: 5
                        Rectangle {
                            anchors.verticalCenter: parent.verticalCenter
                            width: 5
                            height: 5
                            radius: 2.5
                            color: ptt.badgeColor
                            opacity: card.held ? 1 : 0.85
                        }
                        Text {
                            id: badgeText
                            objectName: "modeBadgeText"
                            anchors.verticalCenter: parent.verticalCenter
                            text: ptt.badgeText
                            textFormat: Text.PlainText
                            font.family: Fonts.mono
                            font.pixelSize: 9
                            font.letterSpacing: 1.8
                            color: ptt.badgeColor
                        }
                    }
                }
            }
            KeyRecorderField {
                id: keyField
                objectName: "keyField"
                appState: card.appState
                compact: true
            }
            // Why the key just pressed can't be the push-to-talk key; only while recording.
            Text {
                objectName: "keyFieldHint"
                visible: keyField.hint.length > 0
                width: content.width - holdButton.width - content.spacing
                text: keyField.hint
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.family: Fonts.serif
                font.italic: true
                font.pixelSize: 11
                color: ZvPalette.accentAmber
            }
        }

        Item { Layout.fillWidth: true }
    }
}
