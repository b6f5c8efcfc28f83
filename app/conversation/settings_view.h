#pragma once

// What the settings and profile screens show of the controller, its relay and browser access,
// and the changes they make: every change goes through the owning object's operation at once.

#include "controller_view.h"

#include <QCoro/QCoroQmlTask>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

class SettingsView : public ControllerView {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool readReceipts READ readReceipts NOTIFY changed)
    Q_PROPERTY(bool walkieEnabled READ walkieEnabled NOTIFY changed)
    Q_PROPERTY(bool visibleNearby READ visibleNearby NOTIFY changed)
    Q_PROPERTY(bool webEnabled READ webEnabled NOTIFY changed)
    Q_PROPERTY(QString relaySummary READ relaySummary NOTIFY changed)
    // Where other devices reach this one: every local address with the server's port, one each.
    Q_PROPERTY(QStringList addresses READ addresses NOTIFY changed)
    // The same, one per line, or "Not connected to a network"; and the first alone.
    Q_PROPERTY(QString addressText READ addressText NOTIFY changed)
    Q_PROPERTY(QString firstAddress READ firstAddress NOTIFY changed)

public:
    explicit SettingsView(QObject *parent = nullptr);

    bool readReceipts() const;
    bool walkieEnabled() const;
    bool visibleNearby() const;
    bool webEnabled() const;
    QString relaySummary() const;
    QStringList addresses() const;
    QString addressText() const;
    QString firstAddress() const;

    // "<address>:<port>", an IPv6 address in brackets.
    static QString addressWithPort(const QString &host, int port);

    Q_INVOKABLE void setReadReceipts(bool on);
    Q_INVOKABLE void setWalkieEnabled(bool on);
    Q_INVOKABLE void setVisible(bool on);
    Q_INVOKABLE void setThemeMode(const QString &mode);
    Q_INVOKABLE void refreshAddresses();
    // Stores the trimmed name; gives nothing back once it is saved and announced.
    Q_INVOKABLE QCoro::QmlTask rename(const QString &name);

private:
    void _follow() override;

    QPointer<QObject> _relays;
    QPointer<QObject> _web;
};
