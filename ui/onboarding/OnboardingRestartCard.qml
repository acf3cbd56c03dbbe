import QtQuick
import QtQuick.Layouts
import Zorvane

// Shown while a screen-recording grant waits for a new process: the application relaunches itself.
Rectangle {
    id: card
    signal relaunch()

    implicitHeight: row.implicitHeight + 24
    radius: 6
    color: ZvPalette.accentAmberTint

    RowLayout {
        id: row
        x: 12
        y: 12
        width: card.width - 24
        spacing: 10

        Icon {
            Layout.alignment: Qt.AlignVCenter
            name: "exclamationmark.triangle.fill"
            size: 16
            color: ZvPalette.accentAmber
        }
        Column {
            Layout.alignment: Qt.AlignVCenter
            Layout.fillWidth: true
            spacing: 2
            Text {
                width: parent.width
                text: "Restart Zorvane to finish"
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.family: Fonts.sans
                font.pixelSize: 12
                font.weight: Font.Medium
                color: ZvPalette.ink
            }
            OnboardingText {
                style: "hint"
                text: "Zorvane only picks up screen-recording grants on the next app launch."
            }
        }
        OnboardingButton {
            objectName: "relaunchButton"
            Layout.alignment: Qt.AlignVCenter
            prominent: true
            small: true
            text: "Quit & relaunch"
            onClicked: card.relaunch()
        }
    }
}
