import QtQuick
import QtQuick.Templates as T
import Zorvane

// The sheet in which one profile is edited: name, tone, system prompt, reply rules and knowledge
// files, over the editor's private copy. Save (Return, while the name is not blank) and Cancel
// (Escape) go to the editor's callbacks; the sheet never closes itself.
Rectangle {
    id: root
    required property ProfileEditorController editor
    // Asks the user for files: open(window), then accepted() with selectedFiles (a cancel emits
    // nothing the sheet listens to). Tests may hand in a fake.
    property QtObject picker: FilePicker {
        title: qsTr("Add knowledge files")
    }

    implicitWidth: 560
    implicitHeight: 640
    color: ZvPalette.paper

    Connections {
        target: root.picker
        function onAccepted() { root.editor.addFiles(root.picker.selectedFiles) }
    }

    Shortcut {
        sequence: "Escape"
        onActivated: root.editor.cancel()
    }
    // Return in the system prompt starts a new line instead.
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: root.editor.saveEnabled && !prompt.activeFocus
        onActivated: root.editor.save()
    }

    component SectionTitle: Text {
        textFormat: Text.PlainText
        font.family: Fonts.mono
        font.pixelSize: 9
        font.letterSpacing: 2
        font.capitalization: Font.AllUppercase
        color: ZvPalette.inkMuted
    }

    component Field: T.TextField {
        id: field
        property string placeholder
        width: parent ? parent.width : implicitWidth
        leftPadding: 7
        rightPadding: 7
        topPadding: 5
        bottomPadding: 5
        implicitWidth: 200
        implicitHeight: contentHeight + topPadding + bottomPadding
        font.family: Fonts.sans
        font.pixelSize: 13
        color: ZvPalette.ink
        selectionColor: ZvPalette.accentBlueTint
        selectedTextColor: ZvPalette.ink
        selectByMouse: true
        Text {
            x: field.leftPadding
            y: field.topPadding
            visible: field.length === 0 && !field.preeditText
            text: field.placeholder
            textFormat: Text.PlainText
            font: field.font
            color: ZvPalette.inkMuted
        }
        background: Rectangle {
            radius: 4
            color: "white"
            border.width: 1
            border.color: field.activeFocus ? Qt.alpha(ZvPalette.accentBlue, 0.6) : Qt.alpha(ZvPalette.ink, 0.18)
        }
    }

    Column {
        id: header
        x: 24
        y: 24
        width: root.width - 48
        spacing: 2
        Text {
            text: qsTr("PROFILE")
            textFormat: Text.PlainText
            font.family: Fonts.mono
            font.pixelSize: 9
            font.letterSpacing: 2.4
            color: ZvPalette.inkMuted
        }
        Text {
            objectName: "editorTitle"
            width: parent.width
            text: root.editor.title
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.family: Fonts.serif
            font.pixelSize: 22
            color: ZvPalette.ink
        }
    }

    Flickable {
        id: scroll
        objectName: "editorScroll"
        x: 24
        y: header.y + header.height + 16
        width: root.width - 48
        height: footer.y - 16 - y
        contentWidth: width
        contentHeight: sections.height + 4
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        T.ScrollBar.vertical: ZvScrollBar { objectName: "editorScrollBar" }

        Column {
            id: sections
            width: scroll.width - 12
            spacing: 16

            Column {
                width: parent.width
                spacing: 6
                SectionTitle { text: qsTr("Name") }
                Field {
                    objectName: "nameField"
                    placeholder: qsTr("e.g. Engineering Standup")
                    text: root.editor.name
                    onTextEdited: root.editor.name = text
                }
            }

            Column {
                width: parent.width
                spacing: 6
                SectionTitle { text: qsTr("Tone") }
                Field {
                    objectName: "toneField"
                    placeholder: qsTr("Terse · technical · mirror tone")
                    text: root.editor.tone
                    onTextEdited: root.editor.tone = text
                }
            }

            Column {
                width: parent.width
                spacing: 6
                SectionTitle { text: qsTr("System prompt") }
                Rectangle {
                    width: parent.width
                    height: Math.max(100, prompt.implicitHeight)
                    radius: 4
                    color: "white"
                    border.width: 1
                    border.color: Qt.alpha(ZvPalette.ink, 0.18)
                    T.TextArea {
                        id: prompt
                        objectName: "promptField"
                        width: parent.width
                        height: parent.height
                        padding: 6
                        implicitHeight: contentHeight + topPadding + bottomPadding
                        wrapMode: TextEdit.Wrap
                        textFormat: TextEdit.PlainText
                        font.family: Fonts.mono
                        font.pixelSize: 12
                        color: ZvPalette.ink
                        selectionColor: ZvPalette.accentBlueTint
                        selectedTextColor: ZvPalette.ink
                        selectByMouse: true
                        text: root.editor.systemPrompt
                        onTextChanged: if (text !== root.editor.systemPrompt) root.editor.systemPrompt = text
                    }
                }
            }

            Column {
                width: parent.width
                spacing: 6
                SectionTitle { text: qsTr("Rules") }
                FlowChips {
                    objectName: "ruleChips"
                    width: parent.width
                    options: root.editor.ruleOptions
                    selected: root.editor.rulesSelection
                    onSelectionEdited: selection => root.editor.rulesSelection = selection
                }
            }

            Column {
                width: parent.width
                spacing: 6
                SectionTitle { text: qsTr("Knowledge") }
                Column {
                    width: parent.width
                    spacing: 6
                    Text {
                        objectName: "noFiles"
                        visible: root.editor.knowledgeFiles.length === 0
                        text: qsTr("No files attached.")
                        textFormat: Text.PlainText
                        font.family: Fonts.serif
                        font.italic: true
                        font.pixelSize: 11
                        color: ZvPalette.inkMuted
                    }
                    Repeater {
                        objectName: "fileRows"
                        model: root.editor.knowledgeFiles
                        delegate: Item {
                            id: fileRow
                            required property var modelData
                            required property int index
                            objectName: "fileRow" + index
                            width: parent.width
                            implicitHeight: Math.max(fileName.implicitHeight, removeButton.implicitHeight)
                            Icon {
                                id: fileIcon
                                anchors.verticalCenter: parent.verticalCenter
                                name: "doc.text"
                                size: 13
                                color: ZvPalette.accentBlue
                            }
                            Text {
                                id: fileName
                                anchors.verticalCenter: parent.verticalCenter
                                x: fileIcon.width + 8
                                width: removeButton.x - 8 - x
                                text: fileRow.modelData.name
                                textFormat: Text.PlainText
                                elide: Text.ElideMiddle
                                font.family: Fonts.mono
                                font.pixelSize: 12
                                color: ZvPalette.inkSecondary
                            }
                            T.AbstractButton {
                                id: removeButton
                                objectName: "removeFile" + fileRow.index
                                anchors.verticalCenter: parent.verticalCenter
                                x: parent.width - width
                                implicitWidth: 18
                                implicitHeight: 18
                                Accessible.name: qsTr("Remove")
                                onClicked: root.editor.removeFile(fileRow.modelData.id)
                                contentItem: Item {
                                    Icon {
                                        anchors.centerIn: parent
                                        name: "xmark"
                                        size: 10
                                        color: removeButton.down ? ZvPalette.ink : ZvPalette.inkMuted
                                    }
                                }
                            }
                        }
                    }
                    ProfileSmallButton {
                        objectName: "addFiles"
                        text: qsTr("Add files")
                        symbol: "plus"
                        onClicked: root.picker.open(root.Window.window)
                    }
                }
            }
        }
    }

    Row {
        id: footer
        x: root.width - 24 - width
        y: root.height - 24 - height
        spacing: 8
        SettingsButton {
            objectName: "cancelButton"
            text: qsTr("Cancel")
            onClicked: root.editor.cancel()
        }
        SettingsButton {
            objectName: "saveButton"
            text: qsTr("Save")
            prominent: true
            tint: ZvPalette.accentBlue
            enabled: root.editor.saveEnabled
            onClicked: root.editor.save()
        }
    }
}
