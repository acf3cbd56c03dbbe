import QtQuick
import Zorvane

// The driver step: the plug-in's status, what installing it does, and the (re)install button, which
// stays pressable while an installation runs.
Column {
    id: page
    required property OnboardingController flow

    spacing: 14

    Row {
        spacing: 10
        OnboardingText {
            anchors.verticalCenter: parent.verticalCenter
            width: implicitWidth
            style: "title"
            text: "Install the virtual mic"
        }
        StatusPill {
            objectName: "driverPill"
            anchors.verticalCenter: parent.verticalCenter
            text: page.flow.driverPillText
            tint: page.flow.driverPillTint
        }
    }
    OnboardingText {
        lineGap: 3
        // Word joiners after the slashes keep the folder's path on one line.
        text: "The \"Zorvane\" microphone is a small audio driver bundled inside the app. We copy it to "
              + "/\u2060usr/\u2060local/\u2060lib/\u2060zorvane/\u2060audio-plugins so meeting apps can list it as an input device. "
              + "The desktop's authentication prompt asks for your admin password once."
    }
    Row {
        width: parent.width
        spacing: 10
        OnboardingButton {
            id: install
            objectName: "installButton"
            anchors.verticalCenter: parent.verticalCenter
            prominent: true
            text: page.flow.driverButtonText
            tint: page.flow.driverButtonTint
            onClicked: page.flow.installDriver()
        }
        Text {
            objectName: "driverError"
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - install.width - parent.spacing
            visible: text.length > 0
            text: page.flow.driverError
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.family: Fonts.mono
            font.pixelSize: 11
            color: ZvPalette.alertRed
        }
    }
    Text {
        objectName: "hostProblem"
        width: parent.width
        visible: text.length > 0
        text: page.flow.driverHostProblem
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.family: Fonts.mono
        font.pixelSize: 11
        color: ZvPalette.accentAmber
    }
}
