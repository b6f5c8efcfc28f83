/*
 * Keeps header fields and query items as flat lists in insertion order, so lookups are linear
 * scans and repeated names survive. Header names and list tokens are compared without regard to
 * ASCII case, while query names must match exactly. Query text is stored as given and
 * percent-encoded only when toEncoded builds the string. The token and field value checks are
 * separate functions that add and set do not call.
 */
#include "http_headers.h"

// The result is a view into the caller's bytes, so those must outlive it. Input of nothing but
// spaces and tabs gives an empty view, as the second loop stops at begin.
QByteArrayView trimmedSpace(QByteArrayView bytes) {
    qsizetype begin = 0, end = bytes.size();
    while (begin < end && (bytes[begin] == ' ' || bytes[begin] == '\t'))
        ++begin;
    while (end > begin && (bytes[end - 1] == ' ' || bytes[end - 1] == '\t'))
        --end;
    return bytes.sliced(begin, end - begin);
}

namespace {

bool sameName(QByteArrayView a, QByteArrayView b) {
    return a.size() == b.size() && a.compare(b, Qt::CaseInsensitive) == 0;
}

bool isUnreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

void appendEncoded(QByteArray &out, const QString &text) {
    static const char hex[] = "0123456789ABCDEF";
    const QByteArray utf8 = text.toUtf8();
    for (const char c : utf8) {
        if (isUnreserved(c)) {
            out.append(c);
        } else {
            // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would index outside
            // hex; unsigned, it gives 12 and 3, hence "%C3".
            const auto b = static_cast<unsigned char>(c);
            out.append('%');
            out.append(hex[b >> 4]);
            out.append(hex[b & 15]);
        }
    }
}

} // namespace

HttpError::HttpError(const QString &message) : std::runtime_error(message.toStdString()) {}

HttpError::HttpError(const char *message) : std::runtime_error(message) {}

// Both sides use UTF-8: toStdString encodes that way, so text passed as const char * has to be
// UTF-8 too.
QString HttpError::message() const {
    return QString::fromUtf8(what());
}

HttpHeaders::HttpHeaders(std::initializer_list<Field> fields) : _fields(fields) {}

void HttpHeaders::add(QByteArray name, QByteArray value) {
    _fields.append({std::move(name), std::move(value)});
}

// The first match keeps its position and later ones go: setting "a" on A, B, a leaves a, B.
void HttpHeaders::set(QByteArray name, QByteArray value) {
    qsizetype first = -1;
    for (qsizetype i = 0; i < _fields.size();) {
        if (sameName(_fields[i].first, name)) {
            if (first < 0) {
                first = i++;
                continue;
            }
            // The next field moves into slot i, so i stays put.
            _fields.removeAt(i);
        } else {
            ++i;
        }
    }
    // name is moved from only here, since the loop above still compares with it.
    if (first < 0)
        _fields.append({std::move(name), std::move(value)});
    else
        _fields[first] = {std::move(name), std::move(value)};
}

void HttpHeaders::remove(QByteArrayView name) {
    _fields.removeIf([name](const Field &field) { return sameName(field.first, name); });
}

bool HttpHeaders::contains(QByteArrayView name) const {
    return count(name) > 0;
}

int HttpHeaders::count(QByteArrayView name) const {
    int n = 0;
    for (const Field &field : _fields)
        n += sameName(field.first, name) ? 1 : 0;
    return n;
}

QByteArray HttpHeaders::value(QByteArrayView name) const {
    for (const Field &field : _fields) {
        // A null result is kept for an absent field; one present without a value gives an empty,
        // non-null array.
        if (sameName(field.first, name))
            return field.second.isNull() ? QByteArray("") : field.second;
    }
    return QByteArray();
}

QList<QByteArray> HttpHeaders::values(QByteArrayView name) const {
    QList<QByteArray> out;
    for (const Field &field : _fields) {
        if (sameName(field.first, name))
            out.append(field.second);
    }
    return out;
}

bool HttpHeaders::hasToken(QByteArrayView name, QByteArrayView token) const {
    for (const Field &field : _fields) {
        if (!sameName(field.first, name))
            continue;
        QByteArrayView rest = field.second;
        while (!rest.isEmpty()) {
            const qsizetype comma = rest.indexOf(',');
            const QByteArrayView item = trimmedSpace(comma < 0 ? rest : rest.first(comma));
            if (sameName(item, token))
                return true;
            // For "keep-alive, Close" the second round sees " Close", which is trimmed before
            // comparing.
            rest = comma < 0 ? QByteArrayView() : rest.sliced(comma + 1);
        }
    }
    return false;
}

HttpQuery::HttpQuery(std::initializer_list<Item> items) : _items(items) {}

void HttpQuery::add(QString name, QString value) {
    _items.append({std::move(name), std::move(value)});
}

bool HttpQuery::contains(const QString &name) const {
    return value(name).has_value();
}

// The first match wins; an item with an empty value still counts as present.
std::optional<QString> HttpQuery::value(const QString &name) const {
    for (const Item &item : _items) {
        if (item.first == name)
            return item.second;
    }
    return std::nullopt;
}

QStringList HttpQuery::values(const QString &name) const {
    QStringList out;
    for (const Item &item : _items) {
        if (item.first == name)
            out.append(item.second);
    }
    return out;
}

QByteArray HttpQuery::toEncoded() const {
    QByteArray out;
    for (const Item &item : _items) {
        // Even an item with empty name and value writes "=", so out is empty only before the first
        // item.
        if (!out.isEmpty())
            out.append('&');
        appendEncoded(out, item.first);
        out.append('=');
        appendEncoded(out, item.second);
    }
    return out;
}

bool isHttpToken(QByteArrayView bytes) {
    if (bytes.isEmpty())
        return false;
    for (const char c : bytes) {
        const bool alnum =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alnum && !QByteArrayView("!#$%&'*+-.^_`|~").contains(c))
            return false;
    }
    return true;
}

bool isHttpFieldValue(QByteArrayView bytes) {
    for (const char c : bytes) {
        // Unsigned, bytes from 0x80 up pass; CR and LF are refused, and an empty value is
        // accepted.
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b == 0x7f)
            return false;
    }
    return true;
}
