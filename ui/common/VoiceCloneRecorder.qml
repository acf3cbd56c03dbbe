import QtQuick
import QtQuick.Layouts
import Zorvane

// The voice-sample recorder: the text to read aloud, Record/Stop with the elapsed clock, Play back
// and Upload once something is recorded, and the recorder's last message. Each view has a
// recorder of its own, made with the view and dropped with it.
Column {
    id: view
    required property AppState appState
    readonly property Recorder recorder: owner.recorder
    // The text to read aloud, shown verbatim: the fixed reading unless the placement gives another.
    property string prompt: recorder ? recorder.prompt : ""

    // What the controls show (nothing recorded until the recorder exists).
    readonly property bool recording: recorder ? recorder.isRecording : false
    readonly property bool recorded: recorder ? recorder.hasRecording && !recorder.isRecording : false

    VoiceCloneRecorderController {
        id: owner
        appState: view.appState
    }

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
            tint: view.recording ? ZvPalette.alertRed : ZvPalette.accentBlue
            text: view.recording ? "Stop" : "Record"
            font.family: Fonts.mono
            font.pixelSize: 12
            // The dot in the label's white: in the tint it would vanish into the button's fill.
            leading: Component {
                Rectangle {
                    width: 10
                    height: 10
                    radius: 5
                    color: record.labelColor
                }
            }
            onClicked: view.recorder?.recordAction()
        }
        Text {
            objectName: "recorderClock"
            text: view.recorder ? view.recorder.clockText : "0:00"
            textFormat: Text.PlainText
            font.family: Fonts.mono
            font.pixelSize: 12
            color: view.recorder && view.recorder.clockHighlighted ? ZvPalette.accentBlue : ZvPalette.inkMuted
        }
        Item { Layout.fillWidth: true }
        OnboardingButton {
            objectName: "playButton"
            visible: view.recorded
            text: "Play back"
            onClicked: view.recorder?.play()
        }
        OnboardingButton {
            objectName: "uploadButton"
            visible: view.recorded
            enabled: !(view.recorder && view.recorder.isUploading)
            prominent: true
            text: "Upload"
            onClicked: view.recorder?.upload()
        }
    }

    Text {
        objectName: "recorderStatus"
        width: view.width
        visible: text.length > 0
        text: view.recorder ? view.recorder.statusMessage : ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.family: Fonts.serif
        font.italic: true
        font.pixelSize: 11
        color: view.recorder && view.recorder.isError ? ZvPalette.alertRed : ZvPalette.inkMuted
    }
}
