#pragma once

// A picture from a file with rounded corners, for the photos in a chat. The file is decoded on a
// worker thread at the size the picture is shown at (not at its full size), so a large photo
// neither stalls scrolling nor holds its full pixels in memory; until it is ready the rounded
// box shows the placeholder colour at its final size.

#include <QColor>
#include <QFutureWatcher>
#include <QImage>
#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

class RoundedPicture : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString path READ path WRITE setPath NOTIFY pathChanged)
    Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY radiusChanged)
    Q_PROPERTY(QColor placeholder READ placeholder WRITE setPlaceholder NOTIFY placeholderChanged)
    // "null" without a path, then "loading", "ready" or "error".
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    // The pixel size the picture was decoded at; empty until ready.
    Q_PROPERTY(QSize decodedSize READ decodedSize NOTIFY statusChanged)

public:
    explicit RoundedPicture(QQuickItem *parent = nullptr);
    ~RoundedPicture() override;

    QString path() const { return _path; }
    void setPath(const QString &path);
    qreal radius() const { return _radius; }
    void setRadius(qreal radius);
    QColor placeholder() const { return _placeholder; }
    void setPlaceholder(const QColor &colour);
    QString status() const { return _status; }
    QSize decodedSize() const { return _image.size(); }

    void paint(QPainter *painter) override;

    // The picture at `path` decoded to cover `shown` device pixels (its orientation applied);
    // a null image when it cannot be read.
    static QImage decode(const QString &path, QSize shown);

signals:
    void pathChanged();
    void radiusChanged();
    void placeholderChanged();
    void statusChanged();

protected:
    void geometryChange(const QRectF &now, const QRectF &before) override;
    void itemChange(ItemChange change, const ItemChangeData &value) override;

private:
    void _load();
    void _setStatus(const QString &status);

    QString _path;
    qreal _radius = 0;
    QColor _placeholder = Qt::transparent;
    QString _status = QStringLiteral("null");
    QImage _image;
    QSize _requested;
    QFutureWatcher<QImage> *_watcher = nullptr;
};
