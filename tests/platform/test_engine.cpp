// The engine's channels: the message codec byte for byte and against malformed bytes, and method
// channels over the two ends of a real messenger link, through the event loop.

#include "method_channel.h"
#include "same_value.h"
#include "test_env.h"

#include <QCoro/QCoroTimer>
#include <QDateTime>
#include <QTest>
#include <QUrl>

#include <limits>
#include <memory>

namespace {

// Pins down the wire format of the message codec and the behaviour of method channels built on it.
// The codec tests run tables of values against exact bytes, then feed broken bytes to the decoders
// and look for the reason in the error. The channel tests link two messengers, put a Recorder
// behind a handler on one end and call from the other; outcomeOf() turns however a call ended into
// plain data that a table can hold. Delivery needs the event loop, so a test has to await or wait
// before it looks at what arrived.
QByteArray hex(const char *text) {
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// Equal in value and in type, all the way down; NaN equals NaN.
bool same(const QVariant &a, const QVariant &b) {
    return testing_values::same(a, b);
}

// The QDebug is a temporary so that it is gone, and its text complete in the string, before the
// string is returned.
QString show(const QVariant &value) {
    QString out;
    QDebug(&out) << value;
    return out;
}

// How one call ended, for comparing outcomes in tables.
struct Outcome {
    QString kind; // "value", "error", "not implemented", "codec"
    QVariant value;
    QString code;
    QString message;
    QVariant details;
};

// Awaits the task and catches the three exceptions a call is expected to end with. An exception of
// another type passes through to the test.
Outcome outcomeOf(QCoro::Task<QVariant> task) {
    try {
        return {QStringLiteral("value"), await(std::move(task)), {}, {}, {}};
    } catch (const MethodChannelError &e) {
        return {QStringLiteral("error"), {}, e.code, e.message, e.details};
    } catch (const MethodNotImplemented &e) {
        return {QStringLiteral("not implemented"), {}, {}, QString::fromUtf8(e.what()), {}};
    } catch (const MethodCodecError &e) {
        return {QStringLiteral("codec"), {}, {}, QString::fromUtf8(e.what()), {}};
    }
}

// A handler on the far end that records what reaches it and answers by the method's name.
struct Recorder {
    // In order of arrival, with the argument as it was decoded on this end.
    QList<MethodCall> calls;
};

// A coroutine, so method and argument are taken by value: references could dangle once "later"
// suspends. The recorder is only pointed to and has to outlive the calls.
QCoro::Task<QVariant> behave(Recorder *recorder, QString method, QVariant argument) {
    // Recorded before anything can throw, so calls that end in an error are counted too.
    recorder->calls.append({method, argument});
    if (method == QLatin1String("value"))
        co_return argument;
    if (method == QLatin1String("later")) {
        // Answers after turns of the event loop, like a handler that waits on something.
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        co_return argument;
    }
    // Carries all three parts of an error; the argument comes back inside the details, so a test
    // sees that they crossed the link as well.
    if (method == QLatin1String("error")) {
        const QVariantMap details{{QStringLiteral("why"), argument}};
        throw MethodChannelError(QStringLiteral("E_BAD"), QStringLiteral("it went wrong"), details);
    }
    if (method == QLatin1String("errorWithoutMessage"))
        throw MethodChannelError(QStringLiteral("E_QUIET"));
    if (method == QLatin1String("throws"))
        throw std::runtime_error("boom");
    if (method == QLatin1String("unencodable"))
        co_return QDateTime::currentDateTime();
    if (method == QLatin1String("unencodableDetails"))
        throw MethodChannelError(QStringLiteral("E_DETAILS"), QStringLiteral("x"),
                                 QUrl(QStringLiteral("https://example.org")));
    // The channel name given here is not the one the caller sees: callsAreAnswered expects
    // "test/channel" in the message, not "test".
    throw MethodNotImplemented(QStringLiteral("test"), method);
}

MethodChannel::Handler recording(Recorder *recorder) {
    // Captures the pointer alone, so copies of the handler write to the same recorder.
    return [recorder](QString method, QVariant argument) {
        return behave(recorder, std::move(method), std::move(argument));
    };
}

} // namespace

class TestEngine : public QObject {
    Q_OBJECT

private slots:
    // ---- the message codec ----

    void valuesRoundTrip_data() {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QVariant>("decoded");

        // Expects bytes from encoding value, and decoded from decoding those bytes. The two values
        // differ where the format has fewer types than QVariant.
        auto row = [](const char *name, QVariant value, QByteArray bytes, QVariant decoded) {
            QTest::newRow(name) << value << bytes << decoded;
        };
        // For values that come back unchanged. Inside this function the name hides the free
        // function same(), which compares.
        auto same = [&](const char *name, QVariant value, QByteArray bytes) {
            row(name, value, bytes, value);
        };

        same("null", QVariant(), hex("00"));
        row("nullptr", QVariant::fromValue(nullptr), hex("00"), QVariant());
        same("true", true, hex("01"));
        same("false", false, hex("02"));
        // Integers are a type byte and then the number with its lowest byte first: 03 for 32 bits,
        // 04 for 64.
        same("int 0", 0, hex("03 00000000"));
        same("int -1", -1, hex("03 ffffffff"));
        same("int32 max", std::numeric_limits<qint32>::max(), hex("03 ffffff7f"));
        same("int32 min", std::numeric_limits<qint32>::min(), hex("03 00000080"));
        // 2147483648, one more than an int32 can hold, so the first value that needs the 64-bit
        // form.
        same("int64 above int32", qlonglong(1) << 31, hex("04 0000008000000000"));
        same("int64 min", std::numeric_limits<qlonglong>::min(), hex("04 0000000000000080"));
        same("int64 max", std::numeric_limits<qlonglong>::max(), hex("04 ffffffffffffff7f"));
        // The size of the number picks the form, not the type of the variant: 5 goes out in 32
        // bits even from a qlonglong and comes back as an int.
        row("small int64 goes as int32", qlonglong(5), hex("03 05000000"), 5);
        // 4000000000 is ee6b2800 in hex. It fits an unsigned 32-bit number but not a signed one,
        // so it takes eight bytes and comes back as a qlonglong.
        row("uint beyond int32", 4000000000u, hex("04 00286bee00000000"), qlonglong(4000000000));
        row("ulonglong", qulonglong(7), hex("03 07000000"), 7);
        // The eight bytes follow the type byte directly, with no padding to align them.
        same("double", 1.5, hex("06 000000000000f83f"));
        same("negative zero", -0.0, hex("06 0000000000000080"));
        same("infinity", std::numeric_limits<double>::infinity(), hex("06 000000000000f07f"));
        same("nan", std::numeric_limits<double>::quiet_NaN(), hex("06 000000000000f87f"));
        // There is no 32-bit float in the format; the value is widened and comes back as a double.
        row("float", 0.25f, hex("06 000000000000d03f"), 0.25);
        same("empty string", QString(""), hex("07 00"));
        // The size counts UTF-8 bytes, not characters: five characters here, but 06, as the é
        // takes two bytes.
        same("utf-8 string", QString::fromUtf8("h\xc3\xa9llo"), hex("07 06 68c3a96c6c6f"));
        same("string beyond the basic plane", QString::fromUtf8("\xf0\x9f\x90\xa6"),
             hex("07 04 f09f90a6"));
        // 253 is the largest size that fits the single size byte. From 254 on that byte is a
        // marker: fe for a 16-bit size after it, ff for a 32-bit one.
        same("string of 253 bytes", QString(253, 'x'), hex("07 fd") + QByteArray(253, 'x'));
        same("string of 254 bytes", QString(254, 'x'), hex("07 fe fe00") + QByteArray(254, 'x'));
        // 65536 is one more than 16 bits can hold, hence the marker ff and four size bytes, lowest
        // first.
        same("string of 65536 bytes", QString(65536, 'y'),
             hex("07 ff 00000100") + QByteArray(65536, 'y'));
        same("empty list", QVariantList(), hex("0c 00"));
        // A count and then complete values, each with its own type byte. In order: 1, "a", null, a
        // list holding true, and 2.0.
        same("list of everything",
             QVariantList{1, QStringLiteral("a"), QVariant(), QVariantList{true}, 2.0},
             hex("0c 05 0301000000 070161 00 0c0101 060000000000000040"));
        row("string list", QStringList{"a", "b"}, hex("0c 02 070161 070162"),
            QVariantList{QStringLiteral("a"), QStringLiteral("b")});
        same("empty map", QVariantMap(), hex("0d 00"));
        // A map is a count and then key and value in turn, with keys written as ordinary strings.
        // QVariantMap keeps its keys sorted, which is what makes the expected bytes fixed.
        same("nested map", QVariantMap{{"a", 1}, {"b", QVariantMap{{"c", false}}}},
             hex("0d 02 070161 0301000000 070162 0d01 070163 02"));
        // A single entry, as the order of a QHash is not defined and more entries could give the
        // bytes in another order.
        row("hash", QVariantHash{{"k", "v"}}, hex("0d 01 07016b 070176"),
            QVariantMap{{"k", QStringLiteral("v")}});

        QVariant deep;
        QByteArray deepBytes = hex("00");
        // Wraps the value in one more list per round and puts that list's header in front: after
        // two rounds the bytes are 0c01 0c01 00. The null at the core does not count as a level.
        for (int i = 0; i < StandardMessageCodec::kMaxDepth; ++i) {
            deep = QVariantList{deep};
            deepBytes.prepend(hex("0c01"));
        }
        same("nested as deep as allowed", deep, deepBytes);
    }

    void valuesRoundTrip() {
        QFETCH(QVariant, value);
        QFETCH(QByteArray, bytes);
        QFETCH(QVariant, decoded);
        const QByteArray encoded = StandardMessageCodec::encode(value);
        // Compared as spaced hex so that a failure shows readable bytes.
        QCOMPARE(encoded.toHex(' '), bytes.toHex(' '));
        const QVariant back = StandardMessageCodec::decode(encoded);
        QVERIFY2(same(back, decoded), qPrintable(show(back) + " / " + show(decoded)));
    }

    // A value fails if its type has no form in the format, or if it is too large for one. Nesting
    // does not hide it: one such value fails the list or map around it.
    void valuesThatCannotBeEncoded_data() {
        QTest::addColumn<QVariant>("value");
        QTest::newRow("date") << QVariant(QDateTime::currentDateTime());
        QTest::newRow("bytes") << QVariant(QByteArray("raw"));
        // The format's widest integer is a signed 64-bit one, and this value is about twice its
        // maximum.
        QTest::newRow("unsigned beyond int64") << QVariant(std::numeric_limits<qulonglong>::max());
        QTest::newRow("inside a list") << QVariant(QVariantList{1, QUrl("https://x.example")});
        QTest::newRow("inside a map")
            << QVariant(QVariantMap{{"k", QVariant::fromValue(QPoint())}});
    }

    void valuesThatCannotBeEncoded() {
        QFETCH(QVariant, value);
        QVERIFY_THROWS_EXCEPTION(MethodCodecError, StandardMessageCodec::encode(value));
        // The same value as the argument of a call, where the codec's exception has to come
        // through unchanged.
        const MethodCall call{QStringLiteral("m"), value};
        QVERIFY_THROWS_EXCEPTION(MethodCodecError, StandardMethodCodec::encodeMethodCall(call));
    }

    void malformedBytes_data() {
        // Picks the decoder: "value", "call" or "envelope". The error column is a part of the
        // expected message, not all of it.
        QTest::addColumn<QString>("as");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("error");

        auto row = [](const char *name, const char *as, QByteArray bytes, const char *error) {
            QTest::newRow(name) << QString(as) << bytes << QString(error);
        };
        row("nothing", "value", QByteArray(), "a value needs 1 bytes, 0 left");
        row("unknown type", "value", hex("05"), "byte 0: unknown type byte 5");
        // Positions count from the start of the whole message, not of the inner value: 0c is byte
        // 0, the count is byte 1, and ee, or 238, is byte 2.
        row("unknown high type", "value", hex("0c01 ee"), "byte 2: unknown type byte 238");
        row("short int32", "value", hex("03 000000"), "an int32 needs 4 bytes, 3 left");
        row("short int64", "value", hex("04 00000000000000"), "an int64 needs 8 bytes, 7 left");
        row("short double", "value", hex("06 00"), "a float64 needs 8 bytes, 1 left");
        row("short string", "value", hex("07 05 6162"), "a string needs 5 bytes, 2 left");
        row("short 16-bit size", "value", hex("07 fe 01"), "a 16-bit size needs 2 bytes");
        row("short 32-bit size", "value", hex("07 ff 010000"), "a 32-bit size needs 4 bytes");
        // The declared size is held against the bytes that are left, so a message of seven bytes
        // cannot ask for four gigabytes.
        row("huge string", "value", hex("07 ff ffffffff 61"),
            "a string needs 4294967295 bytes, 1 left");
        // The error names the count, not a missing value: a count that cannot be right is refused
        // before the elements are read, although a first element is there.
        row("huge list", "value", hex("0c ff ffffffff 00"), "a list of 4294967295 values");
        row("huge map", "value", hex("0d 05 070161 00"), "a map of 5 entries");
        // Two values announced and two bytes left, so the count passes. The null is read, and then
        // 03 has no number after it.
        row("list cut short", "value", hex("0c 02 00 03"), "an int32 needs 4 bytes, 0 left");
        row("map without value", "value", hex("0d 01 070161"), "a value needs 1 bytes, 0 left");
        row("bytes after the value", "value", hex("00 00"), "1 bytes after the end");
        // c3 opens a sequence of two bytes, but 28 is not a byte that can continue one.
        row("invalid utf-8", "value", hex("07 02 c328"), "not valid UTF-8");
        row("utf-8 cut short", "value", hex("07 01 c3"), "not valid UTF-8");
        // c0 80 spells the zero character in two bytes where one is enough, which UTF-8 forbids.
        row("overlong utf-8", "value", hex("07 02 c080"), "not valid UTF-8");
        // These three bytes would be U+D800, half of a UTF-16 pair and not a character of its own.
        row("utf-8 surrogate", "value", hex("07 03 eda080"), "not valid UTF-8");
        row("number as map key", "value", hex("0d 01 0301000000 00"),
            "byte 2: a map key is not a string");
        // Refused as an error, where inserting both entries into a QVariantMap would quietly keep
        // just the last one.
        row("map key twice", "value", hex("0d 02 070161 00 070161 01"),
            "the map key \"a\" appears twice");
        // One list more than the deepest value in valuesRoundTrip_data, so the two rows hold the
        // limit from both sides.
        row("nested too deep", "value",
            hex("0c01").repeated(StandardMessageCodec::kMaxDepth + 1) + hex("00"),
            "values nest deeper than 100");
        // No bytes at all are malformed as a call. As an envelope they have a meaning, "not
        // implemented", which is why the envelope rows have no empty one.
        row("call without name", "call", QByteArray(), "a value needs 1 bytes");
        row("call name not a string", "call", hex("03 00000000 00"),
            "the method name is not a string");
        row("call without argument", "call", hex("070161"), "a value needs 1 bytes, 0 left");
        row("call with bytes after", "call", hex("070161 00 00"), "1 bytes after the end");
        // The first byte of an envelope is 00 for success or 01 for an error; anything else is
        // refused.
        row("unknown envelope", "envelope", hex("02 00"), "unknown envelope 2");
        row("success without value", "envelope", hex("00"), "a value needs 1 bytes, 0 left");
        row("success with bytes after", "envelope", hex("00 00 01"), "1 bytes after the end");
        // The code has to be a string, while the message after it may also be null, as in the row
        // for missing details.
        row("error code not a string", "envelope", hex("01 00 00 00"),
            "the error code is not a string");
        row("error message not a string", "envelope", hex("01 070161 01 00"),
            "the error message is not a string");
        // Code and message are there but the details are not. An error without details still has
        // to carry a null in their place.
        row("error without details", "envelope", hex("01 070161 00"),
            "a value needs 1 bytes, 0 left");
    }

    void malformedBytes() {
        QFETCH(QString, as);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, error);
        try {
            if (as == "value")
                StandardMessageCodec::decode(bytes);
            else if (as == "call")
                StandardMethodCodec::decodeMethodCall(bytes);
            else
                StandardMethodCodec::decodeEnvelope(bytes);
            // Reached if the decoder accepted the bytes.
            QFAIL("decoded");
        } catch (const MethodCodecError &e) {
            const QString what = QString::fromUtf8(e.what());
            // The prefix is common to all decoding errors; the row's own text is looked for after
            // it.
            QVERIFY2(what.startsWith("malformed message"), qPrintable(what));
            QVERIFY2(what.contains(error), qPrintable(what));
        }
    }

    void callsAndEnvelopes() {
        const MethodCall call{QStringLiteral("notify"),
                              QVariantMap{{"conversation", QStringLiteral("c1")}}};
        const QByteArray bytes = StandardMethodCodec::encodeMethodCall(call);
        // A call is two values one after the other, the name and the argument, with nothing around
        // them. The 0c after 07 is the length of "conversation", twelve bytes, not the start of a
        // list.
        QCOMPARE(bytes.toHex(' '),
                 hex("07 06 6e6f74696679 0d01 070c 636f6e766572736174696f6e 0702 6331").toHex(' '));
        const MethodCall back = StandardMethodCodec::decodeMethodCall(bytes);
        QCOMPARE(back.method, call.method);
        QVERIFY(same(back.argument, call.argument));

        const QByteArray success = StandardMethodCodec::encodeSuccessEnvelope(true);
        QCOMPARE(success, hex("00 01"));
        const MethodResponse ok = StandardMethodCodec::decodeEnvelope(success);
        QCOMPARE(ok.kind, MethodResponse::Success);
        QVERIFY(same(ok.value, true));

        const QByteArray failure = StandardMethodCodec::encodeErrorEnvelope(
            QStringLiteral("E"), QString(), QVariantList{1});
        // 01 for an error, then the code "E", a null for the missing message, and the details as a
        // list holding 1.
        QCOMPARE(failure.toHex(' '), hex("01 070145 00 0c01 0301000000").toHex(' '));
        const MethodResponse error = StandardMethodCodec::decodeEnvelope(failure);
        QCOMPARE(error.kind, MethodResponse::Error);
        QCOMPARE(error.code, "E");
        // A null message stays null on the way back and does not turn into an empty string.
        QVERIFY(error.message.isNull());
        QVERIFY(same(error.details, QVariantList{1}));

        QCOMPARE(StandardMethodCodec::decodeEnvelope(QByteArray()).kind,
                 MethodResponse::NotImplemented);
    }

    // ---- method channels over a messenger link ----

    void callsAreAnswered_data() {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QVariant>("argument");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QVariant>("details");

        const QVariantMap map{{"conversation", QStringLiteral("c1")},
                              {"video", true},
                              {"paths", QVariantList{QStringLiteral("/a"), QStringLiteral("/b")}}};
        QTest::newRow("a value") << "value" << QVariant(map) << "value" << QVariant(map) << ""
                                 << "" << QVariant();
        QTest::newRow("null") << "value" << QVariant() << "value" << QVariant() << ""
                              << "" << QVariant();
        QTest::newRow("a value after waiting")
            << "later" << QVariant(42) << "value" << QVariant(42) << ""
            << "" << QVariant();
        QTest::newRow("an error") << "error" << QVariant(QStringLiteral("x")) << "error"
                                  << QVariant() << "E_BAD"
                                  << "it went wrong"
                                  << QVariant(QVariantMap{{"why", QStringLiteral("x")}});
        QTest::newRow("an error without message")
            << "errorWithoutMessage" << QVariant() << "error" << QVariant() << "E_QUIET"
            << "" << QVariant();
        // An exception that is no MethodChannelError still reaches the caller as an error, with
        // the fixed code "error" and the text of what() as its message.
        QTest::newRow("a failure") << "throws" << QVariant() << "error" << QVariant() << "error"
                                   << "boom" << QVariant();
        // The handler succeeds, but its result cannot be written. The caller gets an error instead
        // of waiting for an answer.
        QTest::newRow("an answer that cannot be encoded")
            << "unencodable" << QVariant() << "error" << QVariant() << "error"
            << "cannot encode a value of type QDateTime" << QVariant();
        // Code and message survive; just the details are replaced by null.
        QTest::newRow("details that cannot be encoded")
            << "unencodableDetails" << QVariant() << "error" << QVariant() << "E_DETAILS"
            << "x" << QVariant();
        QTest::newRow("not implemented")
            << "other" << QVariant() << "not implemented" << QVariant() << ""
            << "" << QVariant();
    }

    void callsAreAnswered() {
        QFETCH(QString, method);
        QFETCH(QVariant, argument);
        QFETCH(QString, kind);
        QFETCH(QVariant, value);
        QFETCH(QString, code);
        QFETCH(QString, message);
        QFETCH(QVariant, details);

        MessengerLink link;
        Recorder host;
        // The channel object is a temporary. The handler stays with the messenger's end, so it
        // goes on answering after the channel is gone.
        MethodChannel(QStringLiteral("test/channel"), &link.host)
            .setMethodCallHandler(recording(&host));
        const MethodChannel app(QStringLiteral("test/channel"), &link.app);

        const Outcome outcome = outcomeOf(app.invokeMethod(method, argument));
        QCOMPARE(outcome.kind, kind);
        QVERIFY2(same(outcome.value, value), qPrintable(show(outcome.value)));
        QCOMPARE(outcome.code, code);
        // The tables leave the message empty for calls that are not implemented, so its text is
        // checked separately below.
        if (kind == "error") {
            QCOMPARE(outcome.message, message);
            QVERIFY2(same(outcome.details, details), qPrintable(show(outcome.details)));
        } else if (kind == "not implemented") {
            QCOMPARE(outcome.message,
                     "No implementation found for method " + method + " on channel test/channel");
        }
        // What arrived crossed the link as bytes and came out as it went in.
        QCOMPARE(host.calls.size(), 1);
        QCOMPARE(host.calls[0].method, method);
        QVERIFY(same(host.calls[0].argument, argument));
    }

    void nobodyThereIsNotImplemented() {
        MessengerLink link;
        Recorder own;
        // A handler on the caller's own end answers the other end, not the caller.
        MethodChannel(QStringLiteral("test/channel"), &link.app)
            .setMethodCallHandler(recording(&own));
        QCOMPARE(outcomeOf(MethodChannel(QStringLiteral("test/channel"), &link.app)
                               .invokeMethod(QStringLiteral("value"), 1))
                     .kind,
                 "not implemented");
        // Nobody has set a handler under this name on either end.
        QCOMPARE(outcomeOf(MethodChannel(QStringLiteral("test/unknown"), &link.app)
                               .invokeMethod(QStringLiteral("value"), 1))
                     .kind,
                 "not implemented");
        // Both calls above left from this end, so neither may have come back to its own handler.
        QVERIFY(own.calls.isEmpty());

        // The other direction does reach it.
        QCOMPARE(outcomeOf(MethodChannel(QStringLiteral("test/channel"), &link.host)
                               .invokeMethod(QStringLiteral("value"), 7))
                     .value,
                 7);
        QCOMPARE(own.calls.size(), 1);

        // A removed handler, an end that is not linked, and no messenger at all.
        MethodChannel(QStringLiteral("test/channel"), &link.app).setMethodCallHandler({});
        // The same call that was just answered with 7, now that an empty handler has taken the
        // place of the old one.
        QCOMPARE(outcomeOf(MethodChannel(QStringLiteral("test/channel"), &link.host)
                               .invokeMethod(QStringLiteral("value"), 7))
                     .kind,
                 "not implemented");
        BinaryMessenger alone;
        QCOMPARE(outcomeOf(MethodChannel(QStringLiteral("test/channel"), &alone)
                               .invokeMethod(QStringLiteral("value"), 7))
                     .kind,
                 "not implemented");
        QCOMPARE(outcomeOf(MethodChannel(QStringLiteral("test/channel"), nullptr)
                               .invokeMethod(QStringLiteral("value"), 7))
                     .kind,
                 "not implemented");
        // An argument that cannot be encoded fails the call before anything is sent.
        QCOMPARE(outcomeOf(MethodChannel(QStringLiteral("test/channel"), &link.app)
                               .invokeMethod(QStringLiteral("value"), QByteArray("x")))
                     .kind,
                 "codec");
    }

    void callsArriveLaterAndInOrder() {
        MessengerLink link;
        Recorder host;
        MethodChannel(QStringLiteral("test/channel"), &link.host)
            .setMethodCallHandler(recording(&host));
        const MethodChannel app(QStringLiteral("test/channel"), &link.app);

        // Sent without anyone to take the result, which leaves the handler's record as the one
        // trace of the call.
        app.invokeMethodWithoutReply(QStringLiteral("value"), 1);
        // Sending starts here, not at the await below, so this call keeps its place between the
        // first and the third.
        QCoro::Task<QVariant> second = app.invokeMethod(QStringLiteral("value"), 2);
        // Its handler throws and nobody waits for the error. The fourth call has to arrive all the
        // same.
        app.invokeMethodWithoutReply(QStringLiteral("error"), 3);
        app.invokeMethodWithoutReply(QStringLiteral("value"), 4);
        // Nothing is handled inside the sending call itself.
        QVERIFY(host.calls.isEmpty());
        QCOMPARE(await(std::move(second)), 2);
        // The answer to the second call says nothing about the two sent after it, so they are
        // waited for.
        QVERIFY(QTest::qWaitFor([&] { return host.calls.size() == 4; }));
        QList<int> order;
        for (const MethodCall &call : host.calls)
            order.append(call.argument.toInt());
        QCOMPARE(order, QList<int>({1, 2, 3, 4}));
    }

    void rawMessagesAndReplies() {
        MessengerLink link;
        // A reply let go of without answering, and a second answer, change nothing for the
        // caller: the first counts, and none at all is not implemented.
        link.host.setMessageHandler(QStringLiteral("drops"), [](const QByteArray &, auto) {});
        // Two valid answers with different values, so the result shows which of them counted.
        link.host.setMessageHandler(QStringLiteral("twice"),
                                    [](const QByteArray &, BinaryMessenger::Reply reply) {
                                        reply(StandardMethodCodec::encodeSuccessEnvelope(1));
                                        reply(StandardMethodCodec::encodeSuccessEnvelope(2));
                                    });
        link.host.setMessageHandler(QStringLiteral("garbage"),
                                    [](const QByteArray &, BinaryMessenger::Reply reply) {
                                        // A success envelope around a string that claims
                                        // 4294967295 bytes and has none. The answer arrives, but
                                        // decoding it fails on the caller's side, hence "codec"
                                        // and not "error".
                                        reply(hex("00 07 ff ffffffff"));
                                    });
        QCOMPARE(
            outcomeOf(
                MethodChannel(QStringLiteral("drops"), &link.app).invokeMethod(QStringLiteral("m")))
                .kind,
            "not implemented");
        QCOMPARE(
            outcomeOf(
                MethodChannel(QStringLiteral("twice"), &link.app).invokeMethod(QStringLiteral("m")))
                .value,
            1);
        const Outcome garbage = outcomeOf(
            MethodChannel(QStringLiteral("garbage"), &link.app).invokeMethod(QStringLiteral("m")));
        QCOMPARE(garbage.kind, "codec");
        QVERIFY2(garbage.message.contains("a string needs 4294967295 bytes"),
                 qPrintable(garbage.message));

        // Bytes that are no method call reach a method channel's handler as an error answer.
        Recorder host;
        MethodChannel(QStringLiteral("test/channel"), &link.host)
            .setMethodCallHandler(recording(&host));
        // Optional, because empty bytes are an answer too: they stand for "not implemented".
        std::optional<QByteArray> answered;
        // Bypasses MethodChannel, which would not write such bytes: a number where the method name
        // belongs, then a null argument.
        link.app.send(QStringLiteral("test/channel"), hex("03 00000000 00"),
                      [&](const QByteArray &bytes) { answered = bytes; });
        QVERIFY(QTest::qWaitFor([&] { return answered.has_value(); }));
        const MethodResponse response = StandardMethodCodec::decodeEnvelope(*answered);
        QCOMPARE(response.kind, MethodResponse::Error);
        QCOMPARE(response.code, "malformed");
        QVERIFY(response.message.contains("the method name is not a string"));
        // The bytes were refused before the handler, so it saw no call at all.
        QVERIFY(host.calls.isEmpty());
    }

    void anEndThatGoesAwayAnswersNotImplemented() {
        // Two separate messengers instead of a MessengerLink, so that one end can be destroyed
        // while the other lives on.
        auto app = std::make_unique<BinaryMessenger>();
        auto host = std::make_unique<BinaryMessenger>();
        BinaryMessenger::link(app.get(), host.get());
        Recorder recorder;
        MethodChannel(QStringLiteral("test/channel"), host.get())
            .setMethodCallHandler(recording(&recorder));
        QCoro::Task<QVariant> call = MethodChannel(QStringLiteral("test/channel"), app.get())
                                         .invokeMethod(QStringLiteral("value"), 1);
        // The call is on its way but the event loop has not run since, so the far end goes away
        // before it has handled anything.
        host.reset();
        QCOMPARE(outcomeOf(std::move(call)).kind, "not implemented");
        QVERIFY(recorder.calls.isEmpty());
        // The end that is left must not keep a pointer to the destroyed one.
        QVERIFY(app->peer() == nullptr);
    }
};

// Runs with a QCoreApplication and no GUI, which is enough for the event loop that the channels
// need.
QTEST_GUILESS_MAIN(TestEngine)
#include "test_engine.moc"
