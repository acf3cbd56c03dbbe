import QtQuick
import Zorvane

// One setting: the label in capitals in a column 150 wide (wrapping inside it), then the control
// (the row's one child) right after it, where the captions under the row start too; the two are
// aligned on their first text baselines, and a control without a baseline of its own is centred on
// the label's first line.
Item {
    id: row
    property string label
    default property alias content: holder.data
    readonly property Item control: holder.children.length > 0 ? holder.children[0] : null

    // The control's baseline, or the middle of its height less half a label line's x-height.
    readonly property real controlBaseline: !control ? 0
        : control.baselineOffset > 0 ? control.baselineOffset
        : control.height / 2 + labelText.font.pixelSize * 0.35
    readonly property real shift: controlBaseline - labelText.baselineOffset

    width: parent ? parent.width : implicitWidth
    implicitWidth: holder.x + holder.width
    implicitHeight: Math.max(labelText.y + labelText.height, holder.y + holder.height)

    Text {
        id: labelText
        y: Math.max(0, row.shift)
        width: 150
        text: row.label
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.family: Fonts.mono
        font.pixelSize: 10
        font.letterSpacing: 2
        font.capitalization: Font.AllUppercase
        color: ZvPalette.inkMuted
    }

    Item {
        id: holder
        x: 150
        y: Math.max(0, -row.shift)
        width: row.control ? row.control.width : 0
        height: row.control ? row.control.height : 0
    }
}
