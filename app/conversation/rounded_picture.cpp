/*
 * Decodes a picture on a pool thread and paints it clipped to a rounded box. A new path, a new
 * size, a new window or a new pixel ratio all lead to _load, which decides whether a decode is
 * needed. Its result comes back through a QFutureWatcher on the item's own thread, sets the image
 * and the status, and asks for a repaint. Of several decodes, the one that counts is that of the
 * current _watcher, and its path must still match.
 */
#include "rounded_picture.h"

#include <QImageIOHandler>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>
#include <QtConcurrent/QtConcurrentRun>

RoundedPicture::RoundedPicture(QQuickItem *parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

RoundedPicture::~RoundedPicture() {
    // A decode still running finishes on its own; its result is dropped with the watcher.
    if (_watcher)
        _watcher->disconnect(this);
}

void RoundedPicture::setPath(const QString &path) {
    if (path == _path)
        return;
    _path = path;
    // Both are reset before _load, which would otherwise stop early: the old image may be large
    // enough for the box, and the size asked for is often the same as for the previous path.
    _image = QImage();
    _requested = QSize();
    emit pathChanged();
    _load();
    update();
}

void RoundedPicture::setRadius(qreal radius) {
    if (qFuzzyCompare(radius, _radius))
        return;
    _radius = radius;
    emit radiusChanged();
    update();
}

void RoundedPicture::setPlaceholder(const QColor &colour) {
    if (colour == _placeholder)
        return;
    _placeholder = colour;
    emit placeholderChanged();
    update();
}

void RoundedPicture::_setStatus(const QString &status) {
    if (status == _status)
        return;
    _status = status;
    emit statusChanged();
}

void RoundedPicture::geometryChange(const QRectF &now, const QRectF &before) {
    QQuickPaintedItem::geometryChange(now, before);
    if (now.size() != before.size())
        _load();
}

void RoundedPicture::itemChange(ItemChange change, const ItemChangeData &value) {
    QQuickPaintedItem::itemChange(change, value);
    // The device pixel ratio is known once the item is in a window.
    if (change == ItemSceneChange || change == ItemDevicePixelRatioHasChanged)
        _load();
}

// Runs on a worker thread, so it is static and works from its arguments alone. The size is asked
// for before any pixels are decoded; a file whose size the reader cannot tell gives a null image.
QImage RoundedPicture::decode(const QString &path, QSize shown) {
    QImageReader reader(path);
    reader.setAutoTransform(true);
    QSize full = reader.size();
    if (!full.isValid() || full.isEmpty() || shown.isEmpty())
        return {};
    // The reader reports and takes sizes as stored, before the orientation is applied. A 4000 ×
    // 3000 file turned by 90° is therefore reckoned as 3000 × 4000; for a 300 × 400 box the target
    // is 300 × 400, handed back as 400 × 300. The flag is also part of the 270° and the mirrored
    // quarter turns.
    const bool turned = reader.transformation() & QImageIOHandler::TransformationRotate90;
    if (turned)
        full.transpose();
    // Covering the box: the side that fills it sets the scale; never larger than the file.
    const qreal scale = std::min(
        1.0, std::max(qreal(shown.width()) / full.width(), qreal(shown.height()) / full.height()));
    // For example, 4000 × 3000 in a box of 400 × 400 takes the larger of 0.1 and 0.133, giving 533
    // × 400.
    QSize target(std::max(1, qRound(full.width() * scale)),
                 std::max(1, qRound(full.height() * scale)));
    if (turned)
        target.transpose();
    reader.setScaledSize(target);
    return reader.read();
}

void RoundedPicture::_load() {
    if (_path.isEmpty()) {
        _setStatus(QStringLiteral("null"));
        return;
    }
    const qreal ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    // In device pixels, rounded up so that the decode is not smaller than the box: 100.25 wide at
    // a ratio of 1.5 gives 151.
    const QSize shown(qCeil(width() * ratio), qCeil(height() * ratio));
    // An item without a size waits for geometryChange to call again. A size already asked for is
    // not decoded twice, which also keeps a broken file from being tried over and over.
    if (shown.isEmpty() || shown == _requested)
        return;
    // A picture decoded at least as large as now asked is kept.
    if (!_image.isNull() && _image.width() >= shown.width() && _image.height() >= shown.height())
        return;
    _requested = shown;
    if (_watcher)
        _watcher->disconnect(this);
    _watcher = new QFutureWatcher<QImage>(this);
    const QString path = _path;
    QFutureWatcher<QImage> *watcher = _watcher;
    connect(watcher, &QFutureWatcher<QImage>::finished, this, [this, watcher, path] {
        watcher->deleteLater();
        if (watcher != _watcher)
            return;
        _watcher = nullptr;
        // The path can change without a new decode taking over _watcher, for instance when it is
        // set to empty; the late result is then dropped.
        if (path != _path)
            return;
        _image = watcher->result();
        _setStatus(_image.isNull() ? QStringLiteral("error") : QStringLiteral("ready"));
        update();
    });
    // While a larger version is decoded, the smaller picture stays on screen and the status does
    // not go back to loading.
    if (_image.isNull())
        _setStatus(QStringLiteral("loading"));
    // The future is set after the connection, so that a quick finish is not missed. The worker
    // gets copies and never touches the item, which may be gone by then.
    watcher->setFuture(QtConcurrent::run([path, shown] { return decode(path, shown); }));
}

void RoundedPicture::paint(QPainter *painter) {
    const QRectF box(0, 0, width(), height());
    QPainterPath clip;
    clip.addRoundedRect(box, _radius, _radius);
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    if (_image.isNull()) {
        painter->fillPath(clip, _placeholder);
        return;
    }
    painter->setClipPath(clip);
    // Cover the box, cropping the middle of the picture.
    const QSizeF picture = _image.size();
    // In item units, so a picture decoded for a dense screen is scaled down here. A 267 × 200
    // image in a 100 × 100 box gets the scale 0.5 and is drawn 133.5 wide from x = -16.75, with
    // the overhang cut off by the clip.
    const qreal scale = std::max(box.width() / picture.width(), box.height() / picture.height());
    const QSizeF drawn = picture * scale;
    const QRectF target((box.width() - drawn.width()) / 2, (box.height() - drawn.height()) / 2,
                        drawn.width(), drawn.height());
    painter->drawImage(target, _image);
}
