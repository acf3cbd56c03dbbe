import QtQuick
import Zorvane

// The voice step: why and how to record, and a recorder of the page's own, dropped with the page,
// so that coming back to the step shows an empty one.
Column {
    id: page
    required property OnboardingController flow
    required property AppState appState

    spacing: 14

    OnboardingText {
        style: "title"
        text: "Clone your voice"
    }
    OnboardingText {
        lineGap: 3
        text: "Record about 60 seconds of natural speech. Read the prompt below in your normal voice — varying "
              + "pace and intonation helps the clone sound like you, not a robot reading aloud."
    }
    VoiceCloneRecorder {
        objectName: "voiceRecorder"
        width: parent.width
        appState: page.appState
    }
}
