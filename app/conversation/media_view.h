#pragma once

// What the media viewer, the chat gallery and the video controls read: the photos and videos
// of a conversation that are on this device and its other files. Items reach QML as plain maps
// so that a viewer keeps the list it was opened with, whatever the conversation does afterwards.

#include "app_controller.h"

#include <QObject>
#include <QPointer>
#include <QTemporaryDir>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

// The photos and videos of the conversation that are on this device, oldest first: items of
// kind "file", neither deleted nor hidden, with a file path, that are a photo or a video.
QList<std::shared_ptr<Message>> chatMedia(const AppController &controller,
                                          const QString &conversationId);

// The conversation's other files, newest first: no photos, videos or voice messages; files
// whose bytes have not arrived are listed too.
QList<std::shared_ptr<Message>> chatFiles(const AppController &controller,
                                          const QString &conversationId);

// Who a media item is from, as the viewer's title shows it.
QString mediaSender(const AppController &controller, const Message &message);

class Media : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit Media(QObject *parent = nullptr);

    // chatMedia() as maps: {messageId, conversationId, fileName, path, url, image, video,
    // sender, ts, size}.
    Q_INVOKABLE QVariantList chatMedia(AppController *controller,
                                       const QString &conversationId) const;
    // "m:ss" below an hour, "h:mm:ss" from one hour.
    Q_INVOKABLE QString clock(double ms) const;

    static QVariantMap itemOf(const AppController &controller, const Message &message);
};

// One conversation's media and files for the gallery; follows the controller.
class ChatMedia : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(AppController *controller READ controller WRITE setController NOTIFY
                   controllerChanged REQUIRED)
    Q_PROPERTY(QString conversationId READ conversationId WRITE setConversationId NOTIFY
                   conversationIdChanged)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    // Oldest first, as the viewer takes them.
    Q_PROPERTY(QVariantList media READ media NOTIFY changed)
    // Newest first; maps as for media plus {sender, missing}.
    Q_PROPERTY(QVariantList files READ files NOTIFY changed)

public:
    explicit ChatMedia(QObject *parent = nullptr);

    AppController *controller() const { return _controller; }
    void setController(AppController *controller);
    QString conversationId() const { return _conversationId; }
    void setConversationId(const QString &id);
    QString title() const { return _title; }
    QVariantList media() const { return _media; }
    QVariantList files() const { return _files; }
    // The position of the message in `media`, or -1.
    Q_INVOKABLE int indexOf(const QString &messageId) const;

signals:
    void controllerChanged();
    void conversationIdChanged();
    void changed();

private:
    void _reload();

    QPointer<AppController> _controller;
    QString _conversationId;
    QString _title;
    QVariantList _media;
    QVariantList _files;
};

// A file read from an HTTP address into a folder of its own, with how far it has come: the
// remote photo screen shows the ring from it and the picture from the local copy. The copy goes
// with the object.
class RemoteFile : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QUrl address READ address WRITE setAddress NOTIFY addressChanged)
    // "loading", "ready" or "failed".
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(double received READ received NOTIFY changed)
    // The announced size; -1 when the server announced none.
    Q_PROPERTY(double total READ total NOTIFY changed)
    // The local copy, once it is complete.
    Q_PROPERTY(QUrl localUrl READ localUrl NOTIFY changed)

public:
    explicit RemoteFile(QObject *parent = nullptr);
    ~RemoteFile() override;

    QUrl address() const { return _address; }
    void setAddress(const QUrl &address);
    QString status() const { return _status; }
    double received() const { return double(_received); }
    double total() const { return double(_total); }
    QUrl localUrl() const { return _localUrl; }

signals:
    void addressChanged();
    void changed();

private:
    static QCoro::Task<> _fetch(QPointer<RemoteFile> self, QUrl address, int round);

    QUrl _address;
    QString _status = QStringLiteral("loading");
    qint64 _received = 0;
    qint64 _total = -1;
    QUrl _localUrl;
    int _round = 0;
    std::unique_ptr<QTemporaryDir> _folder;
};
