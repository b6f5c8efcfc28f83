#pragma once

// A renderer's pictures in a rounded rectangle, scaled to cover, for a tile that lies over
// another picture. Tiles on the call's backdrop round their corners by drawing the backdrop's
// colours over them; over a picture nothing drawn on top would blend in, and this Qt has no
// effects to mask a VideoOutput with, so the frames are painted here into the rounded shape,
// with smooth edges. A frame is turned into a picture only when it is painted, once, at the
// tile's size: meant for small tiles.

#include <QImage>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QVideoFrame>
#include <QVideoSink>
#include <QtQml/qqmlregistration.h>

class RoundedVideo : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    // A renderer of the call (rtc::VideoRenderer); it shows into one sink at a time, and this
    // item takes it from whichever view held it.
    Q_PROPERTY(QObject *renderer READ renderer WRITE setRenderer NOTIFY rendererChanged)
    Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY radiusChanged)
    // Flips the pictures as a mirror does, for the own camera.
    Q_PROPERTY(bool mirror READ mirror WRITE setMirror NOTIFY mirrorChanged)

public:
    explicit RoundedVideo(QQuickItem *parent = nullptr);
    ~RoundedVideo() override;

    QObject *renderer() const { return _renderer; }
    void setRenderer(QObject *renderer);
    qreal radius() const { return _radius; }
    void setRadius(qreal radius);
    bool mirror() const { return _mirror; }
    void setMirror(bool mirror);

    void paint(QPainter *painter) override;

signals:
    void rendererChanged();
    void radiusChanged();
    void mirrorChanged();

private:
    void _release();

    QVideoSink _sink;
    QPointer<QObject> _renderer;
    QVideoFrame _frame; // the latest, as it came
    QImage _picture;    // that frame at `_pictureSize`, once painted
    QSize _pictureSize;
    qreal _radius = 0;
    bool _mirror = false;
};
