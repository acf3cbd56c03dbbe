import QtQuick
import Zorvane

// The first step: what the product does and what setting it up takes.
Column {
    spacing: 14

    OnboardingText {
        style: "headline"
        text: "Speak in meetings without speaking."
    }
    OnboardingText {
        objectName: "welcomeIntroduction"
        lineGap: 4
        text: "Zorvane installs a virtual microphone on your computer. When you switch the meeting app's mic to "
              + "Zorvane, the agent can answer in your cloned voice while you stay silent.\n\n"
              + "Setup takes about 3 minutes — consent, two system permissions, a one-time driver install, "
              + "and a short voice recording."
    }
}
