import QtQuick
import QtQuick.Templates as T
import Zorvane

// The push-to-talk key field: shows the stored combination ("Super+Shift+V"); a click starts
// recording ("press keys…" in amber) and the next combination with Super, Ctrl, Alt or Shift is
// stored. Escape or a second click stops without storing; while recording every key press is
// swallowed. A key push-to-talk can't take leaves it recording, with `hint` saying why for the
// host to show. Hidden, or without the keyboard, it goes back to idle, so it always reappears idle.
// `compact`: the popover's smaller face, without the pencil.
T.AbstractButton {
    id: field
    required property AppState appState
    property bool compact: false
    readonly property bool recording: recorder.recording
    readonly property string hint: recorder.hint

    leftPadding: compact ? 8 : 10
    rightPadding: leftPadding
    topPadding: compact ? 3 : 5
    bottomPadding: topPadding
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    baselineOffset: topPadding + label.y + label.baselineOffset
    focusPolicy: Qt.NoFocus
    Accessible.name: label.text

    KeyRecorder {
        id: recorder
        appState: field.appState
    }

    onClicked: {
        recorder.toggle()
        if (recorder.recording) field.forceActiveFocus(Qt.MouseFocusReason)
    }
    onVisibleChanged: if (!visible) recorder.cancel()
    onActiveFocusChanged: if (!activeFocus) recorder.cancel()

    // Taken before any shortcut of the window, and before the button's own keys.
    Keys.onShortcutOverride: (event) => { event.accepted = recorder.recording }
    Keys.onPressed: (event) => { event.accepted = recorder.keyPressed(event.key, event.modifiers) }
    Keys.onReleased: (event) => { event.accepted = recorder.recording }

    contentItem: Row {
        spacing: 6
        Text {
            id: label
            objectName: "keyText"
            anchors.verticalCenter: parent.verticalCenter
            text: recorder.text
            textFormat: Text.PlainText
            font.family: Fonts.mono
            font.pixelSize: field.compact ? 11 : 12
            color: field.recording ? ZvPalette.accentAmber : ZvPalette.ink
        }
        Icon {
            anchors.verticalCenter: parent.verticalCenter
            visible: !field.compact
            name: "pencil"
            size: 9
            color: ZvPalette.inkMuted
        }
    }

    background: Rectangle {
        objectName: "keyFieldBackground"
        radius: 3
        color: field.recording ? ZvPalette.accentAmberTint : Qt.alpha(ZvPalette.hairline, 0.5)
        border.width: 1
        border.color: field.recording ? ZvPalette.accentAmber : Qt.alpha(ZvPalette.ink, 0.18)
    }
}
