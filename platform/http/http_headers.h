#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>

#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <utility>

// The bytes without the spaces and tabs that HTTP allows around a value.
QByteArrayView trimmedSpace(QByteArrayView bytes);

// A failure of an HTTP exchange: a broken or closed connection, a malformed message, a response
// that breaks its own framing, or a status the caller treats as an error ("HTTP 500").
class HttpError : public std::runtime_error {
public:
    explicit HttpError(const QString &message);
    explicit HttpError(const char *message);
    QString message() const;
};

// The peer could not be reached at all: the connection was refused, the host or network is
// unreachable, or connecting took longer than allowed. The message always contains "unreachable",
// so that callers and logs can tell it from an answer the peer gave.
class HttpUnreachable : public HttpError {
public:
    using HttpError::HttpError;
};

// The connection to a reached peer broke or closed before the exchange was complete.
class HttpConnectionLost : public HttpError {
public:
    using HttpError::HttpError;
};

// The peer was reached but went quiet: no response in time, or a body that stopped moving.
class HttpTimeout : public HttpError {
public:
    using HttpError::HttpError;
};

// Header fields in the order they were received or added. Names compare without regard to case;
// values are kept as the bytes on the wire (HTTP gives them no character set).
class HttpHeaders {
public:
    using Field = std::pair<QByteArray, QByteArray>;

    HttpHeaders() = default;
    HttpHeaders(std::initializer_list<Field> fields);

    // Appends a field, keeping any others of that name (as for Set-Cookie).
    void add(QByteArray name, QByteArray value);
    // Replaces every field of that name with one, at the place of the first.
    void set(QByteArray name, QByteArray value);
    void remove(QByteArrayView name);

    bool contains(QByteArrayView name) const;
    int count(QByteArrayView name) const;
    // The first value of that name; a null array when there is none, so that contains() is the
    // way to tell an absent field from an empty one.
    QByteArray value(QByteArrayView name) const;
    QList<QByteArray> values(QByteArrayView name) const;
    // Whether the comma-separated lists of every field of that name hold the token, compared
    // without regard to case ("Connection: keep-alive, Upgrade" holds "upgrade").
    bool hasToken(QByteArrayView name, QByteArrayView token) const;

    const QList<Field> &fields() const { return _fields; }
    qsizetype size() const { return _fields.size(); }
    bool isEmpty() const { return _fields.isEmpty(); }

private:
    QList<Field> _fields;
};

// The decoded query of a request target: (name, value) pairs in their order, duplicates kept.
class HttpQuery {
public:
    using Item = std::pair<QString, QString>;

    HttpQuery() = default;
    HttpQuery(std::initializer_list<Item> items);

    void add(QString name, QString value);

    bool contains(const QString &name) const;
    // The first value of that name, none when the name is absent ("a=" gives an empty value).
    std::optional<QString> value(const QString &name) const;
    QStringList values(const QString &name) const;

    const QList<Item> &items() const { return _items; }
    qsizetype size() const { return _items.size(); }
    bool isEmpty() const { return _items.isEmpty(); }

    // The query in its wire form without the leading "?": every byte outside the unreserved
    // characters is percent-encoded, "+" and space included, so that it reads back the same
    // whichever convention the receiver applies to "+".
    QByteArray toEncoded() const;

    bool operator==(const HttpQuery &other) const { return _items == other._items; }

private:
    QList<Item> _items;
};

// Whether the bytes are an HTTP token (a method or a header name): one or more of the visible
// characters that are not delimiters.
bool isHttpToken(QByteArrayView bytes);
// Whether the bytes may stand as a header value: no control characters other than tab.
bool isHttpFieldValue(QByteArrayView bytes);
