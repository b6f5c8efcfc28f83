// Every call between the host and the app logic crosses the messenger as bytes of the standard
// method-call encoding, and a damaged or hostile message must never take either side down. The
// first input byte says what the rest is read as: a value (0), a method call (1) or an answer
// envelope (2). Besides failing only with MethodCodecError, decoding must hold together:
//   - reading value by value (readValue) accepts exactly what decode accepts;
//   - what decodes encodes again without failing, never longer than the bytes it came from (our
//     sizes and integers are the shortest), and that encoding decodes to the same value and
//     encodes to the same bytes once more;
//   - the same for method calls and for success and error envelopes.

#include "fuzz_replay.h"
#include "method_codec.h"
#include "same_value.h"

#include <QByteArray>
#include <QVariant>

#include <optional>

namespace {

using fuzz::check;

// Equal as the codec sees values: integers by value (an int64 that fits 32 bits comes back as
// an int32), doubles bit for bit (a NaN is itself), strings by content.
bool same(const QVariant &a, const QVariant &b) {
    return testing_values::same(a, b, {.integersByValue = true, .doublesBitForBit = true});
}

// Only the types the codec gives back, nested no deeper than it allows.
bool wellFormed(const QVariant &value, int depth) {
    if (depth > StandardMessageCodec::kMaxDepth)
        return false;
    if (!value.isValid())
        return true;
    switch (value.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Double:
    case QMetaType::QString:
        return true;
    case QMetaType::QVariantList:
        for (const QVariant &item : value.toList())
            if (!wellFormed(item, depth + 1))
                return false;
        return true;
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            if (!wellFormed(it.value(), depth + 1))
                return false;
        return true;
    }
    default:
        return false;
    }
}

template <typename T, typename F> std::optional<T> attempt(F &&decode) {
    try {
        return decode();
    } catch (const MethodCodecError &) {
        return std::nullopt;
    }
}

void checkValue(const QByteArray &bytes) {
    const auto value = attempt<QVariant>([&] { return StandardMessageCodec::decode(bytes); });

    // Value by value: the same verdict, and the same value.
    qsizetype offset = 0;
    const auto piece =
        attempt<QVariant>([&] { return StandardMessageCodec::readValue(bytes, &offset); });
    check(value.has_value() == (piece.has_value() && offset == bytes.size()),
          "decode and readValue disagree");
    if (piece) {
        check(offset > 0 && offset <= bytes.size(), "readValue moved out of the bytes");
        check(wellFormed(*piece, 0), "readValue gave a value the codec does not make");
    }
    if (!value)
        return;
    check(same(*value, *piece), "decode and readValue read different values");
    check(wellFormed(*value, 0), "decode gave a value the codec does not make");

    const QByteArray again = StandardMessageCodec::encode(*value);
    check(again.size() <= bytes.size(), "the encoding is longer than the bytes decoded");
    const QVariant back = StandardMessageCodec::decode(again);
    check(same(back, *value), "a value does not survive encoding");
    check(StandardMessageCodec::encode(back) == again, "the encoding is not stable");
}

void checkMethodCall(const QByteArray &bytes) {
    const auto call =
        attempt<MethodCall>([&] { return StandardMethodCodec::decodeMethodCall(bytes); });
    // A call is a string value and one more value, nothing after them.
    const auto pieces = attempt<bool>([&] {
        qsizetype offset = 0;
        const QVariant method = StandardMessageCodec::readValue(bytes, &offset);
        StandardMessageCodec::readValue(bytes, &offset);
        return method.typeId() == QMetaType::QString && offset == bytes.size();
    });
    check(call.has_value() == pieces.value_or(false), "a call is not two values");
    if (!call)
        return;
    check(wellFormed(call->argument, 0), "a call's argument is not a codec value");
    const QByteArray again = StandardMethodCodec::encodeMethodCall(*call);
    check(again.size() <= bytes.size(), "the call's encoding is longer than its bytes");
    const MethodCall back = StandardMethodCodec::decodeMethodCall(again);
    check(back.method == call->method && same(back.argument, call->argument),
          "a call does not survive encoding");
}

void checkEnvelope(const QByteArray &bytes) {
    const auto response =
        attempt<MethodResponse>([&] { return StandardMethodCodec::decodeEnvelope(bytes); });
    if (!response)
        return;
    QByteArray again;
    switch (response->kind) {
    case MethodResponse::NotImplemented:
        check(bytes.isEmpty(), "only an empty answer means not implemented");
        return;
    case MethodResponse::Success:
        check(!bytes.isEmpty() && bytes[0] == 0, "a success without its envelope byte");
        check(wellFormed(response->value, 0), "a success's value is not a codec value");
        again = StandardMethodCodec::encodeSuccessEnvelope(response->value);
        break;
    case MethodResponse::Error:
        check(!bytes.isEmpty() && bytes[0] == 1, "an error without its envelope byte");
        check(wellFormed(response->details, 0), "an error's details are not a codec value");
        again = StandardMethodCodec::encodeErrorEnvelope(response->code, response->message,
                                                         response->details);
        break;
    }
    check(again.size() <= bytes.size(), "the answer's encoding is longer than its bytes");
    const MethodResponse back = StandardMethodCodec::decodeEnvelope(again);
    check(back.kind == response->kind && same(back.value, response->value) &&
              back.code == response->code && back.message == response->message &&
              same(back.details, response->details),
          "an answer does not survive encoding");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    switch (data[0] % 3) {
    case 0:
        checkValue(bytes);
        break;
    case 1:
        checkMethodCall(bytes);
        break;
    default:
        checkEnvelope(bytes);
        break;
    }
    return 0;
}
