#pragma once

// The people of the pictures of the screens, one cast for every renderer: each person's keys come
// from a seed made of their name, so that their id, and with it the colour of their avatar, is the
// same in every picture and every run.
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

// For a device of the fixture (`Node`'s adjustment): it starts with the person's keys, stored
// where a device keeps its own.
inline std::function<void(Environment &)> as(const QString &name) {
    return [name](Environment &env) {
        env.settings->setString(QStringLiteral("key_seed"),
                                QString::fromLatin1(seedOf(name).toBase64()));
    };
}
} // namespace screen_people
