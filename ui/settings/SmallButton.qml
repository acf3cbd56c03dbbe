import QtQuick
import Zorvane

// A settings button at the small control size, for the status cards and the restart banner.
SettingsButton {
    leftPadding: 9
    rightPadding: 9
    topPadding: 3
    bottomPadding: 3
}
