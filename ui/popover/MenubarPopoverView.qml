import QtQuick
import QtQuick.Layouts
import Zorvane

// The popover's content, under the tray icon (or in a small window on a desktop without a tray):
// the sign-in card while no session is stored, the sections, a divider and the footer. The host
// sizes its window to this view and connects the three action signals.
Rectangle {
    id: root
    required property AppState appState
    signal openSelfTest()
    signal openSettings()
    signal quit()

    implicitWidth: 360
    implicitHeight: stack.implicitHeight
    width: 360
    color: ZvPalette.paper

    PopoverFrameController {
        id: frame
        appState: root.appState
    }
    // Closing the popover (or its window) ends a notice it has shown.
    Connections {
        target: root.Window.window
        function onVisibleChanged() {
            if (!root.Window.window.visible) frame.popoverClosed()
        }
    }

    Column {
        id: stack
        width: parent.width

        // Sections: a section with no height takes no room and no spacing.
        Column {
            id: sections
            x: 18
            width: parent.width - 36
            topPadding: 18
            bottomPadding: 18
            spacing: 18

            SignInCard {
                objectName: "signInCard"
                width: parent.width
                visible: frame.signInCardShown
                linkExpired: frame.linkExpired
                onSignIn: frame.beginSignIn()
            }
            Column {
                width: parent.width
                spacing: 6
                ActiveProfileSection {
                    width: parent.width
                    appState: root.appState
                    onOpenSettings: root.openSettings()
                }
            }
            Column {
                width: parent.width
                spacing: 6
                MicSourcePicker { width: parent.width; appState: root.appState }
            }
            PushToTalkCard { width: parent.width; appState: root.appState }
            VoiceRow { width: parent.width; appState: root.appState }
            TranscriptCard { width: parent.width; appState: root.appState }
        }

        Rectangle {
            width: parent.width
            height: 1
            color: Qt.alpha(ZvPalette.ink, 0.1)
        }

        RowLayout {
            x: 12
            width: parent.width - 24
            height: implicitHeight + 16
            spacing: 8

            FooterPill {
                objectName: "testButton"
                symbol: "waveform.circle.fill"
                title: "Test"
                foreground: ZvPalette.accentBlue
                fill: ZvPalette.accentBlueTint
                onClicked: root.openSelfTest()
            }
            FooterPill {
                objectName: "settingsButton"
                symbol: "slider.horizontal.3"
                title: "Settings"
                foreground: ZvPalette.inkSecondary
                fill: Qt.alpha(ZvPalette.hairline, 0.5)
                onClicked: root.openSettings()
            }
            Item { Layout.fillWidth: true }
            FooterPill {
                objectName: "quitButton"
                title: qsTr("Quit")
                foreground: ZvPalette.inkSecondary
                onClicked: root.quit()
            }
        }
    }

    // The outline, over everything.
    Rectangle {
        anchors.fill: parent
        color: "transparent"
        border.width: 1
        border.color: Qt.alpha(ZvPalette.ink, 0.08)
    }
}
