import QtQuick
import Zorvane

// The consent notice: where recording a call needs every party's consent. Nothing to tick: the
// wizard's "Continue" is open from the start.
Column {
    spacing: 14

    OnboardingText {
        style: "title"
        text: "Important — meeting consent"
    }
    OnboardingText {
        text: "Zorvane streams meeting audio to a cloud voice service for synthesis. Recording or transmitting "
              + "a call without all-party consent is illegal in:"
    }
    Rectangle {
        width: states.implicitWidth + 20
        height: states.implicitHeight + 20
        radius: 4
        color: ZvPalette.accentAmberTint
        Text {
            id: states
            x: 10
            y: 10
            text: "CA · FL · IL · MD · MA · MI · MT · NV · NH · PA · WA"
            textFormat: Text.PlainText
            font.family: Fonts.mono
            font.pixelSize: 12
            color: ZvPalette.accentAmber
        }
    }
    OnboardingText {
        style: "hint"
        font.pixelSize: 12
        text: "You are responsible for disclosing Zorvane to other meeting participants where required. By "
              + "continuing, you confirm you've read and understood this."
    }
}
