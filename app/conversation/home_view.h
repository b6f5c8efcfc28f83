#pragma once

// What the home screen reads beside its two lists, and the steps its tabs start: opening a
// nearby device, adding one by its address, and the options of a conversation. It keeps nothing
// of its own; `changed` fires whenever the controller or discovery notifies.

#include "controller_view.h"

#include <QDateTime>
#include <QObject>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

// An address of a device server as a user types it: the host, a colon and the port.
struct DeviceAddress {
    QString host;
    // As typed, which may be no port a connection can use; whoever asks the address finds out.
    qlonglong port = 0;
    QString error; // what is wrong with the text, for the user; empty when it can be asked
};

// The text is split at its last colon: the host before it, the port after it read as a whole
// number (so "fe80::1:53530" is the host fe80::1 and the port 53530). Without a colon, with the
// colon first or without a number after it, there is nothing to ask and the error says how an
// address looks.
DeviceAddress parseDeviceAddress(const QString &text);

// The names of the devices nearby in one line: "Nobody else yet", "Ann", "Ann and Bob",
// "Ann, Bob and 3 more".
QString nearbyNamesLine(const QStringList &names);

class HomeView : public ControllerView {
    Q_OBJECT
    QML_ELEMENT
    // The text of the last failure of discovery; empty while there is none.
    Q_PROPERTY(QString discoveryError READ discoveryError NOTIFY changed)
    Q_PROPERTY(bool discoveryFailed READ discoveryFailed NOTIFY changed)
    // Whether discovery is being tried again just now.
    Q_PROPERTY(bool discoveryRetrying READ discoveryRetrying NOTIFY changed)
    // After Retry, once discovery has been tried again and still fails: when that was, as
    // "HH:mm:ss"; empty before the user asked and while it works.
    Q_PROPERTY(QString discoveryRetriedAt READ discoveryRetriedAt NOTIFY changed)
    // The devices nearby, in the order of the Nearby list: ids and names side by side.
    Q_PROPERTY(QStringList peerIds READ peerIds NOTIFY changed)
    Q_PROPERTY(QStringList peerNames READ peerNames NOTIFY changed)
    Q_PROPERTY(QString namesLine READ namesLine NOTIFY changed)

public:
    explicit HomeView(QObject *parent = nullptr);

    QString discoveryError() const;
    bool discoveryFailed() const;
    bool discoveryRetrying() const;
    QString discoveryRetriedAt() const;
    QStringList peerIds() const;
    QStringList peerNames() const;
    QString namesLine() const { return nearbyNamesLine(peerNames()); }

    // What is wrong with the address as typed; empty when it can be asked.
    Q_INVOKABLE QString addressError(const QString &text) const;
    // Makes or updates the contact of the device seen nearby; gives its id, or the empty text
    // when the device is no longer there or the contact could not be saved (that failure goes
    // to the error capture).
    Q_INVOKABLE QCoro::QmlTask openPeer(const QString &peerId);
    // Asks the device at the address (as parseDeviceAddress reads it) for its info and makes it
    // a contact; gives its id, or the empty text when the address cannot be read, its port
    // cannot be used or nothing usable answered. Nothing is stored then.
    Q_INVOKABLE QCoro::QmlTask addByAddress(const QString &text);
    // The conversation options; failures go to the error capture.
    Q_INVOKABLE void setPinned(const QString &conversationId, bool value);
    Q_INVOKABLE void setMuted(const QString &conversationId, bool value);
    Q_INVOKABLE void markRead(const QString &conversationId);
    // Tries discovery again at once after it failed.
    Q_INVOKABLE void retryDiscovery();

private:
    QDateTime _retryAskedAt; // when the user last pressed Retry
    QCoro::Task<QString> _openPeer(QString peerId);
    QCoro::Task<QString> _addByAddress(QString host, int port);
    static QCoro::Task<QString> _nothing();
};
