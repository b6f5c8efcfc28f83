#pragma once

// How much room the files of the chats take on this device, by kind and by chat, and what the
// relay holds for others. The files are looked at on a worker thread: a chat history can name
// thousands of them, and reading each one's length must not hold up the screens.

#include "app_controller.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>

// What the measuring needs of one file item, copied off the controller's messages.
struct StorageItem {
    QString conv;
    QString path;
    QString mime;
    QString fileName;
};

struct StorageMeasurement {
    // Conversation id to bytes, only conversations with at least one counted file.
    QMap<QString, qint64> chats;
    // The four kinds, always, in this order: "Photos", "Videos", "Voice messages", "Files".
    QList<QPair<QString, qint64>> kinds;
    qint64 total() const;
};

// The file items worth measuring: files with a path on this device, not deleted for everyone;
// in the order the controller holds them.
QList<StorageItem> storageItemsOf(const QList<std::shared_ptr<Message>> &messages);
// Reads the length of every file once (a path named again counts for its first item only); a
// file that cannot be read counts nothing. Safe on any thread.
StorageMeasurement measureStorage(const QList<StorageItem> &items);
// The kind a file counts under, from its stored type and its name.
QString storageKindOf(const QString &mime, const QString &fileName);
// The bar's segments: for each kind with bytes, its share of 1000 (at least 1, at most 1000);
// 0 for a kind without. All 0 when the total is 0.
QList<int> storageShares(const QList<qint64> &bytes);

class StorageView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(AppController *controller READ controller WRITE setController NOTIFY
                   controllerChanged REQUIRED)
    Q_PROPERTY(bool measuring READ measuring NOTIFY changed)
    Q_PROPERTY(double total READ total NOTIFY changed)
    // [{name, bytes, share, position}] for the four kinds in their order.
    Q_PROPERTY(QVariantList kinds READ kinds NOTIFY changed)
    // [{id, name, bytes, group}] for the ten chats with the most bytes, largest first.
    Q_PROPERTY(QVariantList chats READ chats NOTIFY changed)
    Q_PROPERTY(int heldCount READ heldCount NOTIFY changed)
    Q_PROPERTY(int heldFor READ heldFor NOTIFY changed)
    Q_PROPERTY(double heldBytes READ heldBytes NOTIFY changed)

public:
    explicit StorageView(QObject *parent = nullptr);

    AppController *controller() const { return _controller; }
    void setController(AppController *controller);
    bool measuring() const { return _measuring; }
    double total() const { return double(_result.total()); }
    QVariantList kinds() const;
    QVariantList chats() const;
    int heldCount() const { return _heldCount; }
    int heldFor() const { return _heldFor; }
    double heldBytes() const { return double(_heldBytes); }

    // Measures again; `changed` follows when it is done.
    Q_INVOKABLE void measure();

signals:
    void controllerChanged();
    void changed();

private:
    QPointer<AppController> _controller;
    StorageMeasurement _result;
    bool _measuring = false;
    quint64 _round = 0;
    int _heldCount = 0;
    int _heldFor = 0;
    qint64 _heldBytes = 0;
};
