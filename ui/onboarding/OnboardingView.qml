import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Zorvane

// Root of the onboarding window ("Welcome to Zorvane"): the first-run wizard, starting at `step`.
// A header with the step's title and counter, the step's page in a scrolling area, and a footer
// with Back, the hint of a blocked step and Continue (Done on the last step). Emitting complete()
// closes the window; the view never closes it itself.
Rectangle {
    id: root
    required property AppState appState
    // The wizard's step shown first: 0 welcome, 1 consent, 2 micPermission, 3 screenPermission,
    // 4 driver, 5 voiceClone, 6 done.
    required property int step
    signal complete()

    implicitWidth: 640
    implicitHeight: 560
    color: ZvPalette.paper

    OnboardingController {
        id: controller
        appState: root.appState
        step: root.step
        onCompleted: root.complete()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Header.
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 22
            Layout.rightMargin: 22
            Layout.topMargin: 16
            Layout.bottomMargin: 16

            Column {
                Layout.alignment: Qt.AlignVCenter
                spacing: 2
                Text {
                    text: "ZORVANE · SETUP"
                    textFormat: Text.PlainText
                    font.family: Fonts.mono
                    font.pixelSize: 10
                    font.letterSpacing: 2.4
                    color: ZvPalette.inkMuted
                }
                Text {
                    objectName: "stepTitle"
                    text: controller.stepTitle
                    textFormat: Text.PlainText
                    font.family: Fonts.serif
                    font.pixelSize: 20
                    color: ZvPalette.ink
                }
            }
            Item { Layout.fillWidth: true }
            Text {
                objectName: "stepCounter"
                Layout.alignment: Qt.AlignVCenter
                text: controller.counterText
                textFormat: Text.PlainText
                font.family: Fonts.mono
                font.pixelSize: 11
                font.letterSpacing: 2
                color: ZvPalette.inkMuted
            }
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: Qt.alpha(ZvPalette.ink, 0.1)
        }

        Flickable {
            id: scroller
            objectName: "pageScroller"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentWidth: width
            contentHeight: page.height + 56
            boundsBehavior: Flickable.StopAtBounds

            T.ScrollBar.vertical: ZvScrollBar {}

            Loader {
                id: page
                objectName: "page"
                x: 28
                y: 28
                width: scroller.width - 56
                sourceComponent: [welcome, consent, microphone, screen, driver, voice, done][controller.step]
                // A new step starts at the top of its page.
                onLoaded: scroller.contentY = 0
            }
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: Qt.alpha(ZvPalette.ink, 0.1)
        }

        // Footer.
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 22
            Layout.rightMargin: 22
            Layout.topMargin: 14
            Layout.bottomMargin: 14

            OnboardingButton {
                objectName: "backButton"
                visible: controller.backShown
                text: "Back"
                onClicked: controller.goBack()
            }
            Item { Layout.fillWidth: true }
            Text {
                objectName: "footerHint"
                visible: text.length > 0
                text: controller.hint
                textFormat: Text.PlainText
                font.family: Fonts.serif
                font.italic: true
                font.pixelSize: 11
                color: ZvPalette.inkMuted
            }
            OnboardingButton {
                objectName: "continueButton"
                prominent: true
                text: controller.mainButtonText
                enabled: controller.canContinue
                onClicked: controller.advance()
            }
        }
    }

    Component {
        id: welcome
        OnboardingWelcomePage {}
    }
    Component {
        id: consent
        OnboardingConsentPage {}
    }
    Component {
        id: microphone
        OnboardingPermissionStep {
            title: "Microphone"
            granted: controller.microphoneGranted
            body: "Zorvane needs microphone access so it can record your voice clone sample. We never use the mic "
                  + "for live meeting input — that comes from system audio."
            buttonLabel: "Grant microphone access"
            onRequest: controller.requestMicrophone()
        }
    }
    Component {
        id: screen
        OnboardingScreenPermissionPage { flow: controller }
    }
    Component {
        id: driver
        OnboardingDriverPage { flow: controller }
    }
    Component {
        id: voice
        OnboardingVoiceClonePage {
            flow: controller
            appState: root.appState
        }
    }
    Component {
        id: done
        OnboardingDonePage {}
    }
}
