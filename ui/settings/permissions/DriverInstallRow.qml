import QtQuick
import Zorvane

// The card on top of the Permissions pane: whether the virtual microphone's plug-in is installed,
// and installing, reinstalling or removing it. The installer's status drives everything shown.
StatusCard {
    id: card
    required property AppState appState

    title: qsTr("Virtual Microphone")
    statusText: controller.statusLabel
    statusColor: controller.statusColor
    detail: qsTr("Installs a virtual microphone device named \"Zorvane\" that Zoom, Meet and Teams see in their input list. Requires your password in the desktop's authentication prompt the first time and after each update.")
    errorShown: controller.errorShown
    errorText: controller.errorText
    noteText: controller.hostProblem

    DriverInstallController {
        id: controller
        appState: card.appState
    }

    SmallButton {
        objectName: "retryButton"
        anchors.horizontalCenter: parent.horizontalCenter
        visible: controller.controls.indexOf("retry") >= 0
        text: qsTr("Try again")
        symbol: "arrow.clockwise"
        prominent: true
        tint: ZvPalette.accentBlue
        onClicked: controller.retry()
    }
    SmallButton {
        objectName: "installButton"
        anchors.horizontalCenter: parent.horizontalCenter
        visible: controller.controls.indexOf("install") >= 0
        text: qsTr("Install driver")
        symbol: "arrow.down.circle"
        prominent: true
        tint: ZvPalette.accentBlue
        onClicked: controller.install()
    }
    SmallButton {
        objectName: "reinstallButton"
        anchors.horizontalCenter: parent.horizontalCenter
        visible: controller.controls.indexOf("reinstall") >= 0
        text: qsTr("Reinstall")
        tint: ZvPalette.accentBlue
        onClicked: controller.install()
    }
    SmallButton {
        objectName: "uninstallButton"
        anchors.horizontalCenter: parent.horizontalCenter
        visible: controller.controls.indexOf("uninstall") >= 0
        text: qsTr("Uninstall")
        onClicked: controller.uninstall()
    }
    Row {
        objectName: "progressRow"
        anchors.horizontalCenter: parent.horizontalCenter
        visible: controller.controls.indexOf("progress") >= 0
        spacing: 6
        Icon {
            id: spinner
            anchors.verticalCenter: parent.verticalCenter
            name: "progress.spinner"
            size: 12
            color: ZvPalette.inkMuted
            RotationAnimator on rotation {
                running: spinner.visible
                from: 0
                to: 360
                duration: 900
                loops: Animation.Infinite
            }
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: qsTr("Installing…")
            textFormat: Text.PlainText
            font.family: Fonts.mono
            font.pixelSize: 11
            color: ZvPalette.inkMuted
        }
    }
}
