import QtQuick
import QtQuick.Templates as T
import Zorvane

// An on/off switch tinted blue. It never flips itself: `checked` follows what the pane binds it to,
// and a click asks for the other value through `onClicked`, so the switch always shows the value
// the setting really took.
T.AbstractButton {
    id: control

    implicitWidth: 34
    implicitHeight: 20
    Accessible.role: Accessible.CheckBox
    Accessible.checked: checked

    background: Rectangle {
        radius: height / 2
        color: control.checked ? ZvPalette.accentBlue : ZvPalette.hairline
        border.width: control.checked ? 0 : 1
        border.color: Qt.alpha(ZvPalette.ink, 0.12)
        opacity: control.down ? 0.8 : 1

        Rectangle {
            x: control.checked ? parent.width - width - 2 : 2
            y: 2
            width: parent.height - 4
            height: width
            radius: width / 2
            color: "white"
            border.width: 1
            border.color: Qt.alpha(ZvPalette.ink, control.checked ? 0.05 : 0.15)
        }
    }
}
