import QtQuick
import Zorvane

// The closing page. The shortcut named here is the default one, whatever the settings hold.
Column {
    spacing: 14

    Icon {
        name: "checkmark.seal.fill"
        size: 40
        color: ZvPalette.accentBlue
    }
    OnboardingText {
        style: "headline"
        text: "All set"
    }
    OnboardingText {
        text: "Pick Zorvane as the mic in your next meeting. Hold Super+Shift+V to let the agent speak. Settings live in "
              + "the menubar mic icon."
    }
}
