import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Zorvane

// One option of the mic-source picker: its title and subtitle (wrapped, never cut), blue on the blue tint while its
// mode is the state's; the whole tile takes the tap.
T.AbstractButton {
    id: tile
    required property MicSourceController controller
    required property string mode
    required property string title
    required property string subtitle
    readonly property bool selected: controller.mode === mode

    Layout.fillWidth: true
    Layout.fillHeight: true  // as tall as the tallest, whose subtitle may wrap
    Layout.preferredWidth: 1  // the three share the width equally
    leftPadding: 9
    rightPadding: 9
    topPadding: 7
    bottomPadding: 7
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    Accessible.name: title
    onClicked: controller.choose(mode)

    contentItem: Column {
        spacing: 2
        Text {
            width: parent.width
            text: tile.title
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.family: Fonts.sans
            font.pixelSize: 11
            font.weight: Font.Medium
            color: tile.selected ? ZvPalette.accentBlue : ZvPalette.ink
        }
        Text {
            width: parent.width
            text: tile.subtitle
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.family: Fonts.mono
            font.pixelSize: 8
            font.letterSpacing: 1.2
            font.capitalization: Font.AllUppercase
            color: tile.selected ? Qt.alpha(ZvPalette.accentBlue, 0.8) : ZvPalette.inkMuted
        }
    }
    background: Rectangle {
        color: tile.selected ? ZvPalette.accentBlueTint : ZvPalette.paper
    }
}
