#pragma once

// What the contact sheet shows of one person of a one-to-one chat, read afresh from the
// controller whenever it notifies (a permission from the other device, the person coming onto
// the network, a key learned), and the one change the sheet makes.

#include "controller_view.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

class ContactView : public ControllerView {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString peerId READ peerId WRITE setPeerId NOTIFY peerIdChanged)
    Q_PROPERTY(QString name READ name NOTIFY changed)
    Q_PROPERTY(bool online READ online NOTIFY changed)
    // Whether this device holds a contact of the person; without one nothing can be allowed.
    Q_PROPERTY(bool known READ known NOTIFY changed)
    // This device lets the person drop in.
    Q_PROPERTY(bool allow READ allow NOTIFY changed)
    // The person lets this device drop in.
    Q_PROPERTY(bool can READ can NOTIFY changed)
    // Twelve groups of five digits; empty while no key of the person is known.
    Q_PROPERTY(QString securityCode READ securityCode NOTIFY changed)

public:
    explicit ContactView(QObject *parent = nullptr);

    QString peerId() const { return _peerId; }
    void setPeerId(const QString &id);
    QString name() const;
    bool online() const;
    bool known() const;
    bool allow() const;
    bool can() const;
    QString securityCode() const;

    // Stores the permission and tells the person's device; does not wait for it.
    Q_INVOKABLE void setAllowDropIn(bool on);

signals:
    void peerIdChanged();

private:
    const Contact *_contact() const;

    QString _peerId;
};
