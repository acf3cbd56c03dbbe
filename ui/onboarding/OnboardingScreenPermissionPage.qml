import QtQuick
import Zorvane

// The screen-recording step: the permission body, and the relaunch card while a grant made in this
// run waits for a new process.
Column {
    id: page
    required property OnboardingController flow

    spacing: 14

    OnboardingPermissionStep {
        width: parent.width
        title: "Screen recording"
        granted: page.flow.screenRecordingGranted
        body: "Linux routes system audio through the sound server's monitor. Zorvane captures audio only — "
              + "never pixels, never windows. This lets the agent hear what your meeting app is playing."
        buttonLabel: "Grant screen recording access"
        onRequest: page.flow.requestScreenRecording()
    }
    OnboardingRestartCard {
        objectName: "restartCard"
        width: parent.width
        visible: page.flow.screenRecordingNeedsRestart
        onRelaunch: page.flow.relaunch()
    }
}
