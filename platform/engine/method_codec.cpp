/*
 * Turns QVariants into the byte form described in method_codec.h and back. Encoding goes through
 * the recursive put(), which appends to one growing QByteArray; decoding goes through a Reader,
 * which moves an offset over the caller's bytes and recurses in value() for lists and maps. The
 * public codecs are thin layers on these two: the message codec handles one value, the method
 * codec lines up several as a call or behind an envelope byte. Nothing is remembered between
 * calls, and both directions report failure by throwing MethodCodecError.
 */
#include "method_codec.h"

#include <QStringDecoder>
#include <QtEndian>

#include <cstring>
#include <limits>

namespace {

// These numbers are the wire format, so changing one breaks the exchange with the other end. A
// number without a name here, such as 5, ends in the "unknown type byte" error when read.
enum Type : quint8 {
    kNull = 0,
    kTrue = 1,
    kFalse = 2,
    kInt32 = 3,
    kInt64 = 4,
    kFloat64 = 6,
    kString = 7,
    kList = 12,
    kMap = 13,
};

enum Envelope : quint8 { kSuccessEnvelope = 0, kErrorEnvelope = 1 };

// Fixes the byte order whatever the machine's own is: a quint16 of 300 (0x012C) goes out as 2C 01.
template <typename T> void putLittle(QByteArray &out, T value) {
    char bytes[sizeof(T)];
    qToLittleEndian(value, bytes);
    out.append(bytes, sizeof(T));
}

// Takes the shortest form that fits. The first bytes 254 and 255 are markers, so one byte reaches
// only to 253: 253 is FD, 254 is FE FE 00, and 65536 is FF 00 00 01 00.
void putSize(QByteArray &out, qsizetype size) {
    if (size < 254) {
        out.append(static_cast<char>(size));
    } else if (size <= 0xffff) {
        out.append(static_cast<char>(254));
        putLittle<quint16>(out, static_cast<quint16>(size));
    } else {
        // Past 4294967295 the cast to quint32 below would drop the high bits and announce a wrong
        // size.
        if (size > std::numeric_limits<quint32>::max())
            throw MethodCodecError(QStringLiteral("cannot encode a size of %1").arg(size));
        out.append(static_cast<char>(255));
        putLittle<quint32>(out, static_cast<quint32>(size));
    }
}

void putInteger(QByteArray &out, qint64 value) {
    // The value decides the width, not the type it was held in: a qlonglong of 5 goes out as int32
    // and comes back as int, while 2147483648 needs the int64 form.
    if (value >= std::numeric_limits<qint32>::min() &&
        value <= std::numeric_limits<qint32>::max()) {
        out.append(static_cast<char>(kInt32));
        putLittle<qint32>(out, static_cast<qint32>(value));
    } else {
        out.append(static_cast<char>(kInt64));
        putLittle<qint64>(out, value);
    }
}

// The size counts UTF-8 bytes, not QChars: "é" is one QChar and has size 2. A null QString is
// written as an empty string (07 00), so a caller that wants null on the wire must write it
// itself, as encodeErrorEnvelope() does.
void putString(QByteArray &out, const QString &text) {
    const QByteArray utf8 = text.toUtf8();
    out.append(static_cast<char>(kString));
    putSize(out, utf8.size());
    out.append(utf8);
}

// Appends as it goes, so when a nested value throws, out keeps what was written before it. The
// encode functions build in a local array that the exception discards; writeValue() appends
// straight to its caller's array.
void put(QByteArray &out, const QVariant &value) {
    // Must come before the switch: an invalid QVariant matches none of the cases and would throw
    // as an unknown type instead of becoming null.
    if (!value.isValid() || value.typeId() == QMetaType::Nullptr) {
        out.append(static_cast<char>(kNull));
        return;
    }
    switch (value.typeId()) {
    case QMetaType::Bool:
        out.append(static_cast<char>(value.toBool() ? kTrue : kFalse));
        return;
    // Character types count as numbers here: a char 'A' goes out as int32 65.
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
        putInteger(out, value.toLongLong());
        return;
    case QMetaType::ULong:
    case QMetaType::ULongLong: {
        const qulonglong unsignedValue = value.toULongLong();
        // 9223372036854775807 still passes; one more would turn negative in the cast to qint64.
        if (unsignedValue > static_cast<qulonglong>(std::numeric_limits<qint64>::max()))
            throw MethodCodecError(QStringLiteral("cannot encode %1: beyond 64-bit signed integers")
                                       .arg(unsignedValue));
        putInteger(out, static_cast<qint64>(unsignedValue));
        return;
    }
    case QMetaType::Float:
    case QMetaType::Double:
        // A float widens to double without loss, and comes back as a double.
        out.append(static_cast<char>(kFloat64));
        putLittle<double>(out, value.toDouble());
        return;
    case QMetaType::QString:
        putString(out, value.toString());
        return;
    case QMetaType::QStringList: // toList() and toMap() convert these two
    case QMetaType::QVariantList: {
        const QVariantList list = value.toList();
        out.append(static_cast<char>(kList));
        putSize(out, list.size());
        for (const QVariant &item : list)
            put(out, item);
        return;
    }
    case QMetaType::QVariantHash:
    case QMetaType::QVariantMap: {
        // QVariantMap is sorted by key, so a hash's entries also go out in key order, whatever
        // order the hash holds them in.
        const QVariantMap map = value.toMap();
        out.append(static_cast<char>(kMap));
        putSize(out, map.size());
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            putString(out, it.key());
            put(out, it.value());
        }
        return;
    }
    default:
        throw MethodCodecError(QStringLiteral("cannot encode a value of type %1")
                                   .arg(QString::fromLatin1(value.metaType().name())));
    }
}

// Reads values out of untrusted bytes; every read checks what is left first.
class Reader {
public:
    Reader(const QByteArray &bytes, qsizetype offset) : _bytes(bytes), _offset(offset) {}

    qsizetype offset() const { return _offset; }
    qsizetype left() const { return _bytes.size() - _offset; }

    // Reports the current _offset, so a caller that has already read past the bad value must move
    // _offset back first.
    [[noreturn]] void fail(const QString &what) const {
        throw MethodCodecError(
            QStringLiteral("malformed message at byte %1: %2").arg(_offset).arg(what));
    }

    // Compares count with left() rather than adding it to the offset, so a huge count cannot
    // overflow a sum.
    void need(qsizetype count, const char *what) const {
        if (count > left())
            fail(QStringLiteral("%1 needs %2 bytes, %3 left")
                     .arg(QLatin1String(what))
                     .arg(count)
                     .arg(left()));
    }

    quint8 byte(const char *what) {
        need(1, what);
        return static_cast<quint8>(_bytes[_offset++]);
    }

    template <typename T> T little(const char *what) {
        need(sizeof(T), what);
        const T value = qFromLittleEndian<T>(_bytes.constData() + _offset);
        _offset += sizeof(T);
        return value;
    }

    // Counterpart of putSize(). It also accepts a longer form than putSize() would choose: FE 05
    // 00 reads as 5.
    qsizetype size() {
        const quint8 first = byte("a size");
        if (first < 254)
            return first;
        if (first == 254)
            return little<quint16>("a 16-bit size");
        return static_cast<qsizetype>(little<quint32>("a 32-bit size"));
    }

    QString text(qsizetype length) {
        need(length, "a string");
        // Stateless makes a character cut off at the end count as an error instead of being kept
        // for a next call.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
        QString out = decoder(QByteArrayView(_bytes.constData() + _offset, length));
        if (decoder.hasError())
            fail(QStringLiteral("the string is not valid UTF-8"));
        // Moved only after the check, so an invalid string is reported at its first byte.
        _offset += length;
        return out;
    }

    // The depth bounds the recursion, and with it the stack that a message can use. The top value
    // has depth 0 and each list or map adds one: a value inside 100 nested lists still reads, one
    // inside 101 fails.
    QVariant value(int depth) {
        if (depth > StandardMessageCodec::kMaxDepth)
            fail(QStringLiteral("values nest deeper than %1").arg(StandardMessageCodec::kMaxDepth));
        const qsizetype at = _offset;
        const quint8 type = byte("a value");
        switch (type) {
        case kNull:
            return QVariant();
        case kTrue:
            return true;
        case kFalse:
            return false;
        case kInt32:
            return little<qint32>("an int32");
        case kInt64:
            return static_cast<qlonglong>(little<qint64>("an int64"));
        case kFloat64:
            return little<double>("a float64");
        case kString:
            return text(size());
        case kList: {
            const qsizetype count = size();
            // Every value takes at least one byte, so a count beyond what is left is a lie and
            // must not make us reserve memory for it.
            if (count > left())
                fail(QStringLiteral("a list of %1 values in %2 bytes").arg(count).arg(left()));
            QVariantList list;
            list.reserve(count);
            for (qsizetype i = 0; i < count; ++i)
                list.append(value(depth + 1));
            return list;
        }
        case kMap: {
            const qsizetype count = size();
            // An entry takes at least two bytes, one for the key and one for the value, so 5 bytes
            // left can hold at most 2 entries.
            if (count > left() / 2)
                fail(QStringLiteral("a map of %1 entries in %2 bytes").arg(count).arg(left()));
            QVariantMap map;
            for (qsizetype i = 0; i < count; ++i) {
                const qsizetype keyAt = _offset;
                // A key is read as a full value with its own type byte, so its type can be checked
                // only afterwards; keyAt lets the errors point at where it began.
                const QVariant key = value(depth + 1);
                if (key.typeId() != QMetaType::QString) {
                    _offset = keyAt;
                    fail(QStringLiteral("a map key is not a string"));
                }
                const QString name = key.toString();
                // insert() would silently replace the earlier value, so a repeated key has to be
                // caught before it.
                if (map.contains(name)) {
                    _offset = keyAt;
                    fail(QStringLiteral("the map key \"%1\" appears twice").arg(name));
                }
                map.insert(name, value(depth + 1));
            }
            return map;
        }
        default:
            // byte() has moved past the type byte; step back so that the error names its position.
            _offset = at;
            fail(QStringLiteral("unknown type byte %1").arg(type));
        }
    }

    // For callers whose array holds exactly one message. readValue() leaves it out, because more
    // values may follow.
    void end() const {
        if (left() > 0)
            fail(QStringLiteral("%1 bytes after the end of the message").arg(left()));
    }

private:
    // Held by reference, so a Reader must not outlive its array; those here live within the call
    // that was given the array.
    const QByteArray &_bytes;
    qsizetype _offset;
};

} // namespace

MethodCodecError::MethodCodecError(const QString &message)
    : std::runtime_error(message.toStdString()) {}

QByteArray StandardMessageCodec::encode(const QVariant &value) {
    QByteArray out;
    put(out, value);
    return out;
}

QVariant StandardMessageCodec::decode(const QByteArray &bytes) {
    Reader reader(bytes, 0);
    QVariant value = reader.value(0);
    reader.end();
    return value;
}

void StandardMessageCodec::writeValue(QByteArray &out, const QVariant &value) {
    put(out, value);
}

// *offset must lie within the array. It is written only after the value was read, so it keeps its
// old position when decoding throws.
QVariant StandardMessageCodec::readValue(const QByteArray &bytes, qsizetype *offset) {
    Reader reader(bytes, *offset);
    QVariant value = reader.value(0);
    *offset = reader.offset();
    return value;
}

// The method "go" with the argument true becomes 07 02 67 6F 01.
QByteArray StandardMethodCodec::encodeMethodCall(const MethodCall &call) {
    QByteArray out;
    putString(out, call.method);
    put(out, call.argument);
    return out;
}

MethodCall StandardMethodCodec::decodeMethodCall(const QByteArray &bytes) {
    Reader reader(bytes, 0);
    const QVariant method = reader.value(0);
    if (method.typeId() != QMetaType::QString)
        throw MethodCodecError(
            QStringLiteral("malformed message: the method name is not a string"));
    MethodCall call{method.toString(), reader.value(0)};
    reader.end();
    return call;
}

// The envelope byte keeps even a null result from being empty: it is 00 00, while an answer of no
// bytes means not implemented.
QByteArray StandardMethodCodec::encodeSuccessEnvelope(const QVariant &value) {
    QByteArray out;
    out.append(static_cast<char>(kSuccessEnvelope));
    put(out, value);
    return out;
}

QByteArray StandardMethodCodec::encodeErrorEnvelope(const QString &code, const QString &message,
                                                    const QVariant &details) {
    QByteArray out;
    out.append(static_cast<char>(kErrorEnvelope));
    putString(out, code);
    // Keeps "no message" apart from an empty one: a null QString goes out as the null byte, an
    // empty one as 07 00.
    if (message.isNull())
        out.append(static_cast<char>(kNull));
    else
        putString(out, message);
    put(out, details);
    return out;
}

MethodResponse StandardMethodCodec::decodeEnvelope(const QByteArray &bytes) {
    MethodResponse response;
    // A fresh response already has the kind NotImplemented, which is what empty bytes mean.
    if (bytes.isEmpty())
        return response;
    Reader reader(bytes, 0);
    const quint8 kind = reader.byte("an envelope");
    if (kind == kSuccessEnvelope) {
        response.kind = MethodResponse::Success;
        response.value = reader.value(0);
    } else if (kind == kErrorEnvelope) {
        response.kind = MethodResponse::Error;
        const QVariant code = reader.value(0);
        if (code.typeId() != QMetaType::QString)
            throw MethodCodecError(
                QStringLiteral("malformed message: the error code is not a string"));
        const QVariant message = reader.value(0);
        // An invalid QVariant is the null that encodeErrorEnvelope() writes for a missing message;
        // toString() below turns it back into a null QString.
        if (message.isValid() && message.typeId() != QMetaType::QString)
            throw MethodCodecError(
                QStringLiteral("malformed message: the error message is not a string"));
        response.code = code.toString();
        response.message = message.toString();
        response.details = reader.value(0);
    } else {
        throw MethodCodecError(QStringLiteral("malformed message: unknown envelope %1").arg(kind));
    }
    reader.end();
    return response;
}
