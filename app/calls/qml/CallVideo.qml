import QtQuick
import QtMultimedia
import Tolvia.Calls

// The pictures of one renderer of the call, scaled to cover; `mirror` flips them as a mirror
// does, for the own camera. A renderer shows into one sink at a time: the newest view takes it,
// and a view that goes lets go of it only if it still holds it.
VideoOutput {
    id: video

    property QtObject renderer: null
    property bool mirror: false
    property QtObject _shown: null

    fillMode: VideoOutput.PreserveAspectCrop
    transform: Scale {
        origin.x: video.width / 2
        xScale: video.mirror ? -1 : 1
    }

    function _attach() {
        if (_shown !== null && _shown !== renderer)
            CallScreens.release(_shown, videoSink);
        _shown = renderer;
        if (renderer !== null)
            CallScreens.show(renderer, videoSink);
    }
    onRendererChanged: _attach()
    Component.onCompleted: _attach()
    Component.onDestruction: {
        if (_shown !== null)
            CallScreens.release(_shown, videoSink);
    }
}
