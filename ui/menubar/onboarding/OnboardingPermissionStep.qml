import QtQuick
import Zorvane

// The body of the two permission steps: the title with its status, what the permission is for,
// the request (again, once granted) and, while not granted, the way to the desktop's privacy
// settings.
Column {
    id: step
    required property string title
    required property bool granted
    required property string body
    required property string buttonLabel
    signal request()
    signal openSettings()

    spacing: 14

    Row {
        spacing: 10
        OnboardingText {
            anchors.verticalCenter: parent.verticalCenter
            width: implicitWidth
            style: "title"
            text: step.title
        }
        StatusPill {
            objectName: "permissionPill"
            anchors.verticalCenter: parent.verticalCenter
            text: step.granted ? "GRANTED" : "WAITING"
            tint: step.granted ? ZvPalette.accentBlue : ZvPalette.accentAmber
        }
    }
    OnboardingText {
        lineGap: 3
        text: step.body
    }
    Row {
        spacing: 10
        OnboardingButton {
            objectName: "requestButton"
            prominent: true
            text: step.granted ? "Re-prompt" : step.buttonLabel
            tint: step.granted ? ZvPalette.inkMuted : ZvPalette.accentBlue
            onClicked: step.request()
        }
        OnboardingButton {
            objectName: "openSettingsButton"
            visible: !step.granted
            text: "Open Settings"
            onClicked: step.openSettings()
        }
    }
    OnboardingText {
        objectName: "permissionHint"
        visible: !step.granted
        style: "hint"
        text: "If Linux already prompted, open Settings → Privacy & Security → " + step.title + " and enable Zorvane."
    }
}
