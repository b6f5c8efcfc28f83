#pragma once

// What the group screens show of one group and of the people who can join it, and the group
// operations they start. Nothing is kept here: every property reads the controller afresh and
// `changed` fires whenever the controller or discovery notifies.

#include "controller_view.h"

#include <QCoro/QCoroQmlTask>
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

class GroupView : public ControllerView {
    Q_OBJECT
    QML_ELEMENT
    // Empty on the new-group screen, which only needs the candidates.
    Q_PROPERTY(QString groupId READ groupId WRITE setGroupId NOTIFY groupIdChanged)
    Q_PROPERTY(bool found READ found NOTIFY changed)
    Q_PROPERTY(QString name READ name NOTIFY changed)
    Q_PROPERTY(bool left READ left NOTIFY changed)
    // [{id, title, name, badge, online, self}]: this device first, the others by display name.
    Q_PROPERTY(QVariantList members READ members NOTIFY changed)
    Q_PROPERTY(QStringList memberIds READ memberIds NOTIFY changed)
    // [{id, name, badge, online}]: the contacts and peers other than this device, by name.
    Q_PROPERTY(QVariantList candidates READ candidates NOTIFY changed)

public:
    explicit GroupView(QObject *parent = nullptr);

    QString groupId() const { return _groupId; }
    void setGroupId(const QString &id);
    bool found() const;
    QString name() const;
    bool left() const;
    QVariantList members() const;
    QStringList memberIds() const;
    QVariantList candidates() const;

    // The first user-perceived character of the name in upper case; "?" for an empty name.
    Q_INVOKABLE static QString badge(const QString &name);

    // Gives {groupId} once the group is made, or {error} with the failure's text. `people`:
    // [{id, name}] in the order they were chosen.
    Q_INVOKABLE QCoro::QmlTask createGroup(const QString &name, const QVariantList &people);
    Q_INVOKABLE void rename(const QString &name);
    Q_INVOKABLE void addPeople(const QVariantList &people);
    Q_INVOKABLE void leave();

signals:
    void groupIdChanged();

private:
    const Group *_group() const;

    QString _groupId;
};
