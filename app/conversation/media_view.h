#pragma once

// What the media viewer, the chat gallery and the video controls read: the photos and videos
// of a conversation that are on this device, its other files, and the way files are handed to
// other applications. Items reach QML as plain maps so that a viewer keeps the list it was
// opened with, whatever the conversation does afterwards.

#include "app_controller.h"

#include <QObject>
#include <QPointer>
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
    // Hands the file to the system's application for it; the app lock expects the app to go
    // to the background meanwhile.
    Q_INVOKABLE void openFile(const QString &path) const;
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
