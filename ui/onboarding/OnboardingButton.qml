import QtQuick
import QtQuick.Templates as T
import Zorvane

// A push button of the wizard and the voice recorder. Prominent: the label in white on a fill of
// `tint`. Otherwise bordered: the label in ink on a pale fill with a hairline border. `small` is
// the smaller control size. Disabled, it fades.
T.AbstractButton {
    id: button
    property bool prominent: false
    property color tint: ZvPalette.accentBlue
    property bool small: false
    // Drawn before the label, in the label's colour when left unset (the recorder's dot).
    property Component leading: null

    readonly property color labelColor: prominent ? "white" : ZvPalette.ink

    leftPadding: small ? 9 : 12
    rightPadding: small ? 9 : 12
    topPadding: small ? 3 : 5
    bottomPadding: small ? 3 : 5
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    opacity: enabled ? 1 : 0.45
    Accessible.name: text
    font.family: Fonts.sans
    font.pixelSize: small ? 11 : 13

    contentItem: Row {
        spacing: 8
        Loader {
            anchors.verticalCenter: parent.verticalCenter
            active: button.leading !== null
            visible: active
            sourceComponent: button.leading
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: button.text
            textFormat: Text.PlainText
            font: button.font
            color: button.labelColor
        }
    }
    background: Rectangle {
        radius: 5
        color: button.prominent ? button.tint : "white"
        border.width: button.prominent ? 0 : 1
        border.color: Qt.alpha(ZvPalette.ink, 0.15)
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: button.prominent ? "black" : ZvPalette.ink
            opacity: button.down ? 0.12 : 0
        }
    }
}
