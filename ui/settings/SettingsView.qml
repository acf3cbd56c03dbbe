import QtQuick
import QtQuick.Templates as T
import Zorvane

// Root of the settings window ("Zorvane — Settings"), opening on the pane `section` ("general",
// "profiles", "account", "permissions", "about"; any other text opens "general"). A sidebar lists
// the five sections; the detail column shows the chosen one's header and pane, a new pane each
// time a section is chosen. `notifications` carries the About pane's request to run the setup
// wizard again.
Rectangle {
    id: root
    required property AppState appState
    required property string section
    required property UiNotifications notifications

    implicitWidth: 980
    implicitHeight: 640
    color: ZvPalette.paper

    SettingsViewController {
        id: controller
        section: root.section
        onSectionChanged: paneLoader.load()
    }

    // Never laid out smaller than 820 × 560; the window clips what does not fit.
    Item {
        id: content
        width: Math.max(820, root.width)
        height: Math.max(560, root.height)

        Rectangle {
            id: sidebar
            objectName: "sidebar"
            width: 220
            height: parent.height
            color: Qt.alpha(ZvPalette.paperShade, 0.6)

            Column {
                width: parent.width

                Column {
                    x: 22
                    topPadding: 24
                    bottomPadding: 18
                    spacing: 4
                    Text {
                        text: qsTr("ZORVANE")
                        textFormat: Text.PlainText
                        font.family: Fonts.mono
                        font.pixelSize: 10
                        font.letterSpacing: 3
                        color: ZvPalette.inkMuted
                    }
                    Text {
                        text: qsTr("Settings")
                        textFormat: Text.PlainText
                        font.family: Fonts.serif
                        font.pixelSize: 22
                        color: ZvPalette.ink
                    }
                }

                Repeater {
                    model: controller.sections
                    delegate: T.AbstractButton {
                        id: row
                        required property var modelData
                        readonly property bool selected: controller.section === modelData.rawValue
                        readonly property color foreground: selected ? ZvPalette.ink : ZvPalette.inkSecondary

                        objectName: "sidebarRow-" + modelData.rawValue
                        width: sidebar.width
                        rightPadding: 14
                        topPadding: 7
                        bottomPadding: 7
                        implicitHeight: implicitContentHeight + topPadding + bottomPadding
                        text: modelData.title
                        Accessible.name: text
                        onClicked: controller.section = modelData.rawValue

                        contentItem: Row {
                            spacing: 10
                            Rectangle {
                                objectName: "selectionBar"
                                anchors.verticalCenter: parent.verticalCenter
                                width: 2
                                height: 18
                                color: row.selected ? ZvPalette.accentBlue : "transparent"
                            }
                            Item {
                                anchors.verticalCenter: parent.verticalCenter
                                width: 16
                                height: 16
                                Icon {
                                    anchors.centerIn: parent
                                    name: row.modelData.symbol
                                    size: 12
                                    color: row.foreground
                                }
                            }
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                text: row.text
                                textFormat: Text.PlainText
                                font.family: Fonts.serif
                                font.pixelSize: 13
                                color: row.foreground
                            }
                        }
                        background: Rectangle {
                            color: row.selected ? Qt.alpha(ZvPalette.hairline, 0.4) : "transparent"
                        }
                    }
                }
            }

            Text {
                objectName: "versionFooter"
                x: 22
                anchors.bottom: parent.bottom
                anchors.bottomMargin: 16
                text: controller.versionText
                textFormat: Text.PlainText
                font.family: Fonts.mono
                font.pixelSize: 9
                font.letterSpacing: 2
                color: ZvPalette.inkMuted
            }
        }

        Rectangle {
            id: divider
            x: sidebar.width
            width: 1
            height: parent.height
            color: Qt.alpha(ZvPalette.ink, 0.1)
        }

        Flickable {
            id: detail
            objectName: "detail"
            x: divider.x + divider.width
            width: parent.width - x
            height: parent.height
            contentWidth: width
            contentHeight: column.height + 56
            clip: true
            boundsBehavior: Flickable.StopAtBounds

            T.ScrollBar.vertical: ZvScrollBar { objectName: "detailScrollBar" }

            Column {
                id: column
                x: 28
                y: 28
                width: detail.width - 56
                spacing: 22

                Column {
                    spacing: 4
                    Text {
                        objectName: "eyebrow"
                        text: controller.eyebrow
                        textFormat: Text.PlainText
                        font.family: Fonts.mono
                        font.pixelSize: 10
                        font.letterSpacing: 3
                        font.capitalization: Font.AllUppercase
                        color: ZvPalette.inkMuted
                    }
                    Text {
                        objectName: "headline"
                        text: controller.headline
                        textFormat: Text.PlainText
                        font.family: Fonts.serif
                        font.pixelSize: 28
                        color: ZvPalette.ink
                    }
                }

                Loader {
                    id: paneLoader
                    objectName: "pane"
                    width: column.width

                    // A new pane with its own initial state each time; only the About pane asks
                    // for the notifications.
                    function load() {
                        const properties = {"appState": root.appState};
                        if (controller.section === "about") properties.notifications = root.notifications;
                        setSource(controller.paneUrl, properties);
                    }
                    Component.onCompleted: load()
                }
            }
        }
    }
}
