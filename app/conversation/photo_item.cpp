/*
 * Shows a decoded photo as a scene graph texture, reads picked files, and paints the round crop
 * mask. PhotoItem::decode sends the bytes to the thread pool, and _decoded takes the result back
 * and asks for a repaint, in which updatePaintNode uploads the image. An attempt number, raised by
 * decode and release, tells a current result from an outdated one.
 */
#include "photo_item.h"

#include "async.h"
#include "photo.h"

#include <QCoro/QCoroFuture>
#include <QFile>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QtConcurrent/QtConcurrentRun>

#include <functional>

namespace {
// Larger files are not photos the editor can use; they are not read into memory at all.
constexpr qint64 kMaxPickedFile = 64 * 1024 * 1024;

struct Decoded {
    QImage image;
    QString error;
};

// Holds the item only weakly, because it can be destroyed while the pool works. `done` hands the
// result back together with the attempt it belongs to.
QCoro::Task<>
decodeFor(QPointer<PhotoItem> item, int attempt, QByteArray bytes,
          std::function<void(PhotoItem *, int, const QImage &, const QString &)> done) {
    // Named: GCC 12 mishandles temporaries inside a co_await expression.
    QFuture<Decoded> decoding = QtConcurrent::run([bytes = std::move(bytes)] {
        Decoded out;
        out.image = photo::decode(bytes, 0, &out.error);
        return out;
    });
    Decoded result = co_await decoding;
    // A screen closed meanwhile: the image goes with `result`.
    if (item)
        done(item, attempt, result.image, result.error);
}

QCoro::Task<QByteArray> readPickedFile(QString path) {
    QFuture<QByteArray> reading = QtConcurrent::run([path = std::move(path)] {
        QFile file(path);
        // A file that is too large or cannot be opened gives an empty array. Reading and shrinking
        // both happen in the pool job, so a big photo does not hold up the interface.
        if (file.size() > kMaxPickedFile || !file.open(QIODevice::ReadOnly))
            return QByteArray();
        return photo::limitPicked(file.readAll());
    });
    co_return co_await reading;
}
} // namespace

PhotoItem::PhotoItem(QQuickItem *parent) : QQuickItem(parent) {
    // Without this flag the scene graph never calls updatePaintNode.
    setFlag(ItemHasContents);
}

void PhotoItem::decode(const QByteArray &bytes) {
    ++_attempt;
    _loading = true;
    _error.clear();
    _image = QImage();
    _textureStale = true;
    emit stateChanged();
    update();
    spawn(decodeFor(this, _attempt, bytes,
                    [](PhotoItem *item, int attempt, const QImage &image, const QString &error) {
                        item->_decoded(attempt, image, error);
                    }));
}

void PhotoItem::_decoded(int attempt, const QImage &image, const QString &error) {
    // If decode is called twice, the first result arrives as attempt 1 while _attempt is 2 and is
    // dropped, even when it finishes last.
    if (attempt != _attempt)
        return;
    _loading = false;
    _image = image;
    // A null image always gets a non-empty error, also when the reader named no reason.
    _error =
        image.isNull() ? (error.isEmpty() ? QStringLiteral("not an image") : error) : QString();
    _textureStale = true;
    emit stateChanged();
    update();
}

QCoro::QmlTask PhotoItem::cropToPng(qreal left, qreal top, qreal side) const {
    // The crop takes its own handle on the image, so a later release or decode does not disturb
    // it. The rect is in image pixels, not item coordinates.
    return photo::cropToPng(_image, QRectF(left, top, side, side));
}

void PhotoItem::release() {
    // Keeps a decoding still under way from bringing an image back after the release.
    ++_attempt;
    _loading = false;
    _image = QImage();
    _textureStale = true;
    emit stateChanged();
    update();
}

// Runs on the render thread while the GUI thread is held, which is what lets it read _image and
// reset _textureStale.
QSGNode *PhotoItem::updatePaintNode(QSGNode *old, UpdatePaintNodeData *) {
    auto *node = static_cast<QSGImageNode *>(old);
    if (_image.isNull() || !window()) {
        delete node;
        return nullptr;
    }
    if (!node) {
        node = window()->createImageNode();
        // The node deletes its texture when it is given another or is itself deleted.
        node->setOwnsTexture(true);
        // A fresh node has no texture yet, even if the image was uploaded for an earlier node.
        _textureStale = true;
    }
    if (_textureStale) {
        node->setTexture(window()->createTextureFromImage(_image));
        _textureStale = false;
    }
    node->setFiltering(QSGTexture::Linear);
    node->setRect(boundingRect());
    return node;
}

QCoro::QmlTask PhotoTools::readPicked(const QUrl &file) const {
    // An address that is not a local file goes to QFile as text; on Android, QFile can open
    // content addresses this way.
    return readPickedFile(file.isLocalFile() ? file.toLocalFile() : file.toString());
}

CropMask::CropMask(QQuickItem *parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

void CropMask::paint(QPainter *painter) {
    const QRectF square = boundingRect();
    painter->setRenderHint(QPainter::Antialiasing);
    QPainterPath outside;
    // Points inside the circle lie in both shapes, an even count, and stay clear; only the corners
    // are darkened.
    outside.setFillRule(Qt::OddEvenFill);
    outside.addRect(square);
    outside.addEllipse(square);
    painter->fillPath(outside, QColor::fromRgbF(0, 0, 0, 0.65f));
    painter->setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.7f), 2));
    painter->setBrush(Qt::NoBrush);
    // The pen is 2 wide and centred on the outline, so an inset of 1 keeps the whole ring inside
    // the item.
    painter->drawEllipse(square.adjusted(1, 1, -1, -1));
}
