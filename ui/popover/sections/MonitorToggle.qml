import QtQuick
import QtQuick.Templates as T
import Zorvane

// Whether the agent's voice also plays on the speakers: a capsule that inverts the stored setting
// on a click, with its help text on hover.
T.AbstractButton {
    id: toggle
    required property AppState appState
    readonly property bool on: source.monitorOn
    readonly property color tint: on ? ZvPalette.accentBlue : ZvPalette.inkMuted

    leftPadding: 7
    rightPadding: 7
    topPadding: 3
    bottomPadding: 3
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    hoverEnabled: true
    Accessible.name: label.text
    onClicked: source.toggleMonitor()

    MicSourceController {
        id: source
        appState: toggle.appState
    }

    contentItem: Row {
        spacing: 4
        Icon {
            anchors.verticalCenter: parent.verticalCenter
            name: toggle.on ? "speaker.wave.2.fill" : "speaker.slash.fill"
            size: 9
            color: toggle.tint
        }
        Text {
            id: label
            objectName: "monitorText"
            anchors.verticalCenter: parent.verticalCenter
            text: toggle.on ? qsTr("HEAR DOUBLE") : qsTr("NOT HEAR DOUBLE")
            textFormat: Text.PlainText
            font.family: Fonts.mono
            font.pixelSize: 8
            font.letterSpacing: 1.6
            color: toggle.tint
        }
    }
    background: Rectangle {
        radius: height / 2
        color: toggle.on ? Qt.alpha(ZvPalette.accentBlue, 0.1) : Qt.alpha(ZvPalette.ink, 0.1)
    }

    // Under the toggle, ending at its right edge: the toggle sits at the popover's trailing side.
    ZvToolTip {
        objectName: "monitorHelp"
        parent: toggle
        visible: toggle.hovered
        x: toggle.width - width
        text: toggle.on ? qsTr("Agent voice plays through your speakers. Use headphones.")
                        : qsTr("Tap to hear what the meeting hears (use headphones).")
    }
}
