import QtQuick
import QtQuick.Controls
import Tolvia.Conversation

// The intro tour again, from the settings: a full-screen dialog that slides up over the pages
// and down again when it is done or closed.
Page {
    id: page
    objectName: "tourScreen"

    readonly property IntroPages tour: pages
    property bool _closing: false

    // Slides down, then leaves the stack; the stack's Escape comes here too.
    function close() {
        if (_closing)
            return;
        _closing = true;
        slide.from = y;
        slide.to = height;
        slide.start();
    }

    background: Rectangle { color: Theme.surface }

    Component.onCompleted: {
        slide.from = height > 0 ? height : 800;
        slide.to = 0;
        slide.start();
    }

    NumberAnimation {
        id: slide
        target: page
        property: "y"
        duration: 300
        easing.type: Easing.OutCubic
        onFinished: {
            if (page._closing && page.StackView.view)
                page.StackView.view.pop(StackView.Immediate);
        }
    }

    IntroPages {
        id: pages
        objectName: "tour"
        anchors.fill: parent
        doneLabel: "Done"
        onDone: page.close()
    }
}
