pragma Singleton
import QtQuick

// The three type designs of the interface (DejaVu, from the system's font packages). Sizes are in
// logical pixels: set font.pixelSize, never pointSize.
QtObject {
    readonly property string sans: "DejaVu Sans"
    readonly property string serif: "DejaVu Serif"
    readonly property string mono: "DejaVu Sans Mono"
}
