#pragma once

// Equality of the values the standard message codec reads and writes (null, booleans, integers,
// doubles, strings, lists and maps), all the way down. QVariant's own operator== converts between
// types and never finds a NaN equal to itself, so neither a codec that changes a type nor one
// that keeps a NaN would show.

#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <cmath>
#include <cstring>

namespace testing_values {

struct Rule {
    // Integers equal by value whatever their width, as the codec writes an int64 that fits in 32
    // bits as an int32; otherwise int32 and int64 differ.
    bool integersByValue = false;
    // Doubles equal bit for bit, so that a NaN equals only the same NaN; otherwise any NaN
    // equals any NaN and other values by value and sign (so 0 and -0 differ either way).
    bool doublesBitForBit = false;
};

inline bool isInteger(const QVariant &value) {
    return value.typeId() == QMetaType::Int || value.typeId() == QMetaType::LongLong;
}

inline bool same(const QVariant &a, const QVariant &b, Rule rule = {}) {
    if (a.isValid() != b.isValid())
        return false;
    if (!a.isValid())
        return true;
    if (rule.integersByValue && isInteger(a) && isInteger(b))
        return a.toLongLong() == b.toLongLong();
    if (a.typeId() != b.typeId())
        return false;
    switch (a.typeId()) {
    case QMetaType::Bool:
        return a.toBool() == b.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
        return a.toLongLong() == b.toLongLong();
    case QMetaType::Double: {
        const double x = a.toDouble(), y = b.toDouble();
        if (rule.doublesBitForBit)
            return std::memcmp(&x, &y, sizeof x) == 0;
        return (std::isnan(x) && std::isnan(y)) || (x == y && std::signbit(x) == std::signbit(y));
    }
    case QMetaType::QString:
        return a.toString() == b.toString();
    case QMetaType::QVariantList: {
        const QVariantList x = a.toList(), y = b.toList();
        if (x.size() != y.size())
            return false;
        for (qsizetype i = 0; i < x.size(); ++i)
            if (!same(x[i], y[i], rule))
                return false;
        return true;
    }
    case QMetaType::QVariantMap: {
        const QVariantMap x = a.toMap(), y = b.toMap();
        if (x.size() != y.size())
            return false;
        for (auto it = x.cbegin(), jt = y.cbegin(); it != x.cend(); ++it, ++jt)
            if (it.key() != jt.key() || !same(it.value(), jt.value(), rule))
                return false;
        return true;
    }
    default:
        return a == b;
    }
}

} // namespace testing_values
