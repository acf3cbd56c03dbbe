import QtQuick
import Zorvane

// The pane of the settings section "permissions": the virtual microphone's driver card, the
// microphone and screen-recording rows with their live statuses, and, after a screen-recording
// request that has not taken effect yet, the banner offering to relaunch.
Column {
    id: pane
    required property AppState appState

    width: parent ? parent.width : implicitWidth
    spacing: 12

    PermissionsPaneController {
        id: controller
        objectName: "permissionsController"
        appState: pane.appState
    }

    DriverInstallRow {
        objectName: "driverCard"
        appState: pane.appState
    }

    PermissionRow {
        objectName: "microphoneRow"
        title: qsTr("Microphone")
        detail: qsTr("Used for voice cloning during onboarding and as a fallback when you switch to Real Mic mode.")
        face: controller.microphone
        onRequest: controller.requestMicrophone()
    }

    PermissionRow {
        objectName: "screenRecordingRow"
        title: qsTr("Screen Recording")
        detail: qsTr("Required to read the meeting app's audio output. Audio only — Zorvane never reads pixels or records the screen.")
        face: controller.screenRecording
        onRequest: controller.requestScreenRecording()
    }

    Rectangle {
        id: banner
        objectName: "restartBanner"
        visible: controller.restartNeeded
        width: parent.width
        implicitHeight: Math.max(bannerText.implicitHeight, relaunchButton.implicitHeight) + 20
        radius: 6
        color: ZvPalette.accentAmberTint

        Icon {
            id: warning
            x: 10
            anchors.verticalCenter: parent.verticalCenter
            name: "exclamationmark.triangle.fill"
            size: 14
            color: ZvPalette.accentAmber
        }
        Text {
            id: bannerText
            x: warning.x + warning.width + 10
            width: relaunchButton.x - 10 - x
            anchors.verticalCenter: parent.verticalCenter
            text: qsTr("Restart Zorvane to apply the screen recording grant.")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.family: Fonts.sans
            font.pixelSize: 11
            color: ZvPalette.inkSecondary
        }
        SmallButton {
            id: relaunchButton
            objectName: "relaunchButton"
            x: banner.width - 10 - width
            anchors.verticalCenter: parent.verticalCenter
            text: qsTr("Quit & relaunch")
            prominent: true
            tint: ZvPalette.accentBlue
            onClicked: controller.relaunch()
        }
    }
}
