#pragma once

// What the browser-access screen and the pairing card show of the device's browser access, and
// the changes they make. It keeps nothing of its own: every property reads `WebAccess` or the
// controller afresh, and `changed` fires whenever either notifies.

#include "app_controller.h"

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

class WebAccess;

class WebAccessView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(AppController *controller READ controller WRITE setController NOTIFY
                   controllerChanged REQUIRED)
    Q_PROPERTY(int revision READ revision NOTIFY changed)
    Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
    Q_PROPERTY(QStringList urls READ urls NOTIFY changed)
    // The pairings that wait for an answer, oldest first:
    // [{id, name, kind, address, code, created}], address empty when unknown.
    Q_PROPERTY(QVariantList waiting READ waiting NOTIFY changed)
    // The oldest of them, or an empty map.
    Q_PROPERTY(QVariantMap firstWaiting READ firstWaiting NOTIFY changed)
    // The paired browsers, the most recently used first:
    // [{tokenHash, name, kind, open, lastUsed, address}], address empty when unknown.
    Q_PROPERTY(QVariantList sessions READ sessions NOTIFY changed)
    // The files offered to browsers, newest first: [{id, name, size, added, to}], to empty when
    // offered to every browser.
    Q_PROPERTY(QVariantList outbox READ outbox NOTIFY changed)

public:
    explicit WebAccessView(QObject *parent = nullptr);

    AppController *controller() const { return _controller; }
    void setController(AppController *controller);
    int revision() const { return _revision; }

    bool enabled() const;
    QStringList urls() const;
    QVariantList waiting() const;
    QVariantMap firstWaiting() const;
    QVariantList sessions() const;
    QVariantList outbox() const;

    Q_INVOKABLE void setEnabled(bool on);
    Q_INVOKABLE void answer(const QString &id, bool allow);
    Q_INVOKABLE void rename(const QString &tokenHash, const QString &name);
    Q_INVOKABLE void remove(const QString &tokenHash);
    // "Last used <time>" or "Open now", the kind before it unless it is the name, and the address.
    Q_INVOKABLE QString sessionLine(const QVariantMap &session) const;
    // The card's line under its title, ending in "Allow only if it shows this code:".
    Q_INVOKABLE QString pairingLine(const QVariantMap &pairing) const;
    // "<size> · all browsers · <time>", or "for <name>" of the one browser it is for.
    Q_INVOKABLE QString outboxLine(const QVariantMap &entry) const;
    // Offers the chosen files (addresses of local files; others are left out) to every browser.
    Q_INVOKABLE void sendToBrowsers(const QVariantList &files);
    Q_INVOKABLE void removeFromOutbox(const QString &id);
    // The file dialog takes the user away from the app for a while: not a reason to lock it.
    Q_INVOKABLE void expectAway();
    // The code as its first three digits, a space and its last three.
    Q_INVOKABLE QString spacedCode(const QString &code) const;

signals:
    void controllerChanged();
    void changed();

private:
    WebAccess *_web() const;
    void _bump();

    QPointer<AppController> _controller;
    int _revision = 0;
};
