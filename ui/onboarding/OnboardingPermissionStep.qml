import QtQuick
import Zorvane

// The body of the two permission steps: the title with its status, what the permission is for,
// and the request while it is not granted. Once granted there is nothing to ask again, and the
// desktop has no privacy page to open, so no button is shown.
Column {
    id: step
    required property string title
    required property bool granted
    required property string body
    required property string buttonLabel
    signal request()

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
    OnboardingButton {
        objectName: "requestButton"
        visible: !step.granted
        prominent: true
        text: step.buttonLabel
        tint: ZvPalette.accentBlue
        onClicked: step.request()
    }
}
