import QtQuick
import QtQuick.Layouts
import Zorvane

// The voice-sample recorder: the text to read aloud, Record/Stop with the elapsed clock, Play back
// and Upload once something is recorded, and the recorder's last message. Everything shown comes
// from `recorder`, which the placing view owns (one per placement).
Column {
    id: view
    required property Recorder recorder
    property string prompt: recorder.prompt

    spacing: 10

    Rectangle {
        width: view.width
        height: reading.implicitHeight + 24
        radius: 4
        color: Qt.alpha(ZvPalette.hairline, 0.5)
        border.width: 1
        border.color: Qt.alpha(ZvPalette.ink, 0.08)
        Text {
            id: reading
            objectName: "recorderPrompt"
            x: 12
            y: 12
            width: parent.width - 24
            text: view.prompt
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.family: Fonts.serif
            font.italic: true
            font.pixelSize: 12
            color: ZvPalette.inkSecondary
        }
    }

    RowLayout {
        width: view.width
        spacing: 14

        OnboardingButton {
            id: record
            objectName: "recordButton"
            prominent: true
            tint: view.recorder.isRecording ? ZvPalette.alertRed : ZvPalette.accentBlue
            text: view.recorder.isRecording ? "Stop" : "Record"
            font.family: Fonts.mono
            font.pixelSize: 12
            // The dot is drawn in the tint on the tinted fill, outlined so that it shows.
            leading: Component {
                Rectangle {
                    width: 10
                    height: 10
                    radius: 5
                    color: record.tint
                    border.width: 1.5
                    border.color: "white"
                }
            }
            onClicked: view.recorder.recordAction()
        }
        Text {
            objectName: "recorderClock"
            text: view.recorder.clockText
            textFormat: Text.PlainText
            font.family: Fonts.mono
            font.pixelSize: 12
            color: view.recorder.clockHighlighted ? ZvPalette.accentBlue : ZvPalette.inkMuted
        }
        Item { Layout.fillWidth: true }
        OnboardingButton {
            objectName: "playButton"
            visible: view.recorder.hasRecording && !view.recorder.isRecording
            text: "Play back"
            onClicked: view.recorder.play()
        }
        OnboardingButton {
            objectName: "uploadButton"
            visible: view.recorder.hasRecording && !view.recorder.isRecording
            enabled: !view.recorder.isUploading
            prominent: true
            text: "Upload"
            onClicked: view.recorder.upload()
        }
    }

    Text {
        objectName: "recorderStatus"
        width: view.width
        visible: text.length > 0
        text: view.recorder.statusMessage
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.family: Fonts.serif
        font.italic: true
        font.pixelSize: 11
        color: view.recorder.isError ? ZvPalette.alertRed : ZvPalette.inkMuted
    }
}
