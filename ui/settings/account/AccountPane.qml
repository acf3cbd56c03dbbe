import QtQuick
import Zorvane

// The pane of the settings section "account": the sign-in card with its developer options, the
// plan card with the agent-speech minutes, the account's e-mail and renewal date, and the link to
// the web dashboard. It changes nothing of the state; its own state is whether the session token
// shows in clear, which starts hidden each time the pane is made.
Column {
    id: pane
    required property AppState appState
    property bool revealKey: false

    width: parent ? parent.width : implicitWidth
    spacing: 16

    AccountPaneController {
        id: controller
        appState: pane.appState
    }

    BackendConnectionRow {
        objectName: "backendConnection"
        appState: pane.appState
        revealToken: pane.revealKey
        onToggleReveal: pane.revealKey = !pane.revealKey
    }

    SettingsDivider {}

    Rectangle {
        id: planCard
        objectName: "planCard"
        width: parent.width
        implicitHeight: planContent.implicitHeight + 36
        radius: 6
        color: Qt.alpha(ZvPalette.hairline, 0.4)
        border.width: 1
        border.color: Qt.alpha(ZvPalette.ink, 0.1)

        Column {
            id: planContent
            x: 18
            y: 18
            width: parent.width - 36
            spacing: 14

            Item {
                width: parent.width
                implicitHeight: Math.max(planNames.implicitHeight, pill.y + pill.implicitHeight)

                Column {
                    id: planNames
                    spacing: 2
                    Text {
                        id: planName
                        objectName: "planName"
                        text: controller.plan
                        textFormat: Text.PlainText
                        font.family: Fonts.serif
                        font.pixelSize: 18
                        color: ZvPalette.ink
                    }
                    Text {
                        objectName: "statusLine"
                        text: controller.statusLine
                        textFormat: Text.PlainText
                        font.family: Fonts.mono
                        font.pixelSize: 9
                        font.letterSpacing: 2.4
                        color: ZvPalette.inkMuted
                    }
                }

                // On the plan name's first baseline.
                Rectangle {
                    id: pill
                    objectName: "subscriptionPill"
                    anchors.right: parent.right
                    y: Math.max(0, planName.baselineOffset - 4 - pillText.baselineOffset)
                    implicitWidth: pillRow.implicitWidth + 16
                    implicitHeight: pillRow.implicitHeight + 8
                    width: implicitWidth
                    height: implicitHeight
                    radius: height / 2
                    color: Qt.alpha(controller.subscriptionColor, 0.1)

                    Row {
                        id: pillRow
                        x: 8
                        y: 4
                        spacing: 6
                        Rectangle {
                            anchors.verticalCenter: parent.verticalCenter
                            width: 6
                            height: 6
                            radius: 3
                            color: controller.subscriptionColor
                        }
                        Text {
                            id: pillText
                            objectName: "subscriptionText"
                            text: controller.subscriptionText
                            textFormat: Text.PlainText
                            font.family: Fonts.mono
                            font.pixelSize: 9
                            font.letterSpacing: 2
                            color: controller.subscriptionColor
                        }
                    }
                }
            }

            Column {
                width: parent.width
                spacing: 6

                Item {
                    width: parent.width
                    implicitHeight: Math.max(speechLabel.implicitHeight, minutes.implicitHeight)
                    Text {
                        id: speechLabel
                        anchors.verticalCenter: parent.verticalCenter
                        text: qsTr("AGENT SPEECH")
                        textFormat: Text.PlainText
                        font.family: Fonts.mono
                        font.pixelSize: 9
                        font.letterSpacing: 2
                        color: ZvPalette.inkMuted
                    }
                    Text {
                        id: minutes
                        objectName: "minutesText"
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        text: controller.minutesText
                        textFormat: Text.PlainText
                        font.family: Fonts.mono
                        font.pixelSize: 11
                        color: ZvPalette.inkSecondary
                    }
                }

                Rectangle {
                    objectName: "usageTrack"
                    width: parent.width
                    height: 4
                    radius: 2
                    color: Qt.alpha(ZvPalette.hairline, 0.7)

                    Rectangle {
                        objectName: "usageFill"
                        width: parent.width * controller.usageFraction
                        height: parent.height
                        radius: 2
                        color: ZvPalette.accentBlue
                    }
                }
            }
        }
    }

    SettingsDivider {}

    SettingsRow {
        label: "Account email"
        Text {
            objectName: "emailText"
            text: controller.emailText
            textFormat: Text.PlainText
            font.family: Fonts.serif
            font.pixelSize: 12
            color: ZvPalette.inkSecondary
        }
    }

    SettingsRow {
        label: "Renews"
        Text {
            objectName: "renewsText"
            text: controller.renewsText
            textFormat: Text.PlainText
            font.family: Fonts.serif
            font.pixelSize: 12
            color: ZvPalette.inkSecondary
        }
    }

    SettingsRow {
        label: "Manage"
        SettingsButton {
            objectName: "dashboardButton"
            text: qsTr("Open dashboard")
            tint: ZvPalette.accentBlue
            enabled: controller.dashboardEnabled
            onClicked: controller.openDashboard()
        }
    }

    Caption {
        text: "Billing, invoices, plan changes and cancellation are handled in the web dashboard."
    }
}
