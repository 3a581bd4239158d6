import QtQuick
import QtMultimedia
import Lumipic

Window {
    width: 640
    height: 560
    visible: true
    title: qsTr("QML viewer")

    DeviceModel { id: devices }

    Capture {
        id: capture
        objectName: "capture"
        // The first device whose description holds the text asked for (any, when none was).
        cameraId: devices.find(wantedDevice)
        resolution: Qt.size(640, 480)
        pixelFormat: "YUY2"  // as most cameras send it; a device without it keeps its own
        videoOutput: display.item
        active: true
        onErrorOccurred: (error, text) => status.text = text
        onImageSaved: path => status.text = qsTr("Saved %1").arg(path)
    }

    Connections {
        target: capture.recorder
        function onDurationChanged() {
            status.text = qsTr("Recording: %1 s").arg((capture.recorder.duration / 1000).toFixed(1))
        }
        function onFinished(result, frames, location) {
            status.text = qsTr("%1 frames recorded to %2").arg(frames).arg(location)
        }
        function onErrorOccurred(text) { status.text = text }
    }

    // The devices, one button each; the one in use is bold.
    Row {
        id: cameras
        anchors { left: parent.left; top: parent.top; margins: 8 }
        spacing: 12
        Repeater {
            model: devices
            Text {
                required property var model
                text: model.description + " (" + model.formats.length + qsTr(" formats)")
                font.bold: model.id === capture.cameraId
                MouseArea { anchors.fill: parent; onClicked: capture.cameraId = parent.model.id }
            }
        }
    }

    // VideoOutput where the scene graph draws with a GPU; VideoView, which draws on every
    // backend, where it renders in software (QT_QUICK_BACKEND=software).
    Loader {
        id: display
        anchors { fill: parent; topMargin: 32; bottomMargin: 40 }
        sourceComponent: GraphicsInfo.api === GraphicsInfo.Software ? view : output
        Component { id: output; VideoOutput {} }
        Component { id: view; VideoView {} }
        MouseArea {  // a click saves the picture
            anchors.fill: parent
            onClicked: capture.saveImage(picturesFolder + "/lumipic.png")
        }
    }

    Text {
        id: status
        anchors { left: parent.left; bottom: parent.bottom; margins: 12 }
        text: devices.count + qsTr(" devices; click the picture to save it")
    }

    Text {
        id: record
        anchors { right: parent.right; bottom: parent.bottom; margins: 12 }
        font.bold: true
        text: capture.recorder.state === Recorder.StoppedState ? qsTr("Record") : qsTr("Stop")
        MouseArea {
            anchors.fill: parent
            onClicked: {
                if (capture.recorder.state === Recorder.StoppedState)
                    capture.recorder.record(videosFolder + "/lumipic.avi")
                else
                    capture.recorder.stop()
            }
        }
    }
}
