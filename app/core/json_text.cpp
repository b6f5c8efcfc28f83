/*
 * Cuts values out of a JSON text byte for byte as they were written, with their own spacing,
 * number forms and key order. The skip functions take an offset and return the one just past the
 * piece they scan; the public functions walk the text with them. Offsets never pass the end of the
 * text, so a text that is cut short ends the loops.
 */
#include "json_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPair>
#include <QSet>

#include <algorithm>

namespace {

// Scanning of JSON texts that Qt has read already, so only the extent of each piece has to be
// found, not its syntax checked.
qsizetype skipSpace(const QByteArray &json, qsizetype i) {
    while (i < json.size() &&
           (json[i] == ' ' || json[i] == '\t' || json[i] == '\n' || json[i] == '\r'))
        ++i;
    return i;
}

// Past the closing quote of the string that opens at i.
qsizetype skipString(const QByteArray &json, qsizetype i) {
    // A backslash takes the next character with it, so an escaped quote does not end the string.
    for (++i; i < json.size() && json[i] != '"';)
        i += json[i] == '\\' ? 2 : 1;
    // A backslash as the last byte moves i past the end, so the result is capped.
    return std::min(i + 1, json.size());
}

// Past the value that begins at i.
qsizetype skipValue(const QByteArray &json, qsizetype i) {
    if (i >= json.size())
        return i;
    if (json[i] == '"')
        return skipString(json, i);
    if (json[i] == '{' || json[i] == '[') {
        // Braces and brackets share one counter, which suffices because the text is known to be
        // well formed. Strings are skipped whole: in {"a":"}"} the brace inside the quotes is not
        // counted.
        int depth = 0;
        while (i < json.size()) {
            const char c = json[i];
            if (c == '"') {
                i = skipString(json, i);
                continue;
            }
            ++i;
            if (c == '{' || c == '[')
                ++depth;
            else if ((c == '}' || c == ']') && --depth == 0)
                break;
        }
        return i;
    }
    // Numbers, true, false and null have no closing mark; they run up to a separator, a closing
    // bracket or white space.
    while (i < json.size() && json[i] != ',' && json[i] != '}' && json[i] != ']' &&
           json[i] != ' ' && json[i] != '\t' && json[i] != '\n' && json[i] != '\r')
        ++i;
    return i;
}

// The keys of the object that begins at `start`, each with the offset of its value.
QList<QPair<QString, qsizetype>> objectKeys(const QByteArray &json, qsizetype start) {
    QList<QPair<QString, qsizetype>> keys;
    qsizetype i = skipSpace(json, start);
    if (i >= json.size() || json[i] != '{')
        return keys;
    ++i;
    while (true) {
        i = skipSpace(json, i);
        if (i >= json.size() || json[i] != '"')
            return keys;
        const qsizetype end = skipString(json, i);
        // Qt decodes the key, wrapped in an array to make a document, so that a key written with
        // escapes compares equal to its plain form.
        const QJsonDocument key = QJsonDocument::fromJson('[' + json.mid(i, end - i) + ']');
        i = skipSpace(json, end);
        if (i >= json.size() || json[i] != ':')
            return keys;
        i = skipSpace(json, i + 1);
        keys.append({key.array().at(0).toString(), i});
        i = skipSpace(json, skipValue(json, i));
        if (i >= json.size() || json[i] != ',')
            return keys;
        ++i;
    }
}

} // namespace

// In {"a":{"b":[1, 2]}} the path a, b moves `at` from 0 to 5 to 10 and returns [1, 2] with its
// space. An empty path gives the whole value without the space around it; a missing key, or a step
// into something that is not an object, gives an empty result.
QByteArray jsonTextAt(const QByteArray &json, const QStringList &path) {
    qsizetype at = skipSpace(json, 0);
    for (const QString &step : path) {
        const auto keys = objectKeys(json, at);
        // The last of duplicate keys is the one Qt reads.
        const auto found = std::find_if(keys.rbegin(), keys.rend(),
                                        [&](const auto &entry) { return entry.first == step; });
        if (found == keys.rend())
            return {};
        at = found->second;
    }
    if (at >= json.size())
        return {};
    return json.mid(at, skipValue(json, at) - at);
}

QStringList keysInTextOrder(const QByteArray &json) {
    QStringList keys;
    QSet<QString> seen;
    for (const auto &[key, at] : objectKeys(json, 0)) {
        // A repeated key keeps its first place: b, a, b gives b, a.
        if (!seen.contains(key)) {
            seen.insert(key);
            keys.append(key);
        }
    }
    return keys;
}

// [1, {"a":2}] gives the two texts 1 and {"a":2}. A text that is not an array gives an empty list,
// just as an empty array does.
QList<QByteArray> jsonArrayItems(const QByteArray &json) {
    QList<QByteArray> items;
    qsizetype i = skipSpace(json, 0);
    if (i >= json.size() || json[i] != '[')
        return items;
    ++i;
    while (true) {
        i = skipSpace(json, i);
        if (i >= json.size() || json[i] == ']')
            return items;
        const qsizetype end = skipValue(json, i);
        items.append(json.mid(i, end - i));
        i = skipSpace(json, end);
        if (i >= json.size() || json[i] != ',')
            return items;
        ++i;
    }
}
