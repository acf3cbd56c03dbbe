import QtQuick
import QtQuick.Templates as T
import Zorvane

// Option strings as small toggle chips that wrap onto as many rows as the width needs. A chip is
// on while `selected` holds its option; pressing it emits selectionEdited with the set as the chip
// was drawn, its option added or removed and everything else in it kept, for the owner to store.
// The option string is the chip's identity.
Item {
    id: chips
    property list<string> options
    property list<string> selected
    signal selectionEdited(var selection)

    implicitWidth: flow.implicitWidth
    implicitHeight: flow.implicitHeight

    FlowLayout {
        id: flow
        objectName: "chipFlow"
        width: chips.width
        spacing: 6

        Repeater {
            model: chips.options

            delegate: T.AbstractButton {
                id: chip
                required property string modelData
                readonly property bool isOn: chips.selected.indexOf(modelData) >= 0

                objectName: "chip-" + modelData
                text: modelData
                leftPadding: 10
                rightPadding: 10
                topPadding: 5
                bottomPadding: 5
                implicitWidth: implicitContentWidth + leftPadding + rightPadding
                implicitHeight: implicitContentHeight + topPadding + bottomPadding
                Accessible.role: Accessible.CheckBox
                Accessible.checked: isOn
                Accessible.name: text

                onClicked: {
                    const wasOn = isOn;
                    const next = Array.from(chips.selected).filter(s => !(wasOn && s === chip.modelData));
                    if (!wasOn) next.push(chip.modelData);
                    chips.selectionEdited(next);
                }

                contentItem: Text {
                    text: chip.text
                    textFormat: Text.PlainText
                    font.family: Fonts.mono
                    font.pixelSize: 11
                    color: chip.isOn ? ZvPalette.accentBlue : ZvPalette.inkSecondary
                }
                background: Rectangle {
                    radius: 3
                    color: chip.isOn ? ZvPalette.accentBlueTint : Qt.alpha(ZvPalette.hairline, 0.4)
                    border.width: 1
                    border.color: chip.isOn ? Qt.alpha(ZvPalette.accentBlue, 0.4) : Qt.alpha(ZvPalette.ink, 0.12)
                    opacity: chip.down ? 0.75 : 1
                }
            }
        }
    }
}
