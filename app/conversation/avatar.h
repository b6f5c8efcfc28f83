#pragma once

#include <QColor>
#include <QImage>
#include <QObject>
#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <array>

class QQmlEngine;
class QJSEngine;

// The round picture of a person or a group, in C++: what the QML `Avatar` draws from.
class Avatar {
public:
    // The avatar colours, 0xAARRGGBB.
    static constexpr std::array<QRgb, 10> palette{0xFF00897B, 0xFF5E35B1, 0xFFD81B60, 0xFF1E88E5,
                                                  0xFFF4511E, 0xFF43A047, 0xFF6D4C41, 0xFF3949AB,
                                                  0xFFC0CA33, 0xFF8E24AA};

    // Up to two user-perceived characters: the first of the first word, and the first of the
    // second word when it holds a letter; upper-cased; "?" for a name without words.
    static QString initials(const QString &name);
    // The same on every device: a hash of the id's UTF-16 code units picks the palette entry.
    static QRgb colorFor(const QString &id);
};

// `Avatars.initials(name)` and `Avatars.colorFor(id)` for QML.
class AvatarTools : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Avatars)
    QML_SINGLETON

public:
    explicit AvatarTools(QObject *parent = nullptr) : QObject(parent) {}

    Q_INVOKABLE QString initials(const QString &name) const { return Avatar::initials(name); }
    Q_INVOKABLE QColor colorFor(const QString &id) const { return QColor(Avatar::colorFor(id)); }
};

// The process's picture map (AvatarImages::instance()) as QML sees it: the screens follow it, so
// a picture that arrives or changes shows everywhere at once.
class AvatarImagesView : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(AvatarImages)
    QML_SINGLETON
    Q_PROPERTY(int revision READ revision NOTIFY changed)

public:
    explicit AvatarImagesView(QObject *parent = nullptr);

    Q_INVOKABLE QString fileOf(const QString &id) const;
    Q_INVOKABLE QString versionOf(const QString &id) const;
    int revision() const { return _revision; }

signals:
    void changed();
    void pictureChanged(const QString &id);

private:
    int _revision = 0;
};

// The face of an `Avatar` that shows a picture: a circle in `fill` covered by the picture in
// `file`, which is decoded at the size it is shown (the item's width times the device pixel
// ratio). `hasPicture` is false while no file is given or it cannot be decoded, and the avatar
// shows its initials instead.
class AvatarFace : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString file READ file WRITE setFile NOTIFY fileChanged)
    Q_PROPERTY(QColor fill READ fill WRITE setFill NOTIFY fillChanged)
    Q_PROPERTY(bool hasPicture READ hasPicture NOTIFY hasPictureChanged)
    // The width in pixels the picture was decoded at; 0 without one.
    Q_PROPERTY(int decodedWidth READ decodedWidth NOTIFY hasPictureChanged)

public:
    explicit AvatarFace(QQuickItem *parent = nullptr);

    QString file() const { return _file; }
    void setFile(const QString &file);
    QColor fill() const { return _fill; }
    void setFill(const QColor &fill);
    bool hasPicture() const { return !_picture.isNull(); }
    int decodedWidth() const { return _picture.width(); }

    void paint(QPainter *painter) override;

signals:
    void fileChanged();
    void fillChanged();
    void hasPictureChanged();

protected:
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;
    void itemChange(ItemChange change, const ItemChangeData &value) override;

private:
    void _reload();
    int _targetWidth() const;

    QString _file;
    QColor _fill;
    QImage _picture;
    QString _loadedFile;
    int _loadedWidth = 0;
};
