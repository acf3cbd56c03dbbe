import QtQuick
import QtQuick.Templates as T
import Zorvane

// The active-profile section: the caption row with the monitor toggle, the active profile's name
// opening the profile menu, with the count of stored profiles, and the level strip, lit while the
// microphone path is live. "New profile…" and "Manage profiles…" ask the host for the settings.
Column {
    id: section
    required property AppState appState
    signal openSettings()
    spacing: 6

    ActiveProfileController {
        id: profile
        appState: section.appState
        onOpenSettings: section.openSettings()
    }

    Item {
        width: parent.width
        height: Math.max(caption.implicitHeight, monitor.implicitHeight)
        SectionCaption {
            id: caption
            anchors.verticalCenter: parent.verticalCenter
            text: "active profile"
        }
        MonitorToggle {
            id: monitor
            objectName: "monitorToggle"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            appState: section.appState
        }
    }

    T.AbstractButton {
        id: profileButton
        objectName: "profileMenuButton"
        width: parent.width
        topPadding: 2
        bottomPadding: 2
        implicitHeight: implicitContentHeight + topPadding + bottomPadding
        Accessible.name: title.text
        onClicked: profileMenu.open()

        // On the title's first baseline: the name, the chevron, and the status line at the end.
        contentItem: Item {
            implicitHeight: title.implicitHeight
            Text {
                id: title
                objectName: "profileTitle"
                width: Math.min(implicitWidth, parent.width - chevron.width - status.implicitWidth - 24)
                text: profile.title
                textFormat: Text.PlainText
                // In the middle: a duplicate's " copy" stays in sight.
                elide: Text.ElideMiddle
                maximumLineCount: 1
                font.family: Fonts.serif
                font.italic: true
                font.pixelSize: 22
                color: ZvPalette.ink
            }
            Icon {
                id: chevron
                x: title.width + 8
                y: title.baselineOffset - height
                name: "chevron.up.chevron.down"
                size: 10
                color: ZvPalette.inkMuted
            }
            Text {
                id: status
                objectName: "profileStatus"
                anchors.right: parent.right
                anchors.baseline: title.baseline
                text: profile.statusLine
                textFormat: Text.PlainText
                font.family: Fonts.mono
                font.pixelSize: 11
                color: profile.signInNeeded ? ZvPalette.accentAmber : ZvPalette.inkMuted
            }
        }

        PullDownMenu {
            id: profileMenu
            objectName: "profileMenu"
            // Made while the menu is open only: a long list costs nothing until then.
            entries: visible ? profile.menu : []
            onTriggered: (action, value) => profile.activate(action, value)
        }
    }

    // The level strip: a pattern that says whether the microphone path is live, not a level.
    Item {
        id: strip
        objectName: "levelStrip"
        width: parent.width
        height: 6
        opacity: 0.8

        Row {
            spacing: 2
            Repeater {
                model: profile.barColors
                Rectangle {
                    required property int index
                    required property color modelData
                    objectName: "bar" + index
                    width: profile.barWidth(strip.width)
                    height: 6
                    color: modelData
                }
            }
        }
    }
}
