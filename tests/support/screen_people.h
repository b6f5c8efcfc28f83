#pragma once

// The people of the pictures of the screens, one cast for every renderer: each person's keys come
// from a seed made of their name, so that their id, and with it the colour of their avatar, is the
// same in every picture and every run. Their groups, too, have ids made from their names.
#include "app_controller.h"
#include "counted.h"
#include "environment.h"
#include "secure.h"

#include <QCryptographicHash>
#include <QStringList>

#include <functional>
#include <memory>

namespace screen_people {
inline const QString ada = QStringLiteral("Ada Lovelace");
inline const QString bo = QStringLiteral("Bo Ekdahl");
inline const QString cy = QStringLiteral("Cy Marsh");
inline const QString dee = QStringLiteral("Dee Olsen");
inline const QString dara = QStringLiteral("Dara Quinn");
inline const QString cleo = QStringLiteral("Cleo Park");
inline const QString dana = QStringLiteral("Dana Whit");
// The crowd of the nearby list when many are about.
inline const QStringList crowd{
    QStringLiteral("Eli Brandt"), QStringLiteral("Fern Adeyemi"),  QStringLiteral("Gus Tamm"),
    QStringLiteral("Hana Mori"),  QStringLiteral("Ines Duarte"),   QStringLiteral("Jo Lindqvist"),
    QStringLiteral("Kit Novak"),  QStringLiteral("Lena Sørensen"),
};

inline QByteArray seedOf(const QString &name) {
    return QCryptographicHash::hash("corvane screens: " + name.toUtf8(),
                                    QCryptographicHash::Sha256);
}

inline std::shared_ptr<DeviceKeys> keysOf(const QString &name) {
    return DeviceKeys::fromSeed(seedOf(name));
}

inline QString idOf(const QString &name) {
    return keysOf(name)->id();
}

// A group's id gives the colour of its avatar; the app makes new ones at random.
inline QString groupIdOf(const QString &name) {
    const QByteArray hash = QCryptographicHash::hash("corvane screens group: " + name.toUtf8(),
                                                     QCryptographicHash::Sha256);
    return QStringLiteral("g_") + QString::fromLatin1(hash.left(8).toHex());
}

// A group of the pictures, made as AppController::createGroup makes one (stored, told to its
// members by the event that says it was created, in the log) but with the id of its name.
inline QCoro::Task<Group> makeGroup(AppController &c, QString name, QList<Person> members) {
    Group group;
    group.id = groupIdOf(name);
    group.name = name;
    group.members.insert(c.selfId(), c.selfName());
    for (const Person &person : members)
        group.members.insert(person.id, person.name);
    group.version = c.environment().nowMs();
    c.groups.insert(group.id, group);
    co_await c.store->saveGroup(group);
    emit c.conversationChanged(group.id);
    for (const Person &person : members)
        co_await c._learnName(person.id, person.name);
    QStringList ids;
    for (const auto &[id, memberName] : group.members)
        ids.append(id);
    co_await c._sendEvent(group, QStringLiteral("created the group"), ids);
    c.log(QStringLiteral("Created group %1 with %2")
              .arg(group.name,
                   counted(members.size(), QStringLiteral("other"), QStringLiteral("others"))));
    co_return group;
}

// For a device of the fixture (`Node`'s adjustment): it starts with the person's keys, stored
// where a device keeps its own.
inline std::function<void(Environment &)> as(const QString &name) {
    return [name](Environment &env) {
        env.settings->setString(QStringLiteral("key_seed"),
                                QString::fromLatin1(seedOf(name).toBase64()));
    };
}
} // namespace screen_people
