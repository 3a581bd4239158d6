// A camera viewer in QML: the device list on the left (click one to show it), the picture,
// and a bar with Start/Stop, Save picture and what happened last. Plain QtQuick only.
import QtQuick
import QtMultimedia
import Lumipic

Window {
    id: window
    width: 860
    height: 520
    visible: true
    color: "#202020"
    title: qsTr("QML viewer")

    DeviceModel { id: devices }

    Capture {
        id: capture
        device: wantedDevice ? devices.find(wantedDevice) : 0
        resolution: Qt.size(640, 480)
        pixelFormat: "YUY2"  // most cameras send it; a device without it keeps its own
        videoOutput: display.item
        active: true
        onErrorOccurred: (error, text) => {
            status.message = text
            if (selfTestFrames > 0 && error !== Capture.FormatRefused) Qt.exit(1)
        }
        onImageSaved: path => status.message = qsTr("Saved %1").arg(path)
        onFramesShownChanged: {
            if (selfTestFrames > 0 && framesShown >= selfTestFrames) {
                console.log(framesShown + " frames shown")
                Qt.exit(0)
            }
        }
    }

    Timer {
        running: selfTestFrames > 0
        interval: 10000
        onTriggered: {
            console.log("self-test: too few frames in 10 s")
            Qt.exit(1)
        }
    }

    ListView {
        id: list
        width: 200
        anchors { top: parent.top; bottom: bar.top; left: parent.left }
        model: devices
        delegate: Text {
            required property int index
            required property string description
            width: list.width
            padding: 8
            wrapMode: Text.Wrap
            color: capture.device === index ? "white" : "#a0a0a0"
            text: description
            MouseArea { anchors.fill: parent; onClicked: capture.device = parent.index }
        }
    }

    // Qt's VideoOutput where the scene graph draws with a GPU; Lumipic's VideoView, which
    // draws frames on every backend, where it renders in software (QT_QUICK_BACKEND=software).
    Loader {
        id: display
        anchors { top: parent.top; bottom: bar.top; left: list.right; right: parent.right }
        sourceComponent: GraphicsInfo.api === GraphicsInfo.Software ? viewComponent : outputComponent
    }
    Component { id: outputComponent; VideoOutput {} }
    Component { id: viewComponent; VideoView {} }

    component BarButton: Rectangle {
        property alias text: label.text
        signal clicked
        width: label.implicitWidth + 24
        height: 28
        radius: 4
        color: area.pressed ? "#606060" : "#404040"
        Text { id: label; anchors.centerIn: parent; color: "white" }
        MouseArea { id: area; anchors.fill: parent; onClicked: parent.clicked() }
    }

    Row {
        id: bar
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom; margins: 6 }
        spacing: 8
        BarButton {
            text: capture.active ? qsTr("Stop") : qsTr("Start")
            onClicked: capture.active = !capture.active
        }
        BarButton {
            text: qsTr("Save picture")
            onClicked: capture.saveImage(picturesFolder + "/lumipic.png")
        }
        Text {
            id: status
            property string message
            anchors.verticalCenter: parent.verticalCenter
            color: "white"
            text: qsTr("%1 frames. %2").arg(capture.framesShown).arg(message)
        }
    }
}
