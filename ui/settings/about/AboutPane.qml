import QtQuick
import Zorvane

// The pane of the settings section "about": who the application is, the update check, the
// product's pages and support, and running the setup wizard again (through `notifications`).
Column {
    id: pane
    required property AppState appState
    required property UiNotifications notifications

    spacing: 18

    AboutPaneController {
        id: controller
        appState: pane.appState
        notifications: pane.notifications
    }

    // Identity card.
    Rectangle {
        width: parent.width
        implicitHeight: identity.implicitHeight + 36
        radius: 8
        color: Qt.alpha(ZvPalette.hairline, 0.3)
        border.width: 1
        border.color: Qt.alpha(ZvPalette.ink, 0.08)

        Row {
            id: identity
            x: 18
            y: 18
            spacing: 16

            Rectangle {
                width: 64
                height: 64
                radius: 12
                color: Qt.alpha(ZvPalette.hairline, 0.5)
                Icon {
                    anchors.centerIn: parent
                    name: "mic.fill"
                    size: 28
                    color: ZvPalette.accentBlue
                }
            }
            Column {
                spacing: 4
                Text {
                    text: "Zorvane"
                    textFormat: Text.PlainText
                    font.family: Fonts.serif
                    font.pixelSize: 22
                    color: ZvPalette.ink
                }
                Text {
                    objectName: "versionLine"
                    text: controller.versionLine
                    textFormat: Text.PlainText
                    font.family: Fonts.mono
                    font.pixelSize: 9
                    font.letterSpacing: 2.4
                    color: ZvPalette.inkMuted
                }
                Text {
                    topPadding: 2
                    text: "Speak in meetings without speaking."
                    textFormat: Text.PlainText
                    font.family: Fonts.serif
                    font.italic: true
                    font.pixelSize: 12
                    color: ZvPalette.inkSecondary
                }
            }
        }
    }
    SettingsDivider {}

    SettingsRow {
        label: "Updates"
        Row {
            spacing: 8
            baselineOffset: updateButton.baselineOffset
            SettingsButton {
                id: updateButton
                objectName: "updateButton"
                text: "Check for updates"
                tint: ZvPalette.accentBlue
                busy: controller.checkingForUpdates
                enabled: !controller.checkingForUpdates
                onClicked: controller.startUpdateCheck()
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: "Last checked: never"
                textFormat: Text.PlainText
                font.family: Fonts.mono
                font.pixelSize: 11
                color: ZvPalette.inkMuted
            }
        }
    }
    // What the update check found: this desktop has no update window of its own.
    Caption {
        objectName: "updateStatus"
        visible: text.length > 0
        text: controller.updateStatus
    }
    SettingsRow {
        label: "Upgrade"
        SettingsButton {
            objectName: "upgradeButton"
            text: "Upgrade plan"
            tint: ZvPalette.accentBlue
            prominent: true
            onClicked: controller.open("pricing")
        }
    }
    SettingsDivider {}

    SettingsRow {
        label: "Help"
        Column {
            spacing: 6
            baselineOffset: mailButton.baselineOffset
            SettingsButton {
                id: mailButton
                objectName: "mailButton"
                symbol: "envelope"
                text: "Email " + controller.supportEmail
                onClicked: controller.open("supportMail")
            }
        }
    }
    SettingsRow {
        label: "Docs"
        SettingsButton {
            objectName: "docsButton"
            text: "Open documentation"
            onClicked: controller.open("docs")
        }
    }
    SettingsRow {
        label: "Setup"
        SettingsButton {
            objectName: "setupButton"
            text: "Run setup wizard again"
            tint: ZvPalette.accentBlue
            onClicked: controller.runSetupWizardAgain()
        }
    }
    Caption {
        text: "Resets the first-launch wizard so you can re-grant permissions, reinstall the driver, or record a new voice clone."
    }
    SettingsRow {
        label: "Privacy"
        Row {
            spacing: 8
            baselineOffset: privacyButton.baselineOffset
            SettingsButton {
                id: privacyButton
                objectName: "privacyButton"
                text: "Privacy"
                onClicked: controller.open("privacy")
            }
            SettingsButton {
                objectName: "termsButton"
                text: "Terms"
                onClicked: controller.open("terms")
            }
        }
    }
    SettingsDivider {}

    Text {
        objectName: "footer"
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        text: controller.footerText
        textFormat: Text.PlainText
        font.family: Fonts.sans
        font.pixelSize: 10
        color: ZvPalette.inkMuted
    }
}
