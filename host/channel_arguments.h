#pragma once

#include <QString>
#include <QVariant>

// Reading a call's argument as the host does: an argument that is not a map reads as an empty
// map, a missing or non-string value as the empty string, a missing or non-boolean one as false.
inline QString StringArgument(const QVariant &argument, const QString &key) {
    const QVariant value = argument.toMap().value(key);
    return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

inline bool BoolArgument(const QVariant &argument, const QString &key) {
    const QVariant value = argument.toMap().value(key);
    return value.typeId() == QMetaType::Bool && value.toBool();
}
