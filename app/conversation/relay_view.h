#pragma once

// What the relay screen shows of this device's relay, and the changes it makes. It keeps no
// settings of its own: every property reads the relay, the controller or discovery afresh, and
// `changed` fires whenever one of them notifies, so the screen rebuilds from them.

#include "controller_view.h"

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

class RelayView : public ControllerView {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString mode READ mode NOTIFY changed)
    Q_PROPERTY(QStringList people READ people NOTIFY changed)
    Q_PROPERTY(QString holds READ holds NOTIFY changed)
    Q_PROPERTY(int capMb READ capMb NOTIFY changed)
    Q_PROPERTY(int days READ days NOTIFY changed)
    Q_PROPERTY(int maxFileMb READ maxFileMb NOTIFY changed)
    Q_PROPERTY(int sharePercent READ sharePercent NOTIFY changed)
    Q_PROPERTY(double heldBytes READ heldBytes NOTIFY changed)
    Q_PROPERTY(int heldCount READ heldCount NOTIFY changed)
    Q_PROPERTY(int heldFor READ heldFor NOTIFY changed)
    Q_PROPERTY(bool visibleNearby READ visibleNearby NOTIFY changed)
    // Everyone who can be chosen: [{id, name}], sorted by name in lower case.
    Q_PROPERTY(QVariantList candidates READ candidates NOTIFY changed)
    // What each sender left here, largest first: [{from, name, count, bytes, recipients}].
    Q_PROPERTY(QVariantList senders READ senders NOTIFY changed)
    Q_PROPERTY(QString summary READ summary NOTIFY changed)

public:
    explicit RelayView(QObject *parent = nullptr);

    QString mode() const;
    QStringList people() const;
    QString holds() const;
    int capMb() const;
    int days() const;
    int maxFileMb() const;
    int sharePercent() const;
    double heldBytes() const;
    int heldCount() const;
    int heldFor() const;
    bool visibleNearby() const;
    QVariantList candidates() const;
    QVariantList senders() const;
    QString summary() const;

    // Each saves exactly one setting.
    Q_INVOKABLE void setMode(const QString &mode);
    Q_INVOKABLE void setPerson(const QString &id, bool chosen);
    Q_INVOKABLE void setHolds(const QString &holds);
    Q_INVOKABLE void setCapMb(int value);
    Q_INVOKABLE void setDays(int value);
    Q_INVOKABLE void setMaxFileMb(int value);
    Q_INVOKABLE void setSharePercent(int value);
    // Deletes what `from` left here; everything when `from` is empty.
    Q_INVOKABLE void clear(const QString &from);

private:
    void _follow() override;

    QPointer<QObject> _hub;
};
