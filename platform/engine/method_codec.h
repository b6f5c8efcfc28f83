#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <stdexcept>

// The engine's standard encoding of channel messages. A value is one type byte followed by its
// payload; numbers are little-endian, and strings, lists and maps carry a size prefix:
//
//   0 null            1 true            2 false
//   3 int32 (4 bytes) 4 int64 (8 bytes) 6 float64 (8 bytes, IEEE 754)
//   7 string: size, then that many bytes of UTF-8
//  12 list: size, then that many values
//  13 map: size, then that many pairs of a string value (the key) and any value
//
// A size below 254 is one byte; 254 is followed by a 16-bit size and 255 by a 32-bit size.
//
// In memory a value is a QVariant: invalid (null), bool, the integer types, double and float,
// QString, QVariantList and QStringList, QVariantMap and QVariantHash. Integers that fit 32 bits
// go out as int32, others as int64; they come back as int and qlonglong, lists as QVariantList and
// maps as QVariantMap.
//
// Bytes come from the other side of a channel, so decoding trusts nothing: a truncated value, an
// unknown type byte, a size beyond the bytes left, bytes after the value, invalid UTF-8, a map key
// that is not a string or appears twice, and nesting beyond kMaxDepth all fail with
// MethodCodecError.

// A value that cannot be encoded, or bytes that are not a well-formed message.
class MethodCodecError : public std::runtime_error {
public:
    explicit MethodCodecError(const QString &message);
};

class StandardMessageCodec {
public:
    static constexpr int kMaxDepth = 100;

    static QByteArray encode(const QVariant &value);
    static QVariant decode(const QByteArray &bytes);

    // Pieces for codecs built on this one: append one value; read one value at *offset and move
    // past it.
    static void writeValue(QByteArray &out, const QVariant &value);
    static QVariant readValue(const QByteArray &bytes, qsizetype *offset);
};

// A call on a method channel: the method's name and its one argument.
struct MethodCall {
    QString method;
    QVariant argument;
};

// What came back for a call.
struct MethodResponse {
    enum Kind { Success, Error, NotImplemented };
    Kind kind = NotImplemented;
    QVariant value; // Success
    QString code;   // Error
    QString message;
    QVariant details;
};

// Method calls and their answers on top of the message codec. A call is the method name (a
// string value) followed by the argument value. An answer is an envelope: 0 and the value for a
// success, or 1 and the error's code (string), message (string or null) and details (any value).
// An empty answer means that nobody implements the method.
class StandardMethodCodec {
public:
    static QByteArray encodeMethodCall(const MethodCall &call);
    static MethodCall decodeMethodCall(const QByteArray &bytes);

    static QByteArray encodeSuccessEnvelope(const QVariant &value);
    static QByteArray encodeErrorEnvelope(const QString &code, const QString &message,
                                          const QVariant &details);
    static MethodResponse decodeEnvelope(const QByteArray &bytes);
};
