#pragma once

#include <QCoro/QCoroQmlTask>
#include <QImage>
#include <QQuickItem>
#include <QQuickPaintedItem>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

// A photo being cropped: decoded off the event loop from the bytes it is given, drawn at the
// item's size from one texture of the full image, so that zooming in stays sharp, and cropped to
// the profile picture. The decoded image is released when the item goes or release() is called.
class PhotoItem : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool loading READ loading NOTIFY stateChanged)
    Q_PROPERTY(bool decoded READ decoded NOTIFY stateChanged)
    // Why the bytes could not be decoded; empty otherwise.
    Q_PROPERTY(QString error READ error NOTIFY stateChanged)
    Q_PROPERTY(int sourceWidth READ sourceWidth NOTIFY stateChanged)
    Q_PROPERTY(int sourceHeight READ sourceHeight NOTIFY stateChanged)

public:
    explicit PhotoItem(QQuickItem *parent = nullptr);

    bool loading() const { return _loading; }
    bool decoded() const { return !_image.isNull(); }
    QString error() const { return _error; }
    int sourceWidth() const { return _image.width(); }
    int sourceHeight() const { return _image.height(); }

    // Decodes the first frame of `bytes`; a later call replaces an earlier one.
    Q_INVOKABLE void decode(const QByteArray &bytes);
    // The PNG bytes (256 × 256) of the square at (left, top) with the side `side`, in image
    // pixels; empty when nothing is decoded.
    Q_INVOKABLE QCoro::QmlTask cropToPng(qreal left, qreal top, qreal side) const;
    Q_INVOKABLE void release();

signals:
    void stateChanged();

protected:
    QSGNode *updatePaintNode(QSGNode *old, UpdatePaintNodeData *) override;

private:
    void _decoded(int attempt, const QImage &image, const QString &error);

    QImage _image;
    QString _error;
    bool _loading = false;
    bool _textureStale = false;
    int _attempt = 0;
};

// The photo helpers of the profile picture editor for QML.
class PhotoTools : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Photos)
    QML_SINGLETON

public:
    explicit PhotoTools(QObject *parent = nullptr) : QObject(parent) {}

    // The picked file as the editor takes it: at most 1024 × 1024, read and scaled off the event
    // loop. Bytes that do not decode come back as they are (the crop screen says it cannot open
    // them); a file that cannot be read, or is too large to be a photo, gives empty bytes.
    Q_INVOKABLE QCoro::QmlTask readPicked(const QUrl &file) const;
};

// The part of the crop mask inside its square: black at 65 % outside the inscribed circle, and the
// circle outlined by a 2 px line of white at 70 %. The screen lays plain rectangles of the same
// black around it, so that only the square is painted.
class CropMask : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT

public:
    explicit CropMask(QQuickItem *parent = nullptr);
    void paint(QPainter *painter) override;
};
