import QtQuick
import QtMultimedia
import Lumipic

Window {
    width: 640
    height: 520
    visible: true
    title: qsTr("QML viewer")

    DeviceModel { id: devices }

    Capture {
        id: capture
        objectName: "capture"
        device: wantedDevice ? devices.find(wantedDevice) : 0
        resolution: Qt.size(640, 480)
        pixelFormat: "YUY2"  // as most cameras send it; a device without it keeps its own
        videoOutput: display.item
        active: true
        onErrorOccurred: (error, text) => status.text = text
        onImageSaved: path => status.text = qsTr("Saved %1").arg(path)
    }

    // VideoOutput where the scene graph draws with a GPU; VideoView, which draws on every
    // backend, where it renders in software (QT_QUICK_BACKEND=software).
    Loader {
        id: display
        anchors { fill: parent; bottomMargin: 40 }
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
}
