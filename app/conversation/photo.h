#pragma once

// The image functions of the profile photo and of thumbnails. Decoding and encoding run on the
// thread pool; the tasks resume on the thread that awaited them.
#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QImage>
#include <QRectF>
#include <QString>

#include <optional>

namespace photo {
// The side of a profile picture.
constexpr int kPictureSide = 256;
// The longest side of a thumbnail.
constexpr int kThumbnailSide = 320;
// The longest side of a photo picked for the profile picture.
constexpr int kPickedSide = 1024;
// Decoding never allocates more than this, so that a hostile image cannot exhaust memory.
constexpr int kDecodeLimitMb = 256;
// Nor does it take images of more pixels than this, even scaled down while decoding: their
// pixels would still all pass through the decoder.
constexpr qint64 kMaxPixels = qint64(1) << 28;

// The size of `bytes` fitted into `side` × `side`, never enlarged: max(1, round(w × c)) by
// max(1, round(h × c)) with c = min(1, side / max(w, h)). An invalid size stays invalid.
QSize fitted(QSize size, int side);

// The PNG bytes of the part `rect` (image pixels) of `image`, scaled to 256 × 256; what lies
// outside the image stays transparent. Empty for a null image or an empty rect.
QByteArray cropToPngNow(const QImage &image, const QRectF &rect);
// The PNG bytes of the image in `bytes` scaled to fit 320 px, decoded straight to that size with
// its orientation applied; none when any step fails.
std::optional<QByteArray> makeThumbnailNow(const QByteArray &bytes);
// The first frame of `bytes`, oriented, decoded to fit `side` when that is given (0: full size);
// a null image and the reason when it cannot be decoded.
QImage decode(const QByteArray &bytes, int side, QString *error = nullptr);
// A picked photo as the profile picture editor takes it: the bytes of the image at most
// 1024 × 1024 (PNG), or the bytes unchanged when they do not decode, so that the editor can say
// it could not open them.
QByteArray limitPicked(const QByteArray &bytes);

QCoro::Task<QByteArray> cropToPng(QImage image, QRectF rect);
QCoro::Task<std::optional<QByteArray>> makeThumbnail(QByteArray bytes);
} // namespace photo
