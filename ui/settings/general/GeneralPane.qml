import QtQuick
import QtQuick.Templates as T
import Zorvane

// The pane of the settings section "general": the microphone mode, push-to-talk and its key,
// automatic profile choice, launch at login, monitoring of the agent's voice and the voice sample.
// Every control shows and writes a field of the state or its settings; nothing is kept here.
Column {
    id: pane
    required property AppState appState

    spacing: 16

    GeneralPaneController {
        id: controller
        appState: pane.appState
    }

    SettingsRow {
        label: "Mic source"
        // Three segments, one per mode; the selected one follows the mode wherever it is changed.
        Rectangle {
            id: picker
            objectName: "micSourcePicker"
            width: 280
            implicitHeight: 24
            radius: 6
            color: Qt.alpha(ZvPalette.hairline, 0.8)
            border.width: 1
            border.color: Qt.alpha(ZvPalette.ink, 0.08)

            Row {
                id: segments
                x: 2
                y: 2
                Repeater {
                    model: controller.modes
                    delegate: T.AbstractButton {
                        id: segment
                        required property var modelData
                        readonly property bool selected: controller.mode === modelData.rawValue
                        objectName: "mode-" + modelData.rawValue
                        width: (picker.width - 4) / 3
                        height: picker.height - 4
                        baselineOffset: segmentText.y + segmentText.baselineOffset
                        text: modelData.title
                        Accessible.name: text
                        Accessible.role: Accessible.RadioButton
                        Accessible.checked: selected
                        onClicked: controller.mode = modelData.rawValue

                        contentItem: Item {}
                        background: Rectangle {
                            radius: 4
                            color: segment.selected ? "white" : "transparent"
                            border.width: segment.selected ? 1 : 0
                            border.color: Qt.alpha(ZvPalette.ink, 0.12)
                        }
                        Text {
                            id: segmentText
                            anchors.centerIn: parent
                            text: segment.text
                            textFormat: Text.PlainText
                            font.family: Fonts.sans
                            font.pixelSize: 12
                            color: segment.selected ? ZvPalette.ink : ZvPalette.inkSecondary
                        }
                    }
                }
            }
        }
    }
    Caption {
        text: "Silence keeps the device muted. AI Voice lets your double answer by default — hold push-to-talk to take the floor. Real Mic passes your live mic through unchanged."
    }
    SettingsDivider {}

    SettingsRow {
        label: "Push-to-talk only"
        SettingsSwitch {
            objectName: "pushToTalkOnlySwitch"
            checked: pane.appState.pushToTalkOnly
            onClicked: pane.appState.pushToTalkOnly = !checked
        }
    }
    Caption {
        text: "When on, holding the push-to-talk key hands the floor back to you — agent voice is muted, your real mic routes to the meeting. Release returns to agent."
    }
    SettingsRow {
        label: "Push-to-talk key"
        KeyRecorderField {
            id: keyField
            objectName: "keyField"
            appState: pane.appState
        }
    }
    Caption {
        objectName: "keyFieldHint"
        text: keyField.hint.length > 0 ? keyField.hint
                                       : "Click to record. Must include at least one modifier (Super, Ctrl, Alt or Shift). Esc cancels."
        color: keyField.hint.length > 0 ? ZvPalette.accentAmber : ZvPalette.inkMuted
    }
    SettingsDivider {}

    SettingsRow {
        label: "Auto-pick profile"
        SettingsSwitch {
            objectName: "autoPickSwitch"
            checked: pane.appState.autoPickProfile
            onClicked: pane.appState.autoPickProfile = !checked
        }
    }
    Caption {
        text: "Picks the right profile based on which meeting app you join and its window title."
    }
    SettingsDivider {}

    SettingsRow {
        label: "Launch at login"
        // Shows what the system really did: a refused change springs back.
        SettingsSwitch {
            objectName: "launchAtLoginSwitch"
            checked: pane.appState.launchAtLogin
            onClicked: pane.appState.launchAtLogin = !checked
        }
    }
    SettingsDivider {}

    SettingsRow {
        label: "Monitor agent voice"
        SettingsSwitch {
            objectName: "monitorSwitch"
            checked: controller.monitorAgentVoice
            onClicked: controller.monitorAgentVoice = !checked
        }
    }
    Caption {
        text: "Plays the agent's voice through your speakers so you can hear what the meeting hears. ONLY enable if you're wearing headphones — otherwise your mic picks up the speaker output and feeds back into the agent (infinite loop)."
    }
    SettingsDivider {}

    Column {
        objectName: "voiceSection"
        width: parent.width
        spacing: 8

        Text {
            text: "YOUR VOICE"
            textFormat: Text.PlainText
            font.family: Fonts.mono
            font.pixelSize: 9
            font.letterSpacing: 2.4
            color: ZvPalette.inkMuted
        }
        Caption {
            text: "Read the prompt below for at least 30 seconds. The clearer the read, the better the clone. Stays on our backend; never shared."
        }
        // Its own recorder, made with the pane and dropped with it.
        VoiceCloneRecorder {
            objectName: "voiceRecorder"
            width: parent.width
            appState: pane.appState
        }
    }
}
