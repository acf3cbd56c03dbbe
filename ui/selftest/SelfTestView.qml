import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Zorvane

// Root of the self-test window ("Test your double"), over the self-test engine `test`: the status
// badge, the voice menu, the level meter, the two mute buttons, the live transcript and the action
// row. Emitting close() closes the window, which stops the test; the view never closes it itself.
Rectangle {
    id: root
    required property AppState appState
    required property QtObject test
    signal close()

    implicitWidth: 560
    implicitHeight: 560
    color: ZvPalette.paper

    SelfTestController {
        id: controller
        test: root.test
        onLastTurnChanged: transcript.followLastTurn()
    }

    Component.onCompleted: controller.loadVoices()

    component Divider: Rectangle {
        Layout.fillWidth: true
        implicitHeight: 1
        color: Qt.alpha(ZvPalette.ink, 0.1)
    }

    component Hint: Text {
        textFormat: Text.PlainText
        font.family: Fonts.serif
        font.italic: true
        font.pixelSize: 11
        color: ZvPalette.inkMuted
    }

    component Caption: Text {
        textFormat: Text.PlainText
        font.family: Fonts.mono
        font.pixelSize: 9
        font.letterSpacing: 2
        color: ZvPalette.inkMuted
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Header: eyebrow and title, the status badge.
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 22
            Layout.rightMargin: 22
            Layout.topMargin: 16
            Layout.bottomMargin: 16
            spacing: 8

            Column {
                spacing: 2
                Text {
                    text: "ZORVANE · TEST"
                    textFormat: Text.PlainText
                    font.family: Fonts.mono
                    font.pixelSize: 10
                    font.letterSpacing: 2.4
                    color: ZvPalette.inkMuted
                }
                Text {
                    text: qsTr("Talk to your double")
                    textFormat: Text.PlainText
                    font.family: Fonts.serif
                    font.pixelSize: 20
                    color: ZvPalette.ink
                }
            }
            Item { Layout.fillWidth: true }
            // The status badge: a pill with 4 above and below its text. A long error message that
            // doesn't fit beside the title takes a second line rather than pushing the window wider.
            Rectangle {
                id: badge
                objectName: "badge"
                property string text: controller.badgeText
                property color tint: controller.badgeColor

                Layout.fillWidth: true
                Layout.maximumWidth: implicitWidth
                implicitWidth: Math.ceil(badgeLabel.implicitWidth) + 17  // a whole pixel more: no wrap by rounding
                implicitHeight: badgeLabel.implicitHeight + 8
                radius: Math.min(height / 2, 9)
                color: Qt.alpha(tint, 0.1)

                Text {
                    id: badgeLabel
                    x: 8
                    width: parent.width - 16
                    anchors.verticalCenter: parent.verticalCenter
                    text: badge.text
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    font.family: Fonts.mono
                    font.pixelSize: 9
                    font.letterSpacing: 2
                    color: badge.tint
                }
            }
        }

        Divider {}

        // Controls: the voice menu and its refresh, the meter, the two mute buttons.
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 22
            Layout.rightMargin: 22
            Layout.topMargin: 10
            Layout.bottomMargin: 10
            spacing: 10

            Caption { text: "VOICE" }

            T.AbstractButton {
                id: voiceButton
                objectName: "voiceButton"
                text: controller.voiceLabel
                leftPadding: 10
                rightPadding: 10
                topPadding: 5
                bottomPadding: 5
                implicitWidth: implicitContentWidth + leftPadding + rightPadding
                implicitHeight: implicitContentHeight + topPadding + bottomPadding
                Accessible.name: text
                onClicked: {
                    voiceMenu.active = true;
                    voiceMenu.item.menu.open();
                }

                contentItem: Row {
                    spacing: 6
                    Text {
                        objectName: "voiceLabel"
                        anchors.verticalCenter: parent.verticalCenter
                        text: voiceButton.text
                        textFormat: Text.PlainText
                        font.family: Fonts.serif
                        font.pixelSize: 12
                        color: ZvPalette.ink
                    }
                    Icon {
                        anchors.verticalCenter: parent.verticalCenter
                        name: "chevron.up.chevron.down"
                        size: 9
                        color: ZvPalette.inkMuted
                    }
                }
                background: Rectangle {
                    radius: 4
                    color: Qt.alpha(ZvPalette.hairline, 0.5)
                    border.width: 1
                    border.color: Qt.alpha(ZvPalette.ink, 0.18)
                }

                // Made at the first opening: until then the window holds the view alone.
                Loader {
                    id: voiceMenu
                    active: false
                    sourceComponent: Item {
                        property alias menu: menu
                        SelfTestVoiceMenu {
                            id: menu
                            y: voiceButton.height + 2
                            items: controller.voiceItems
                            onChosen: voiceID => controller.chooseVoice(voiceID)
                        }
                    }
                }
            }

            T.AbstractButton {
                id: refreshButton
                objectName: "refreshButton"
                padding: 2
                implicitWidth: implicitContentWidth + leftPadding + rightPadding
                implicitHeight: implicitContentHeight + topPadding + bottomPadding
                hoverEnabled: true
                Accessible.name: qsTr("Refresh voice list")
                contentItem: Icon {
                    name: "arrow.clockwise"
                    size: 10
                    color: ZvPalette.inkMuted
                }
                onClicked: controller.loadVoices()

                // Made while the pointer is over the button.
                Loader {
                    active: refreshButton.hovered
                    sourceComponent: ZvToolTip {
                        objectName: "refreshHelp"
                        parent: refreshButton
                        visible: true
                        text: qsTr("Refresh voice list")
                    }
                }
            }

            Item { Layout.fillWidth: true }

            // Level meter: a bar over a 70 wide track.
            Rectangle {
                implicitWidth: 70
                implicitHeight: 6
                radius: 2
                color: Qt.alpha(ZvPalette.hairline, 0.5)

                Rectangle {
                    objectName: "meterBar"
                    height: parent.height
                    radius: 2
                    width: controller.meterWidth
                    color: controller.meterColor
                    Behavior on width { NumberAnimation { duration: 80 } }
                }
            }

            SelfTestButton {
                objectName: "micButton"
                text: controller.micMuted ? qsTr("Mic off") : qsTr("Mic on")
                symbol: controller.micMuted ? "mic.slash.fill" : "mic.fill"
                prominent: true
                fontWeight: Font.Medium
                tint: controller.micMuted ? ZvPalette.alertRed : ZvPalette.accentBlue
                onClicked: controller.toggleMicMuted()
            }

            SelfTestButton {
                objectName: "speakerButton"
                text: controller.muted ? qsTr("Speaker off") : qsTr("Speaker")
                symbol: controller.muted ? "speaker.slash.fill" : "speaker.wave.2.fill"
                tint: controller.muted ? ZvPalette.alertRed : ZvPalette.inkSecondary
                onClicked: controller.toggleMuted()
            }
        }

        Divider {}

        // The transcript, or how the test works while it is empty.
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            Column {
                objectName: "emptyState"
                x: 20
                y: 20
                width: parent.width - 40
                spacing: 8
                visible: transcript.count === 0

                Text {
                    text: qsTr("How this works")
                    textFormat: Text.PlainText
                    font.family: Fonts.serif
                    font.pixelSize: 14
                    font.weight: Font.Medium
                    color: ZvPalette.ink
                }
                Text {
                    width: parent.width
                    text: qsTr("Click START, then speak. The agent replies in your cloned voice through your speakers — exactly what your meeting would hear. Nothing is routed to the virtual mic, so no risk of leaking.")
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.family: Fonts.sans
                    font.pixelSize: 12
                    lineHeightMode: Text.FixedHeight
                    lineHeight: Math.ceil(bodyMetrics.lineSpacing) + 3
                    color: ZvPalette.inkSecondary

                    FontMetrics {
                        id: bodyMetrics
                        font.family: Fonts.sans
                        font.pixelSize: 12
                    }
                }
            }

            ListView {
                id: transcript
                objectName: "transcript"
                anchors.fill: parent
                clip: true
                spacing: 10
                topMargin: 20
                bottomMargin: 20
                leftMargin: 20
                rightMargin: 20
                boundsBehavior: Flickable.StopAtBounds
                model: controller.transcript
                T.ScrollBar.vertical: ZvScrollBar { objectName: "transcriptScrollBar" }

                // Brings the last turn to the bottom of the visible area, eased over 0.2 s.
                function followLastTurn() {
                    scroll.stop();
                    const from = contentY;
                    positionViewAtEnd();
                    const to = contentY;
                    contentY = from;
                    if (to === from) return;
                    scroll.from = from;
                    scroll.to = to;
                    scroll.start();
                }

                NumberAnimation {
                    id: scroll
                    target: transcript
                    property: "contentY"
                    duration: 200
                    easing.type: Easing.OutQuad
                }

                delegate: Row {
                    id: turn
                    required property string turnId
                    required property bool isAgent
                    required property string text
                    required property int index

                    objectName: "turn" + index
                    width: ListView.view.width - 40
                    spacing: 10

                    Item {
                        width: 60
                        height: speaker.height + 4
                        Text {
                            id: speaker
                            y: 4
                            text: turn.isAgent ? "DOUBLE" : "YOU"
                            textFormat: Text.PlainText
                            font.family: Fonts.mono
                            font.pixelSize: 9
                            font.letterSpacing: 2
                            color: turn.isAgent ? ZvPalette.accentBlue : ZvPalette.inkMuted
                        }
                    }
                    Text {
                        width: turn.width - 70
                        text: turn.text
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.family: turn.isAgent ? Fonts.serif : Fonts.sans
                        font.pixelSize: 13
                        color: ZvPalette.ink
                    }
                }
            }
        }

        Divider {}

        // Actions: what the status allows, then "Close".
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 22
            Layout.rightMargin: 22
            Layout.topMargin: 14
            Layout.bottomMargin: 14
            spacing: 10

            readonly property bool canStart: controller.status === SelfTestController.Idle
                                             || controller.status === SelfTestController.Error
            readonly property bool connecting: controller.status === SelfTestController.Connecting
            readonly property bool live: controller.status === SelfTestController.Active

            SelfTestButton {
                objectName: "startButton"
                visible: parent.canStart
                text: qsTr("Start")
                symbol: "mic.fill"
                prominent: true
                tint: ZvPalette.accentBlue
                onClicked: controller.start()
            }
            Hint {
                visible: parent.canStart
                text: qsTr("speak naturally to test how your double sounds")
            }

            // A small spinner: eight dots fading round a circle.
            Item {
                id: spinner
                objectName: "spinner"
                visible: parent.connecting
                implicitWidth: 16
                implicitHeight: 16

                Repeater {
                    model: 8
                    Rectangle {
                        required property int index
                        x: 8 + 6 * Math.cos(index * Math.PI / 4) - 1.5
                        y: 8 + 6 * Math.sin(index * Math.PI / 4) - 1.5
                        width: 3
                        height: 3
                        radius: 1.5
                        color: ZvPalette.inkMuted
                        opacity: 0.2 + 0.8 * index / 7
                    }
                }
                RotationAnimator on rotation {
                    running: spinner.visible
                    from: 0
                    to: 360
                    duration: 1000
                    loops: Animation.Infinite
                }
            }
            Text {
                objectName: "connectingText"
                visible: parent.connecting
                text: qsTr("Connecting…")
                textFormat: Text.PlainText
                font.family: Fonts.sans
                font.pixelSize: 12
                color: ZvPalette.inkMuted
            }

            SelfTestButton {
                objectName: "stopButton"
                visible: parent.live
                text: qsTr("Stop")
                symbol: "stop.fill"
                prominent: true
                tint: ZvPalette.alertRed
                onClicked: controller.stop()
            }
            Hint {
                visible: parent.live
                text: qsTr("listening to mic · agent replies on speakers")
            }

            Item { Layout.fillWidth: true }

            SelfTestButton {
                objectName: "closeButton"
                text: qsTr("Close")
                tint: ZvPalette.ink
                onClicked: {
                    controller.stop();
                    root.close();
                }
            }
        }
    }
}
