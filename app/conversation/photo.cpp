/*
 * Decodes, scales, crops and encodes images for profile pictures and thumbnails. All decoding goes
 * through decode, which checks the header's size before any pixels are read, and results leave as
 * PNG bytes. The functions ending in Now, like limitPicked, work on the calling thread; the
 * coroutines wrap two of them in a thread pool job.
 */
#include "photo.h"

#include <QBuffer>
#include <QCoro/QCoroFuture>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>

namespace photo {
namespace {
// An empty array stands for failure; the callers that have a fallback test for it.
QByteArray encodePng(const QImage &image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly))
        return {};
    QImageWriter writer(&buffer, "png");
    if (!writer.write(image))
        return {};
    return bytes;
}

} // namespace

QSize fitted(QSize size, int side) {
    if (!size.isValid() || size.isEmpty())
        return {};
    // 4000 × 3000 into 320 gives c = 0.08 and 320 × 240. For 10000 × 10, c = 0.032 and the height
    // rounds to 0, so the lower bound of 1 keeps the size usable.
    const double c = std::min(1.0, double(side) / std::max(size.width(), size.height()));
    return QSize(std::max(1, int(std::lround(size.width() * c))),
                 std::max(1, int(std::lround(size.height() * c))));
}

QImage decode(const QByteArray &bytes, int side, QString *error) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAllocationLimit(kDecodeLimitMb);
    reader.setAutoTransform(true);
    // The size from the header: the pixels are decoded once, straight to the size wanted.
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty()) {
        if (error)
            *error = reader.errorString();
        return {};
    }
    // Widened before multiplying, as 65536 × 65536 would overflow an int. 16384 × 16384 is exactly
    // the limit and still passes.
    if (qint64(size.width()) * size.height() > kMaxPixels) {
        if (error)
            *error = QStringLiteral("the image is too large");
        return {};
    }
    if (side > 0) {
        // The reader scales before it turns the image, so the target is in the stored
        // orientation; fitting a square is the same either way round.
        const QSize target = fitted(size, side);
        if (target != size)
            reader.setScaledSize(target);
    }
    QImage image = reader.read();
    if (image.isNull() && error)
        *error = reader.errorString();
    return image;
}

QByteArray cropToPngNow(const QImage &image, const QRectF &rect) {
    if (image.isNull() || !rect.isValid() || rect.isEmpty())
        return {};
    QImage picture(kPictureSide, kPictureSide, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    // Rounded outwards to whole pixels, so that pixels the rect only partly covers are included,
    // then cut to the image. The target below may therefore start slightly outside the picture,
    // where the painter clips it.
    const QRect inside = rect.toAlignedRect() & image.rect();
    if (!inside.isEmpty()) {
        const double k = kPictureSide / rect.width();
        const double l = kPictureSide / rect.height();
        // A rect 200 wide starting at x = -50 gives k = 1.28. The image part starts at 0 and is
        // 150 wide, so it lands at 50 × 1.28 = 64 with width 192, and the left 64 pixels stay
        // transparent.
        const QRectF target((inside.x() - rect.x()) * k, (inside.y() - rect.y()) * l,
                            inside.width() * k, inside.height() * l);
        // Scaling the part first averages every source pixel into the result; drawing it
        // scaled would sample only some of them.
        const QSize scaled(std::max(1, int(std::lround(target.width()))),
                           std::max(1, int(std::lround(target.height()))));
        const QImage part =
            image.copy(inside).scaled(scaled, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        // The painter ends with this block, before encodePng reads the picture.
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(target, part);
    }
    return encodePng(picture);
}

std::optional<QByteArray> makeThumbnailNow(const QByteArray &bytes) {
    QImage image = decode(bytes, kThumbnailSide);
    if (image.isNull())
        return std::nullopt;
    QByteArray png = encodePng(image);
    if (png.isEmpty())
        return std::nullopt;
    return png;
}

QByteArray limitPicked(const QByteArray &bytes) {
    // A 4000 × 3000 photo comes out as 1024 × 768. Smaller ones keep their size but are still
    // encoded again as PNG.
    const QImage image = decode(bytes, kPickedSide);
    if (image.isNull())
        return bytes;
    const QByteArray png = encodePng(image);
    return png.isEmpty() ? bytes : png;
}

// The futures are named: GCC 12 mishandles temporaries inside a co_await expression.
QCoro::Task<QByteArray> cropToPng(QImage image, QRectF rect) {
    QFuture<QByteArray> cropping =
        QtConcurrent::run([image = std::move(image), rect] { return cropToPngNow(image, rect); });
    co_return co_await cropping;
}

QCoro::Task<std::optional<QByteArray>> makeThumbnail(QByteArray bytes) {
    QFuture<std::optional<QByteArray>> scaling =
        QtConcurrent::run([bytes = std::move(bytes)] { return makeThumbnailNow(bytes); });
    co_return co_await scaling;
}
} // namespace photo
