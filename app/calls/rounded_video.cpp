#include "rounded_video.h"

#include "rtc.h"

#include <QPainter>
#include <QQuickWindow>
#include <QtMath>

#include <algorithm>

RoundedVideo::RoundedVideo(QQuickItem *parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    connect(&_sink, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame &frame) {
        // Kept as it is: a camera gives more frames than get painted, and converting one costs.
        _frame = frame;
        _picture = QImage();
        update();
    });
}

RoundedVideo::~RoundedVideo() {
    _release();
}

void RoundedVideo::_release() {
    // Lets go only of a renderer that still shows here: a newer view may have taken it.
    if (auto *r = qobject_cast<rtc::VideoRenderer *>(_renderer.data());
        r && r->videoSink() == &_sink)
        r->setVideoSink(nullptr);
}

void RoundedVideo::setRenderer(QObject *renderer) {
    if (renderer == _renderer)
        return;
    _release();
    _renderer = renderer;
    _frame = QVideoFrame();
    _picture = QImage();
    if (auto *r = qobject_cast<rtc::VideoRenderer *>(renderer))
        r->setVideoSink(&_sink);
    update();
    emit rendererChanged();
}

void RoundedVideo::setRadius(qreal radius) {
    if (qFuzzyCompare(radius, _radius))
        return;
    _radius = radius;
    update();
    emit radiusChanged();
}

void RoundedVideo::setMirror(bool mirror) {
    if (mirror == _mirror)
        return;
    _mirror = mirror;
    update();
    emit mirrorChanged();
}

void RoundedVideo::paint(QPainter *painter) {
    if (!_frame.isValid() || width() <= 0 || height() <= 0)
        return;
    const qreal ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    const QSize size(qCeil(width() * ratio), qCeil(height() * ratio));
    if (_picture.isNull() || _pictureSize != size) {
        const QImage whole = _frame.toImage();
        if (whole.isNull())
            return;
        // Scaled to cover, once: the tile is far smaller than the camera's picture.
        _picture = whole.scaled(size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        _pictureSize = size;
    }
    // Centred, as VideoOutput's PreserveAspectCrop.
    const qreal scale = std::max(width() / _picture.width(), height() / _picture.height());
    QTransform place;
    place.translate(width() / 2, height() / 2);
    place.scale(_mirror ? -scale : scale, scale);
    place.translate(-_picture.width() / 2.0, -_picture.height() / 2.0);
    QBrush brush(_picture);
    brush.setTransform(place);
    // The shape is filled with the picture rather than clipped to, as a clip has no smooth edge.
    painter->setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    painter->setPen(Qt::NoPen);
    painter->setBrush(brush);
    const qreal r = std::min({_radius, width() / 2, height() / 2});
    painter->drawRoundedRect(QRectF(0, 0, width(), height()), r, r);
}
