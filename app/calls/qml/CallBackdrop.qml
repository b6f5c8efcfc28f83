import QtQuick
import Tolvia.Conversation

// The call screen's own backdrop, dark in either theme: near black, lit from above the middle.
Canvas {
    id: backdrop

    readonly property color base: Theme.callGround
    // The light's stops, from its centre out.
    readonly property var _stops: [[0, Theme.callGlow], [0.55, Theme.callGlowMid],
                                   [1, base]]
    readonly property real _reach: Math.max(width, height) * 0.75

    // The colour the backdrop has at (x, y), for what is drawn over it to blend in.
    function colourAt(x: real, y: real): color {
        const t = _reach > 0 ? Math.min(1, Math.hypot(x - width / 2, y - height * 0.32) / _reach) : 1;
        for (let i = 1; i < _stops.length; ++i) {
            if (t > _stops[i][0])
                continue;
            const [from, a] = _stops[i - 1];
            const [to, b] = _stops[i];
            return Theme.mix(a, b, (t - from) / (to - from));
        }
        return base;
    }

    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()
    onPaint: {
        const ctx = getContext("2d");
        ctx.reset();
        ctx.fillStyle = base;
        ctx.fillRect(0, 0, width, height);
        const g = ctx.createRadialGradient(width / 2, height * 0.32, 0, width / 2, height * 0.32, _reach);
        for (const [at, colour] of _stops)
            g.addColorStop(at, colour);
        ctx.fillStyle = g;
        ctx.fillRect(0, 0, width, height);
    }
}
