/*
 * Works out the initials and colour that stand in for a picture, passes the process-wide picture
 * map on to QML, and paints the round face itself. A new file path, a new item width or a new
 * pixel ratio leads to one reload step, which decodes the picture at the width it is shown and
 * asks for a repaint. Painting then uses only that decoded image, over a filled circle that shows
 * alone when there is none.
 */
#include "avatar.h"

#include "avatars.h"

#include <QGuiApplication>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTextBoundaryFinder>

#include <cmath>

namespace {
// Pictures of devices are small squares; anything that would need more to decode is refused
// rather than allowed to take the memory of the app.
constexpr int kFaceAllocationLimitMb = 64;

// The first user-perceived character of a non-empty word.
QString firstCharacter(const QString &word) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, word);
    // A letter with its combining accent, or an emoji of several code points, counts as one
    // character here; without a boundary the whole word is taken.
    const qsizetype end = finder.toNextBoundary();
    return word.left(end > 0 ? end : word.size());
}

bool holdsLetter(const QString &text) {
    // Whole code points are tested, because a letter outside the basic plane is two surrogates in
    // UTF-16 and neither half is a letter.
    const auto codePoints = text.toUcs4();
    return std::any_of(codePoints.begin(), codePoints.end(),
                       [](char32_t c) { return QChar::isLetter(c); });
}

QImage decodeAtWidth(const QString &file, int width) {
    QImageReader reader(file);
    reader.setAllocationLimit(kFaceAllocationLimitMb);
    reader.setAutoTransform(true);
    // This is the stored size, before the rotation of setAutoTransform. A 4000 x 3000 photo stored
    // sideways is decoded at 100 x 75 for a width of 100, then turned to 75 x 100, and the width
    // check after reading brings it to 100.
    const QSize size = reader.size();
    if (size.isValid() && size.width() > 0 && width > 0 && width < size.width()) {
        const int height = std::max(
            1, static_cast<int>(std::lround(double(size.height()) * width / size.width())));
        reader.setScaledSize(QSize(width, height));
    }
    QImage image = reader.read();
    // Also enlarges a picture narrower than the item, so that a decoded image has the width asked
    // for.
    if (!image.isNull() && width > 0 && image.width() != width)
        image = image.scaledToWidth(width, Qt::SmoothTransformation);
    return image;
}
} // namespace

QString Avatar::initials(const QString &name) {
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QStringList words = name.trimmed().split(blanks, Qt::SkipEmptyParts);
    if (words.isEmpty())
        return QStringLiteral("?");
    QString result = firstCharacter(words[0]);
    if (words.size() > 1) {
        // "Ada Lovelace" gives "AL", but "Ada 2" gives "A"; the first word's character is kept
        // whatever it is.
        const QString second = firstCharacter(words[1]);
        if (holdsLetter(second))
            result += second;
    }
    return result.toUpper();
}

QRgb Avatar::colorFor(const QString &id) {
    quint64 h = 0;
    // The mask keeps h below 2^31, so the multiplication cannot overflow 64 bits. For "ab": 97,
    // then 97 * 31 + 98 = 3105, and 3105 % 10 picks entry 5. Reordering or resizing the palette
    // changes the colours people already have.
    for (const QChar c : id)
        h = (h * 31 + c.unicode()) & 0x7FFFFFFF;
    return palette[h % palette.size()];
}

AvatarImagesView::AvatarImagesView(QObject *parent) : QObject(parent) {
    AvatarImages &images = AvatarImages::instance();
    connect(&images, &AvatarImages::pictureChanged, this, &AvatarImagesView::pictureChanged);
    connect(&images, &AvatarImages::changed, this, [this] {
        // Counted up before the signal, so that bindings woken by it read the new revision.
        ++_revision;
        emit changed();
    });
}

QString AvatarImagesView::fileOf(const QString &id) const {
    return AvatarImages::instance().fileOf(id);
}

QString AvatarImagesView::versionOf(const QString &id) const {
    return AvatarImages::instance().versionOf(id);
}

AvatarFace::AvatarFace(QQuickItem *parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

void AvatarFace::setFile(const QString &file) {
    if (file == _file)
        return;
    _file = file;
    emit fileChanged();
    _reload();
}

void AvatarFace::setFill(const QColor &fill) {
    if (fill == _fill)
        return;
    _fill = fill;
    emit fillChanged();
    update();
}

int AvatarFace::_targetWidth() const {
    // Outside a window the application's ratio has to do; entering one reloads through
    // itemChange().
    const qreal ratio = window() ? window()->effectiveDevicePixelRatio() : qApp->devicePixelRatio();
    return static_cast<int>(std::lround(width() * ratio));
}

void AvatarFace::_reload() {
    const int target = _targetWidth();
    // A file that failed to decode is remembered too, so it is not tried again until the path or
    // the target width changes.
    if (_file == _loadedFile && target == _loadedWidth)
        return;
    const bool had = hasPicture();
    _loadedFile = _file;
    _loadedWidth = target;
    _picture = (_file.isEmpty() || target <= 0) ? QImage() : decodeAtWidth(_file, target);
    // Emitted also when one picture replaces another, since decodedWidth shares this signal.
    if (had || hasPicture())
        emit hasPictureChanged();
    update();
}

void AvatarFace::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) {
    QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
    // The height plays no part in the decoding width, so a change of height alone needs no reload.
    if (newGeometry.width() != oldGeometry.width())
        _reload();
}

void AvatarFace::itemChange(ItemChange change, const ItemChangeData &value) {
    QQuickPaintedItem::itemChange(change, value);
    if (change == ItemDevicePixelRatioHasChanged || change == ItemSceneChange)
        _reload();
}

void AvatarFace::paint(QPainter *painter) {
    const QRectF area = boundingRect();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->setPen(Qt::NoPen);
    painter->setBrush(_fill);
    painter->drawEllipse(area);
    if (_picture.isNull())
        return;
    QPainterPath circle;
    circle.addEllipse(area);
    painter->setClipPath(circle);
    // Cover the circle: the shorter side fills it, the longer one is cut off evenly.
    const qreal scale =
        std::max(area.width() / _picture.width(), area.height() / _picture.height());
    // A 200 x 100 picture in a 50 x 50 circle gets the scale max(0.25, 0.5) = 0.5, is drawn 100 x
    // 50, and loses 25 on the left and on the right to the clip.
    const QSizeF drawn(_picture.width() * scale, _picture.height() * scale);
    const QRectF target(area.center().x() - drawn.width() / 2,
                        area.center().y() - drawn.height() / 2, drawn.width(), drawn.height());
    painter->drawImage(target, _picture);
}
