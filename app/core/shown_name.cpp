/*
 * Strips text-direction marks from a name for display; the optional overload delegates to the
 * plain one.
 */
#include "shown_name.h"

#include <algorithm>

QString shownName(const QString &name) {
    const auto directional = [](QChar c) {
        const char16_t u = c.unicode();
        return u == 0x061C || u == 0x200E || u == 0x200F || (u >= 0x202A && u <= 0x202E) ||
               (u >= 0x2066 && u <= 0x2069);
    };
    // A name without marks is returned sharing its data, with no text copied.
    if (std::none_of(name.cbegin(), name.cend(), directional))
        return name;
    QString out = name;
    out.removeIf(directional);
    return out;
}

QString shownName(const std::optional<QString> &name) {
    return name ? shownName(*name) : QString();
}
