import QtQuick
import Tolvia.Conversation
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The chosen photo under a fixed round mask, to be moved and zoomed (1 to 6 times). "Done" gives
// the PNG bytes of the square under the mask, 256 × 256, through finished(); leaving any other
// way gives nothing. The bytes may come after the screen is shown.
Item {
    id: screen
    objectName: "cropScreen"

    property var bytes: null
    signal finished(var png)
    // The screen is going: bytes that arrive later have nowhere to go.
    signal gone()

    // The side of the square and the scale at which the photo just covers it.
    property real v: 0
    property real s: 1
    // The pan and zoom: a point p of the photo drawn at scale s shows at t + zoom × p.
    property real zoom: 1
    property real tx: 0
    property real ty: 0
    property bool busy: false
    property bool _closed: false

    readonly property bool decoded: photo.decoded
    readonly property string loadError: photo.error
    readonly property real minZoom: 1
    readonly property real maxZoom: 6
    // The bar above the body and the hint below it.
    readonly property real chromeHeight: bar.height + hint.height

    onBytesChanged: {
        if (bytes !== null && bytes !== undefined)
            photo.decode(bytes);
    }
    Component.onCompleted: {
        if (bytes !== null && bytes !== undefined)
            photo.decode(bytes);
    }
    Component.onDestruction: {
        _closed = true;
        photo.release();
        gone();
    }

    // Whenever the side of the square changes (first layout, a new window size) the photo is laid
    // anew to cover the square, centred: a move or zoom of the user's is given up.
    function _layout() {
        if (!photo.decoded)
            return;
        const side = Math.min(Math.min(body.width, body.height) - 48, 420);
        if (side === v || side <= 0)
            return;
        v = side;
        s = v / Math.min(photo.sourceWidth, photo.sourceHeight);
        zoom = 1;
        tx = -(photo.sourceWidth * s - v) / 2;
        ty = -(photo.sourceHeight * s - v) / 2;
    }

    function moveBy(dx: real, dy: real) {
        tx += dx;
        ty += dy;
    }

    // Zooms by `factor` about the point (cx, cy) of the square, within 1 to 6.
    function zoomBy(factor: real, cx: real, cy: real) {
        const next = Math.max(minZoom, Math.min(maxZoom, zoom * factor));
        const change = next / zoom;
        tx = cx - (cx - tx) * change;
        ty = cy - (cy - ty) * change;
        zoom = next;
    }

    // The square under the mask in photo pixels: left, top and side.
    function sourceSquare() {
        const k = zoom * s;
        return { left: -tx / k, top: -ty / k, side: v / k };
    }

    function done() {
        if (!photo.decoded || busy)
            return;
        busy = true;
        const square = sourceSquare();
        photo.cropToPng(square.left, square.top, square.side).then(function (png) {
            if (screen._closed)
                return;
            screen.busy = false;
            screen.finished(png);
            screen.close();
        });
    }

    function close() {
        if (_closed)
            return;
        _closed = true;
        if (StackView.view)
            StackView.view.pop();
    }

    Rectangle {
        anchors.fill: parent
        color: "black"
    }

    Rectangle {
        id: bar
        objectName: "cropBar"
        width: parent.width
        height: 64
        z: 2
        color: "black"

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 4
            anchors.rightMargin: 16
            spacing: 4

            IconButton {
                objectName: "cropBack"
                iconName: "arrow_back"
                text: "Back"
                content: "white"
                onClicked: screen.close()
            }
            Text {
                Layout.fillWidth: true
                text: "Move and zoom"
                textFormat: Text.PlainText
                font: Theme.titleLarge
                color: "white"
                elide: Text.ElideRight
            }
            FilledButton {
                objectName: "cropDone"
                text: "Done"
                enabled: screen.decoded && !screen.busy
                onClicked: screen.done()
            }
        }
    }

    Item {
        id: body
        objectName: "cropBody"
        anchors.top: bar.bottom
        anchors.bottom: hint.top
        width: parent.width
        clip: true

        onWidthChanged: screen._layout()
        onHeightChanged: screen._layout()

        Text {
            objectName: "cropError"
            anchors.centerIn: parent
            visible: screen.loadError.length > 0
            text: "Couldn't open that photo"
            textFormat: Text.PlainText
            font: Theme.bodyLarge
            color: "white"
        }

        BusyIndicator {
            objectName: "cropLoading"
            anchors.centerIn: parent
            visible: !screen.decoded && screen.loadError.length === 0
            running: visible
            Material.accent: "white"
        }

        Item {
            id: square
            objectName: "cropSquare"
            anchors.centerIn: parent
            width: screen.v
            height: screen.v
            visible: screen.decoded

            PhotoItem {
                id: photo
                objectName: "cropPhoto"
                x: screen.tx
                y: screen.ty
                width: sourceWidth * screen.s
                height: sourceHeight * screen.s
                transform: Scale { xScale: screen.zoom; yScale: screen.zoom }
                onDecodedChanged: screen._layout()
            }

            // The mask: the same black all round, 2000 px beyond the square on every side.
            Rectangle { x: -2000; y: -2000; width: square.width + 4000; height: 2000; color: Theme.mediaMask }
            Rectangle { x: -2000; y: square.height; width: square.width + 4000; height: 2000; color: Theme.mediaMask }
            Rectangle { x: -2000; y: 0; width: 2000; height: square.height; color: Theme.mediaMask }
            Rectangle { x: square.width; y: 0; width: 2000; height: square.height; color: Theme.mediaMask }
            CropMask {
                objectName: "cropMask"
                anchors.fill: parent
            }
        }

        // Drag to move, pinch or turn the wheel to zoom, anywhere in the body.
        PinchArea {
            anchors.fill: parent
            enabled: screen.decoded
            property real _last: 1
            onPinchStarted: _last = 1
            onPinchUpdated: function (pinch) {
                const at = mapToItem(square, pinch.center.x, pinch.center.y);
                const before = mapToItem(square, pinch.previousCenter.x, pinch.previousCenter.y);
                screen.moveBy(at.x - before.x, at.y - before.y);
                screen.zoomBy(pinch.scale / _last, at.x, at.y);
                _last = pinch.scale;
            }

            MouseArea {
                anchors.fill: parent
                property point _from
                onPressed: function (mouse) { _from = Qt.point(mouse.x, mouse.y); }
                onPositionChanged: function (mouse) {
                    screen.moveBy(mouse.x - _from.x, mouse.y - _from.y);
                    _from = Qt.point(mouse.x, mouse.y);
                }
                onWheel: function (wheel) {
                    const at = mapToItem(square, wheel.x, wheel.y);
                    screen.zoomBy(Math.exp(wheel.angleDelta.y / 600), at.x, at.y);
                }
            }
        }
    }

    Item {
        id: hint
        anchors.bottom: parent.bottom
        width: parent.width
        height: 56
        Text {
            anchors.centerIn: parent
            text: "Drag to move, scroll to zoom"
            textFormat: Text.PlainText
            font: Theme.bodyMedium
            color: Theme.onMediaSoft
        }
    }
}
