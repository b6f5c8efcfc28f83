// Keys, sealed payloads and sealed streams, checked against OpenSSL used directly: every known
// answer here is computed from the primitives (X25519, HKDF, AES-256-GCM, SHA-2) without going
// through the code under test.

#include "byte_stream.h"
#include "secure.h"

#include <QCoro/QCoroTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <chrono>

using namespace std::chrono_literals;

namespace {

// RFC 7748, section 6.1.
const QByteArray kAliceSeed =
    QByteArray::fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const QByteArray kAlicePublic =
    QByteArray::fromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
const QByteArray kBobSeed =
    QByteArray::fromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
const QByteArray kBobPublic =
    QByteArray::fromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
// Both directions of the exchange give this value: Alice's seed with Bob's public key, and Bob's
// seed with Alice's. It feeds every pair key between the two that the tests derive themselves.
const QByteArray kSharedSecret =
    QByteArray::fromHex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

// Goes into everything derived here: the id hash, the HKDF salt, the associated data and the
// security code. Code that used another label would fail all the known-answer tests at once.
const QByteArray kLabel = "corvane-1";

QByteArray randomBytes(qsizetype n) {
    QByteArray out(n, Qt::Uninitialized);
    if (n > 0)
        RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), int(n));
    return out;
}

// The buffer fits the largest digest OpenSSL has, and EVP_Digest reports the real length: 32 bytes
// for SHA-256, 64 for SHA-512.
QByteArray rawDigest(const EVP_MD *md, const QByteArray &bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.constData(), size_t(bytes.size()), out, &length, md, nullptr);
    return QByteArray(reinterpret_cast<const char *>(out), int(length));
}

// An id is the first half of a SHA-256 over the label, " id " and the raw key: 32 hex characters,
// which is 16 bytes.
QString rawId(const QByteArray &key) {
    return QString::fromLatin1(rawDigest(EVP_sha256(), kLabel + " id " + key).toHex().left(32));
}

QString rawEncode(const QByteArray &key) {
    // Four characters for every started group of three bytes, plus one for the terminating NUL
    // that EVP_EncodeBlock writes. A 32-byte key needs 4 * 11 + 1 = 45 bytes; the call returns 44,
    // and dropping the single '=' leaves 43 characters.
    QByteArray text(4 * ((key.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()),
                        reinterpret_cast<const unsigned char *>(key.constData()), int(key.size()));
    text.truncate(n);
    while (text.endsWith('='))
        text.chop(1);
    // Changes the standard alphabet into the URL-safe one, where '-' and '_' stand for '+' and
    // '/'.
    return QString::fromLatin1(text.replace('+', '-').replace('/', '_'));
}

// The plain X25519 exchange: the raw shared secret, before any HKDF. Both arguments must be 32
// bytes, because that length is passed to OpenSSL whatever the arrays hold.
QByteArray rawX25519(const QByteArray &seed, const QByteArray &peerPublic) {
    EVP_PKEY *own = EVP_PKEY_new_raw_private_key(
        EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char *>(seed.constData()), 32);
    EVP_PKEY *peer = EVP_PKEY_new_raw_public_key(
        EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char *>(peerPublic.constData()),
        32);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(own, nullptr);
    QByteArray secret(32, '\0');
    // Read as the room in the buffer and then overwritten with the length produced, so it must be
    // set before the derive call.
    size_t length = 32;
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer);
    EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char *>(secret.data()), &length);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(own);
    return secret;
}

QByteArray rawPublic(const QByteArray &seed) {
    EVP_PKEY *own = EVP_PKEY_new_raw_private_key(
        EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char *>(seed.constData()), 32);
    QByteArray out(32, '\0');
    size_t length = 32;
    EVP_PKEY_get_raw_public_key(own, reinterpret_cast<unsigned char *>(out.data()), &length);
    EVP_PKEY_free(own);
    return out;
}

// HKDF through the older EVP_PKEY interface, a different path from the one the code takes.
QByteArray rawHkdf(const QByteArray &secret, const QByteArray &salt, const QByteArray &info) {
    // In its default mode this interface does both HKDF steps, extract with the salt and expand
    // with the info, in a single derive call. The requested length, 32 bytes, is that of an
    // AES-256 key.
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    QByteArray out(32, '\0');
    size_t length = 32;
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256());
    EVP_PKEY_CTX_set1_hkdf_salt(ctx, reinterpret_cast<const unsigned char *>(salt.constData()),
                                int(salt.size()));
    EVP_PKEY_CTX_set1_hkdf_key(ctx, reinterpret_cast<const unsigned char *>(secret.constData()),
                               int(secret.size()));
    EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char *>(info.constData()),
                                int(info.size()));
    EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char *>(out.data()), &length);
    EVP_PKEY_CTX_free(ctx);
    return out;
}

QByteArray rawPairKey(const QByteArray &secret, const QString &idA, const QString &idB) {
    // The ids are sorted before they enter the info, so both devices derive the same key whichever
    // of them computes it: ids "b" and "a" give "a|b" in either argument order.
    const QString info = idA < idB ? idA + "|" + idB : idB + "|" + idA;
    return rawHkdf(secret, kLabel, info.toUtf8());
}

// The sender comes before the recipient and nothing is sorted, unlike in the pair key. The two
// directions share a key, so this order is what keeps something sealed by Alice for Bob from
// opening as sent by Bob to Alice. The purpose separates uses of the same key in the same way.
QByteArray aad(const QString &purpose, const QString &sender, const QString &recipient) {
    return kLabel + "|" + purpose.toUtf8() + "|" + sender.toUtf8() + "|" + recipient.toUtf8();
}

// ciphertext | tag
QByteArray rawGcmSeal(const QByteArray &key, const QByteArray &nonce, const QByteArray &ad,
                      const QByteArray &plain) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // GCM does not pad, so the ciphertext is as long as the plaintext, and the 16 extra bytes take
    // the tag.
    QByteArray out(plain.size() + 16, '\0');
    int length = 0;
    auto u = [](const QByteArray &b) { return reinterpret_cast<const unsigned char *>(b.data()); };
    // No IV length is set because GCM defaults to 12 bytes; each nonce passed in must have exactly
    // that size.
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, u(key), u(nonce));
    // A null output buffer tells OpenSSL that these bytes are associated data: authenticated, not
    // encrypted. They have to go in before the plaintext.
    EVP_EncryptUpdate(ctx, nullptr, &length, u(ad), int(ad.size()));
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &length, u(plain),
                      int(plain.size()));
    // Final writes no bytes in GCM mode, so pointing it at the start of the buffer overwrites
    // nothing. It completes the tag, which can be fetched only afterwards.
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(out.data()), &length);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size());
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// The counterpart of rawGcmSeal: expects ciphertext followed by a 16-byte tag and gives nothing
// when the input is shorter than a tag or the tag does not match.
std::optional<QByteArray> rawGcmOpen(const QByteArray &key, const QByteArray &nonce,
                                     const QByteArray &ad, const QByteArray &sealed) {
    if (sealed.size() < 16)
        return std::nullopt;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    const qsizetype n = sealed.size() - 16;
    QByteArray out(n, '\0');
    int length = 0;
    auto u = [](const QByteArray &b) { return reinterpret_cast<const unsigned char *>(b.data()); };
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, u(key), u(nonce));
    EVP_DecryptUpdate(ctx, nullptr, &length, u(ad), int(ad.size()));
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &length, u(sealed),
                      int(n));
    // The expected tag must be in place before the final call, which compares it. The cast is
    // needed only because the control function takes a non-const pointer; setting a tag reads from
    // it.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<char *>(sealed.data() + n));
    // The plaintext is already in the buffer by now but is not authenticated until this returns 1,
    // which is why a failure drops it instead of returning it.
    const bool ok =
        EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(out.data()), &length) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        return std::nullopt;
    return out;
}

// Eight header bytes and four index bytes make the 12-byte nonce. The index goes highest byte
// first, each cast keeping only the low eight bits: index 258 adds 00 00 01 02.
QByteArray chunkNonce(const QByteArray &header, quint32 index) {
    QByteArray nonce = header;
    nonce.append(char(index >> 24)).append(char(index >> 16)).append(char(index >> 8));
    nonce.append(char(index));
    return nonce;
}

// What a stream gave: its pieces and the message of the SecurityException that ended it, if any.
// Failures are caught inside the coroutine because QCoro::waitFor cannot pass them on.
struct Outcome {
    QByteArray bytes;
    // The size of each piece in the order it came, so that tests can check where the chunks were
    // split as well as the joined bytes.
    QList<qsizetype> pieces;
    QString error;
    // Set only when next() answered with no value. A stream that failed leaves it false, so a
    // clean end and a failure cannot be mistaken for each other.
    bool ended = false;
};

// Takes the source over and reads it to its end or first failure. Bytes received before a failure
// stay in the outcome.
QCoro::Task<Outcome> drain(std::unique_ptr<ByteSource> source) {
    Outcome outcome;
    try {
        while (auto piece = co_await source->next()) {
            outcome.pieces.append(piece->size());
            outcome.bytes.append(*piece);
        }
        outcome.ended = true;
    } catch (const SecurityException &e) {
        outcome.error = e.message;
    } catch (const std::exception &e) {
        // The prefix marks anything other than a SecurityException, so a test that expects an
        // exact security message cannot pass by accident, and tests for misuse can look for the
        // prefix itself.
        outcome.error = QStringLiteral("unexpected: ") + e.what();
    }
    co_return outcome;
}

// One piece of a stream that the test keeps; the caller keeps the stream alive until it is done.
QCoro::Task<Outcome> step(ByteSource *source) {
    Outcome outcome;
    try {
        if (auto piece = co_await source->next()) {
            outcome.pieces.append(piece->size());
            outcome.bytes = *piece;
        } else {
            outcome.ended = true;
        }
    } catch (const SecurityException &e) {
        outcome.error = e.message;
    } catch (const std::exception &e) {
        outcome.error = QStringLiteral("unexpected: ") + e.what();
    }
    co_return outcome;
}

// The outcome of a next() that was started earlier.
QCoro::Task<Outcome> settle(QCoro::Task<std::optional<QByteArray>> pending) {
    // Records the size of the piece but not its bytes, and reports a failure of either kind by its
    // bare text, without the prefix that drain() and step() add.
    Outcome outcome;
    try {
        if (auto piece = co_await pending)
            outcome.pieces.append(piece->size());
        else
            outcome.ended = true;
    } catch (const std::exception &e) {
        outcome.error = QString::fromUtf8(e.what());
    }
    co_return outcome;
}

Outcome drained(std::unique_ptr<ByteSource> source) {
    // Runs the event loop until the coroutine finishes, which is what lets sources that answer
    // from a timer make progress.
    return QCoro::waitFor(drain(std::move(source)));
}

// Records how often it was read and whether it was cancelled; the record outlives the source.
struct Record {
    // Counts calls to next(), including any that have not answered yet.
    int reads = 0;
    bool cancelled = false;
    // Stays false for a source that answers at once; only a delayed next() that resumes after
    // cancel() sets it.
    bool answeredAfterCancel = false;
};

// Passes everything to a BytesSource and notes what was asked of it. The streams under test take
// ownership of their source and may destroy it, so the notes live in a shared Record that the test
// holds as well.
class RecordingSource : public ByteSource {
public:
    RecordingSource(QByteArray bytes, qsizetype pieceSize, std::shared_ptr<Record> record,
                    bool yieldFirst = false)
        : _inner(std::move(bytes), pieceSize), _record(std::move(record)), _yieldFirst(yieldFirst) {
    }
    QCoro::Task<std::optional<QByteArray>> next() override {
        ++_record->reads;
        if (_yieldFirst) {
            // Answers from the event loop, as a socket or file reader would.
            co_await QCoro::sleepFor(0ms);
            // The record is read again after the wait because cancel() may have come in between;
            // that is the case the tests provoke.
            if (_record->cancelled)
                _record->answeredAfterCancel = true;
        }
        co_return co_await _inner.next();
    }
    void cancel() override {
        _record->cancelled = true;
        _inner.cancel();
    }

private:
    BytesSource _inner;
    std::shared_ptr<Record> _record;
    bool _yieldFirst;
};

} // namespace

class TestSecure : public QObject {
    Q_OBJECT

private:
    // Created once in initTestCase and shared by all tests. Alice and Bob have fixed keys with
    // known answers, while Carol gets a new seed on each run, so her id has to be looked up and
    // not written down.
    std::shared_ptr<DeviceKeys> _alice;
    std::shared_ptr<DeviceKeys> _bob;
    std::shared_ptr<DeviceKeys> _carol;

    QByteArray _aliceSeals(const QByteArray &plain, const QString &purpose = "message") {
        return _alice->seal(_bob->id(), _bob->publicKey(), purpose, plain);
    }
    // Seals from Alice to Bob. The piece size sets how the plaintext arrives, and first is the
    // index of the first chunk, above 0 for a resumed transfer.
    std::unique_ptr<ByteSource> _sealedBy(const QByteArray &plain, qsizetype pieceSize,
                                          qint64 first = 0, const QString &purpose = "file:m1") {
        return _alice->sealStream(_bob->id(), _bob->publicKey(), purpose,
                                  std::make_unique<BytesSource>(plain, pieceSize), first);
    }
    // The mirror of _sealedBy: Bob opens what Alice sealed. Purpose and first have to match those
    // used for sealing, or the first chunk is refused.
    std::unique_ptr<ByteSource> _openedBy(const QByteArray &sealed, qsizetype pieceSize,
                                          qint64 first = 0, const QString &purpose = "file:m1") {
        return _bob->openStream(_alice->id(), _alice->publicKey(), purpose,
                                std::make_unique<BytesSource>(sealed, pieceSize), first);
    }
    QByteArray _streamOf(const QByteArray &plain, qint64 first = 0) {
        const Outcome sealed = drained(_sealedBy(plain, 65536, first));
        // QVERIFY cannot be used in a function that returns a value, so a failure here ends the
        // whole run instead of handing a broken stream to the test.
        if (!sealed.error.isEmpty())
            qFatal("sealing failed: %s", qPrintable(sealed.error));
        return sealed.bytes;
    }

private slots:
    // Runs before the data functions too, which matters because streamRefusals_data() already
    // seals a stream with these keys.
    void initTestCase() {
        _alice = DeviceKeys::fromSeed(kAliceSeed);
        _bob = DeviceKeys::fromSeed(kBobSeed);
        _carol = DeviceKeys::fromSeed(DeviceKeys::newSeed());
    }

    void keysFromSeed() {
        QCOMPARE(_alice->publicKey(), kAlicePublic);
        QCOMPARE(_bob->publicKey(), kBobPublic);
        QCOMPARE(_alice->id(), rawId(kAlicePublic));
        QCOMPARE(idForKey(kBobPublic), rawId(kBobPublic));
        QVERIFY(QRegularExpression("^[0-9a-f]{32}$").match(_alice->id()).hasMatch());
        QCOMPARE(_alice->encodedPublicKey(), rawEncode(kAlicePublic));
        // 32 bytes make 44 base64 characters with one pad, and the pad is left off.
        QCOMPARE(_alice->encodedPublicKey().size(), 43);

        const QByteArray seed = DeviceKeys::newSeed();
        QCOMPARE(seed.size(), 32);
        QVERIFY(seed != DeviceKeys::newSeed());
        QCOMPARE(DeviceKeys::fromSeed(seed)->publicKey(), rawPublic(seed));
        // Only 32 bytes make a seed; one fewer, one more and none at all are each refused.
        for (int size : {0, 31, 33})
            QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                                     DeviceKeys::fromSeed(QByteArray(size, 'k')));
    }

    // The payload format and the pair key, both ways: what Alice seals opens under the key the
    // test derives from Bob's side, and what the test seals under the key from Alice's side
    // opens on Bob.
    void pairKeyKnownAnswer() {
        // Checks the test's own exchange against the published secret first, so that a failure
        // further down points at the code and not at this helper.
        QCOMPARE(rawX25519(kAliceSeed, kBobPublic), kSharedSecret);
        QCOMPARE(rawX25519(kBobSeed, kAlicePublic), kSharedSecret);
        const QByteArray key = rawPairKey(kSharedSecret, _bob->id(), _alice->id());

        const QByteArray plain = "meet at the lake";
        const QByteArray sealed = _aliceSeals(plain);
        // 12 bytes of nonce in front and 16 of tag behind: the 16-byte text becomes 44 bytes. That
        // is why the lines below split the payload at 12.
        QCOMPARE(sealed.size(), plain.size() + 28);
        QCOMPARE(rawGcmOpen(key, sealed.left(12), aad("message", _alice->id(), _bob->id()),
                            sealed.mid(12)),
                 std::optional<QByteArray>(plain));

        const QByteArray nonce = randomBytes(12);
        const QByteArray fromTest =
            nonce + rawGcmSeal(key, nonce, aad("typing", _alice->id(), _bob->id()), plain);
        QCOMPARE(_bob->open(_alice->id(), _alice->publicKey(), "typing", fromTest), plain);

        // Any two devices: Carol's key with Alice matches what the test derives itself.
        const QByteArray carolSeed = DeviceKeys::newSeed();
        auto carol = DeviceKeys::fromSeed(carolSeed);
        // Carol's id changes from run to run, so it can sort before or after Alice's, and the
        // sorting of the ids is exercised in both orders over time.
        const QByteArray carolKey =
            rawPairKey(rawX25519(carolSeed, kAlicePublic), carol->id(), _alice->id());
        const QByteArray toAlice = carol->seal(_alice->id(), kAlicePublic, "sync", "hello");
        QCOMPARE(rawGcmOpen(carolKey, toAlice.left(12), aad("sync", carol->id(), _alice->id()),
                            toAlice.mid(12)),
                 std::optional<QByteArray>("hello"));
    }

    void sealOpenRoundTrip_data() {
        QTest::addColumn<QByteArray>("plain");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("one byte") << QByteArray("x");
        QTest::newRow("zeros") << QByteArray(1000, '\0');
        QTest::newRow("300 KB") << randomBytes(300000);
    }
    // The length grows by 28 bytes even for an empty plaintext, which therefore still carries a
    // nonce and a tag.
    void sealOpenRoundTrip() {
        QFETCH(QByteArray, plain);
        const QByteArray sealed = _aliceSeals(plain);
        QCOMPARE(sealed.size(), plain.size() + 28);
        QVERIFY(sealed != _aliceSeals(plain)); // a fresh nonce every time
        QCOMPARE(_bob->open(_alice->id(), _alice->publicKey(), "message", sealed), plain);
    }

    // Each row changes one thing about a payload that is otherwise good; an empty expectation
    // means it must open. The "intact" row shows that the refusals come from the change and not
    // from the setup.
    void openFailures_data() {
        QTest::addColumn<QString>("opener");  // who opens: bob (the recipient) or carol
        QTest::addColumn<QString>("claimed"); // the sender the opener is told of
        QTest::addColumn<QString>("purpose");
        QTest::addColumn<int>("flip");         // byte to change, or -1
        QTest::addColumn<int>("keep");         // bytes to keep, or -1 for all
        QTest::addColumn<QString>("expected"); // %A, %B, %C stand for the ids
        QTest::newRow("intact") << "bob"
                                << "alice"
                                << "message" << -1 << -1 << "";
        QTest::newRow("other purpose")
            << "bob"
            << "alice"
            << "typing" << -1 << -1 << "could not decrypt typing from %A";
        // Bob is told the payload is from Carol, so he derives the key he shares with her. The
        // message names the claimed sender, not the real one.
        QTest::newRow("other sender")
            << "bob"
            << "carol"
            << "message" << -1 << -1 << "could not decrypt message from %C";
        QTest::newRow("other recipient")
            << "carol"
            << "alice"
            << "message" << -1 << -1 << "could not decrypt message from %A";
        // The 41 bytes are nonce 0 to 11, ciphertext 12 to 24 and tag 25 to 40, so the flips at 0,
        // 14 and 40 hit one part each.
        QTest::newRow("nonce changed")
            << "bob"
            << "alice"
            << "message" << 0 << -1 << "could not decrypt message from %A";
        QTest::newRow("ciphertext changed")
            << "bob"
            << "alice"
            << "message" << 14 << -1 << "could not decrypt message from %A";
        QTest::newRow("tag changed")
            << "bob"
            << "alice"
            << "message" << 40 << -1 << "could not decrypt message from %A";
        // 40 bytes are still more than the 28 of nonce and tag, so this gets past the length check
        // and fails in decryption.
        QTest::newRow("tag cut") << "bob"
                                 << "alice"
                                 << "message" << -1 << 40 << "could not decrypt message from %A";
        // One byte less than a nonce and a tag take together, so the length alone decides and the
        // message names neither purpose nor sender.
        QTest::newRow("27 bytes") << "bob"
                                  << "alice"
                                  << "message" << -1 << 27 << "too short";
        QTest::newRow("nothing") << "bob"
                                 << "alice"
                                 << "message" << -1 << 0 << "too short";
    }
    void openFailures() {
        QFETCH(QString, opener);
        QFETCH(QString, claimed);
        QFETCH(QString, purpose);
        QFETCH(int, flip);
        QFETCH(int, keep);
        QFETCH(QString, expected);
        const QByteArray plain = "the quiet one";
        QByteArray sealed = _aliceSeals(plain);
        // 13 bytes of text plus 28. The flip and keep positions in the rows depend on this length.
        QCOMPARE(sealed.size(), 41);
        if (flip >= 0)
            sealed[flip] = char(sealed[flip] ^ 0x01);
        if (keep >= 0)
            sealed.truncate(keep);
        DeviceKeys &keys = opener == "bob" ? *_bob : *_carol;
        DeviceKeys &sender = claimed == "alice" ? *_alice : *_carol;
        expected.replace("%A", _alice->id()).replace("%C", _carol->id());
        try {
            const QByteArray opened = keys.open(sender.id(), sender.publicKey(), purpose, sealed);
            // Without this check a row that should be refused but opens would pass unnoticed,
            // because only the catch branch compares the message.
            QVERIFY2(expected.isEmpty(), "opened what should have been refused");
            QCOMPARE(opened, plain);
        } catch (const SecurityException &e) {
            QCOMPARE(e.message, expected);
        }
    }

    // Keys are checked against ids on every call, and a key that gives an all-zero shared secret
    // (a low-order point) is refused for sealing and opening alike, again and again.
    void keyRefusals_data() {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<bool>("idOfKey"); // the id given is the key's own, else Alice's
        QTest::addColumn<QString>("expected");
        QTest::newRow("key of another id") << kBobPublic << false << "key does not belong to %A";
        // Given with its own id, so the match between key and id holds and the refusal has to come
        // from the key exchange.
        QTest::newRow("zero point") << QByteArray(32, '\0') << true << "unusable key from %K";
        // X25519 reads numbers with the lowest byte first, so 01 followed by 31 zeros is the value
        // one.
        QTest::newRow("point one")
            << QByteArray::fromHex("01").leftJustified(32, '\0') << true << "unusable key from %K";
        QTest::newRow("order-8 point")
            << QByteArray::fromHex(
                   "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")
            << true << "unusable key from %K";
        // An id can be computed for bytes of any length, so the id check passes here too and it is
        // the length that is refused.
        QTest::newRow("31 bytes") << QByteArray(31, 'k') << true << "unusable key from %K";
    }
    void keyRefusals() {
        QFETCH(QByteArray, key);
        QFETCH(bool, idOfKey);
        QFETCH(QString, expected);
        const QString id = idOfKey ? idForKey(key) : _alice->id();
        expected.replace("%A", _alice->id()).replace("%K", id);
        auto keys = DeviceKeys::fromSeed(DeviceKeys::newSeed());
        // The second round would expose a result remembered from the first, for example a key
        // accepted because it had been seen before.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                keys->seal(id, key, "message", "x");
                QFAIL("sealed for a refused key");
            } catch (const SecurityException &e) {
                QCOMPARE(e.message, expected);
            }
            try {
                // 40 bytes are enough for a nonce and a tag, so the key is the only reason to
                // refuse and not the length.
                keys->open(id, key, "message", QByteArray(40, 'x'));
                QFAIL("opened from a refused key");
            } catch (const SecurityException &e) {
                QCOMPARE(e.message, expected);
            }
            try {
                // The refusal must come from this call itself; no piece is ever asked of the
                // stream.
                keys->sealStream(id, key, "file:m1", std::make_unique<BytesSource>("x"));
                QFAIL("sealed a stream for a refused key");
            } catch (const SecurityException &e) {
                QCOMPARE(e.message, expected);
            }
        }
        // The right key for an id still works after a wrong one was refused for it.
        if (!idOfKey) {
            // A wrong key under Alice's id must not spoil that id: her real key is accepted
            // straight afterwards.
            const QByteArray sealed = keys->seal(_alice->id(), kAlicePublic, "message", "x");
            QCOMPARE(_alice->open(keys->id(), keys->publicKey(), "message", sealed), "x");
        }
    }

    void openJson_data() {
        QTest::addColumn<QByteArray>("plain");
        QTest::addColumn<QString>("expected"); // compact JSON of the value, or the failure
        QTest::newRow("object") << QByteArray(" {\"a\":[1,true,null]} ") << "{\"a\":[1,true,null]}";
        QTest::newRow("array") << QByteArray("[\"x\"]") << "[\"x\"]";
        // A bare value is expected in brackets because the test wraps it in an array before
        // printing; a QJsonDocument holds only objects and arrays.
        QTest::newRow("string") << QByteArray("\"hi\"") << "[\"hi\"]";
        QTest::newRow("number") << QByteArray("42") << "[42]";
        QTest::newRow("null") << QByteArray("null") << "[null]";
        QTest::newRow("not JSON") << QByteArray("{nope") << "bad sync from %A";
        // Would be accepted by a reader that puts brackets around the text to allow bare values,
        // since [1,2] is valid JSON.
        QTest::newRow("two values") << QByteArray("1,2") << "bad sync from %A";
        QTest::newRow("trailing text") << QByteArray("{} x") << "bad sync from %A";
        QTest::newRow("empty") << QByteArray() << "bad sync from %A";
        // The byte c3 opens a two-byte character, but 28 cannot continue one. The next row stops
        // after two bytes of a three-byte character.
        QTest::newRow("bad UTF-8") << QByteArray("\"\xc3\x28\"") << "bad sync from %A";
        QTest::newRow("cut UTF-8") << QByteArray("\"\xe2\x82") << "bad sync from %A";
    }
    void openJson() {
        QFETCH(QByteArray, plain);
        QFETCH(QString, expected);
        expected.replace("%A", _alice->id());
        const QByteArray sealed = _aliceSeals(plain, "sync");
        try {
            const QJsonValue value = _bob->openJson(_alice->id(), kAlicePublic, "sync", sealed);
            const QJsonDocument doc = value.isObject()  ? QJsonDocument(value.toObject())
                                      : value.isArray() ? QJsonDocument(value.toArray())
                                                        : QJsonDocument(QJsonArray{value});
            QCOMPARE(QString::fromUtf8(doc.toJson(QJsonDocument::Compact)), expected);
        } catch (const SecurityException &e) {
            QCOMPARE(e.message, expected);
        }
    }

    void sealJsonRoundTrip() {
        const QJsonObject map{{"conv", QJsonValue::Null}, {"typing", true}, {"name", "Åsa ☕"}};
        const QByteArray sealed = _alice->sealJson(_bob->id(), kBobPublic, "typing", map);
        // The ids are passed in the other order than in pairKeyKnownAnswer(), and the key comes
        // out the same because rawPairKey sorts them.
        const QByteArray key = rawPairKey(kSharedSecret, _alice->id(), _bob->id());
        const auto plain = rawGcmOpen(key, sealed.left(12), aad("typing", _alice->id(), _bob->id()),
                                      sealed.mid(12));
        QVERIFY(plain);
        QCOMPARE(QJsonDocument::fromJson(*plain).object(), map);
        QCOMPARE(_bob->openJson(_alice->id(), kAlicePublic, "typing", sealed), QJsonValue(map));
    }

    void streamRoundTrip_data() {
        QTest::addColumn<int>("plainBytes");
        QTest::addColumn<int>("sourcePiece"); // how the plaintext arrives
        QTest::addColumn<int>("wirePiece");   // how the sealed bytes arrive
        QTest::addColumn<qint64>("sealedBytes");
        // An empty plaintext still makes one chunk, which holds nothing but a tag: 8 + 16 = 24
        // bytes. Without it an empty file would look the same as a stream cut after its header.
        QTest::newRow("empty") << 0 << 65536 << 65552 << qint64(24);
        QTest::newRow("one byte") << 1 << 1 << 1 << qint64(25);
        QTest::newRow("one full chunk") << 65536 << 65536 << 65552 << qint64(65560);
        // The 65537th byte starts a second chunk, so there are two tags: 65537 + 8 + 2 * 16 =
        // 65577.
        QTest::newRow("one more byte") << 65537 << 65536 << 65552 << qint64(65577);
        QTest::newRow("odd pieces") << 200000 << 1000 << 7 << qint64(200000 + 8 + 4 * 16);
        QTest::newRow("one big piece") << 300000 << 300000 << 300000 << qint64(300000 + 8 + 5 * 16);
        // 196608 is exactly three chunks, and no empty fourth one follows. Wire pieces of 65553
        // bytes are one longer than a sealed chunk, so the chunk borders shift inside the pieces.
        QTest::newRow("exact chunks") << 196608 << 4096 << 65553 << qint64(196608 + 8 + 3 * 16);
    }
    void streamRoundTrip() {
        QFETCH(int, plainBytes);
        QFETCH(int, sourcePiece);
        QFETCH(int, wirePiece);
        QFETCH(qint64, sealedBytes);
        const QByteArray plain = randomBytes(plainBytes);
        const Outcome sealed = drained(_sealedBy(plain, sourcePiece));
        QVERIFY(sealed.ended);
        QCOMPARE(sealedStreamSize(plainBytes), sealedBytes);
        QCOMPARE(qint64(sealed.bytes.size()), sealedBytes);
        // The header, then one piece per chunk, each full but the last.
        const qsizetype chunks = std::max<qsizetype>(1, (plainBytes + 65535) / 65536);
        QCOMPARE(sealed.pieces.size(), 1 + chunks);
        QCOMPARE(sealed.pieces.first(), 8);
        for (qsizetype k = 1; k < chunks; ++k)
            QCOMPARE(sealed.pieces[k], 65552);
        // For 200000 bytes there are four chunks; the last holds 200000 - 3 * 65536 = 3392 bytes
        // and is 3408 long with its tag.
        QCOMPARE(sealed.pieces.last(), plainBytes - (chunks - 1) * 65536 + 16);

        const Outcome opened = drained(_openedBy(sealed.bytes, wirePiece));
        QCOMPARE(opened.error, QString());
        QCOMPARE(opened.bytes, plain);
        // Opening gives one piece per chunk however the wire was cut up, and the empty stream
        // gives a single empty piece.
        QCOMPARE(opened.pieces.size(), chunks);
    }

    // The stream's layout, read with the bare cipher: nonce = header | index as 4 big-endian
    // bytes, associated data = the payload's followed by 1 for the last chunk and 0 otherwise.
    void streamKnownAnswer_data() {
        QTest::addColumn<qint64>("first");
        QTest::newRow("whole file") << qint64(0);
        QTest::newRow("resumed at chunk 2") << qint64(2);
        // The largest index that fits in the four index bytes of the nonce.
        QTest::newRow("highest first chunk") << qint64(0xFFFFFFFF);
    }
    void streamKnownAnswer() {
        QFETCH(qint64, first);
        // 140000 bytes make three chunks, enough to show the index counting up. At the highest
        // index there is room for one chunk only, so the plaintext stays below 65536 bytes.
        const QByteArray plain = randomBytes(first == 0xFFFFFFFF ? 1000 : 140000);
        const QByteArray sealed = _streamOf(plain, first);
        const QByteArray key = rawPairKey(kSharedSecret, _alice->id(), _bob->id());
        const QByteArray base = aad("file:m1", _alice->id(), _bob->id());
        const QByteArray header = sealed.left(8);
        QByteArray opened;
        qsizetype at = 8;
        for (quint32 k = quint32(first); at < sealed.size(); ++k) {
            const qsizetype n = std::min<qsizetype>(65552, sealed.size() - at);
            // The chunk that reaches the end of the data is the last one; nothing else in the
            // stream says so. The flag in the associated data then confirms it.
            const bool last = at + n == sealed.size();
            const auto chunk = rawGcmOpen(key, chunkNonce(header, k), base + char(last ? 1 : 0),
                                          sealed.mid(at, n));
            QVERIFY2(chunk, qPrintable(QString("chunk %1").arg(k)));
            opened += *chunk;
            at += n;
        }
        QCOMPARE(opened, plain);
        QCOMPARE(drained(_openedBy(sealed, 4096, first)).bytes, plain);
    }

    void streamRefusals_data() {
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<qint64>("first");
        QTest::addColumn<QString>("purpose");
        QTest::addColumn<QString>("expected");
        // The last chunk holds 100 bytes and is 116 long when sealed, the first three are 65552
        // each.
        const QByteArray plain = randomBytes(3 * 65536 + 100); // four chunks
        const QByteArray s = _streamOf(plain);
        const QByteArray header = s.left(8);
        const auto chunk = [&](int k) { return s.mid(8 + k * 65552, 65552); };
        // The answer when the stream ends before a header and at least one tag have arrived. From
        // 16 bytes on there is something to decrypt, and a failure names the chunk instead.
        const QString cut = QStringLiteral("file:m1 from %1 was cut off").arg(_alice->id());
        QByteArray flipped = s;
        // Byte 100 of chunk 1, well inside its ciphertext, so chunk 0 opens and the error must
        // name chunk 1.
        flipped[8 + 65552 + 100] = char(flipped[8 + 65552 + 100] ^ 0x40);

        QTest::newRow("nothing") << QByteArray() << qint64(0) << "file:m1" << cut;
        QTest::newRow("part of the header") << s.left(5) << qint64(0) << "file:m1" << cut;
        QTest::newRow("header only") << s.left(8) << qint64(0) << "file:m1" << cut;
        QTest::newRow("header and 10 bytes") << s.left(18) << qint64(0) << "file:m1" << cut;
        // The bytes of chunk 0 are intact, but it was sealed as not the last and now ends the
        // stream, so the flags differ and the tag fails. This is how a cut exactly between two
        // chunks is noticed.
        QTest::newRow("cut after a full chunk") << s.left(8 + 65552) << qint64(0) << "file:m1"
                                                << "chunk 0 could not be decrypted";
        QTest::newRow("cut after two chunks") << s.left(8 + 2 * 65552) << qint64(0) << "file:m1"
                                              << "chunk 1 could not be decrypted";
        QTest::newRow("last chunk short of a byte") << s.chopped(1) << qint64(0) << "file:m1"
                                                    << "chunk 3 could not be decrypted";
        // The extra byte joins the short last chunk, which shifts the place where its tag is
        // looked for.
        QTest::newRow("a byte appended") << s + "x" << qint64(0) << "file:m1"
                                         << "chunk 3 could not be decrypted";
        QTest::newRow("chunks swapped")
            << header + chunk(1) + chunk(0) + s.mid(8 + 2 * 65552) << qint64(0) << "file:m1"
            << "chunk 0 could not be decrypted";
        // Chunk 2 now arrives where chunk 1 is due and is opened with index 1 in the nonce,
        // although it was sealed with 2.
        QTest::newRow("chunk dropped")
            << header + chunk(0) + s.mid(8 + 2 * 65552) << qint64(0) << "file:m1"
            << "chunk 1 could not be decrypted";
        QTest::newRow("chunk changed") << flipped << qint64(0) << "file:m1"
                                       << "chunk 1 could not be decrypted";
        // The header is part of every nonce, so a different one already fails on the first chunk.
        QTest::newRow("other header") << randomBytes(8) + s.mid(8) << qint64(0) << "file:m1"
                                      << "chunk 0 could not be decrypted";
        QTest::newRow("other purpose") << s << qint64(0) << "file:m2"
                                       << "chunk 0 could not be decrypted";
        // Counting starts at 2 for a chunk sealed as 0; the message uses the index that was
        // expected.
        QTest::newRow("opened as resumed") << s << qint64(2) << "file:m1"
                                           << "chunk 2 could not be decrypted";
    }
    void streamRefusals() {
        QFETCH(QByteArray, wire);
        QFETCH(qint64, first);
        QFETCH(QString, purpose);
        QFETCH(QString, expected);
        // The same bytes have to fail in the same way however they are cut into pieces, or the
        // error would depend on the network's timing.
        for (qsizetype piece : {qsizetype(1000), qsizetype(65552), qsizetype(0)}) {
            const Outcome opened = drained(_openedBy(wire, piece, first, purpose));
            QCOMPARE(opened.error, expected);
            QVERIFY(!opened.ended);
        }
    }

    // A transfer that resumes at byte 131,072 seals and opens the rest with first = 2; the
    // chunks keep their indices in the whole file, so the rest does not open as a whole file.
    void streamResume() {
        const QByteArray plain = randomBytes(300000);
        const QByteArray rest = plain.mid(131072);
        // 131072 / 65536 = 2, so the first chunk of the rest gets index 2. A transfer can resume
        // only at a chunk border, because an index stands for a whole chunk.
        const QByteArray sealed = _streamOf(rest, 131072 / kStreamChunk);
        QCOMPARE(qint64(sealed.size()), sealedStreamSize(rest.size()));
        QCOMPARE(drained(_openedBy(sealed, 65552, 2)).bytes, rest);
        QCOMPARE(drained(_openedBy(sealed, 65552, 0)).error,
                 QString("chunk 0 could not be decrypted"));

        const QByteArray whole = _streamOf(plain);
        const Outcome head = drained(_openedBy(whole.left(8 + 2 * 65552), 65552));
        QCOMPARE(head.error, QString("chunk 1 could not be decrypted")); // not the last chunk
    }

    void streamFirstOutOfRange_data() {
        QTest::addColumn<qint64>("first");
        QTest::newRow("negative") << qint64(-1);
        // 2^32 needs a fifth byte; cut down to 32 bits it would turn into index 0 without notice.
        QTest::newRow("past 32 bits") << qint64(0x100000000);
    }
    void streamFirstOutOfRange() {
        QFETCH(qint64, first);
        for (bool seal : {true, false}) {
            auto record = std::make_shared<Record>();
            auto source = std::make_unique<RecordingSource>("abc", 1, record);
            QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                                     seal ? _alice->sealStream(_bob->id(), kBobPublic, "file:m1",
                                                               std::move(source), first)
                                          : _bob->openStream(_alice->id(), kAlicePublic, "file:m1",
                                                             std::move(source), first));
            // The source had already been handed over when the call threw, so nobody else could
            // cancel it any more.
            QVERIFY(record->cancelled);
        }
        // Past the last index a nonce would repeat, so the stream fails instead.
        QVERIFY(drained(_sealedBy(randomBytes(65537), 65536, 0xFFFFFFFF))
                    .error.startsWith("unexpected: "));
    }

    // Sealing reads the source only as its output is taken: nothing for the header, then one
    // chunk ahead of what was given out.
    void sealIsPulled() {
        auto record = std::make_shared<Record>();
        const QByteArray plain = randomBytes(4 * 65536);
        auto stream = _alice->sealStream(_bob->id(), kBobPublic, "file:m1",
                                         std::make_unique<RecordingSource>(plain, 65536, record));
        QCOMPARE(record->reads, 0);
        QCOMPARE(QCoro::waitFor(step(stream.get())).pieces, QList<qsizetype>{8});
        QCOMPARE(record->reads, 0);
        for (int k = 0; k < 3; ++k) {
            QCOMPARE(QCoro::waitFor(step(stream.get())).pieces, QList<qsizetype>{65552});
            // Whether a chunk is the last shows only when the source is asked for more. The first
            // chunk therefore takes two reads and each later one a single read more: 2, 3, 4.
            QCOMPARE(record->reads, k + 2);
        }
        QVERIFY(!record->cancelled);
        // Dropping a stream halfway has to cancel its source, as an explicit cancel() does.
        stream.reset();
        QVERIFY(record->cancelled);
    }

    void openIsPulled() {
        auto record = std::make_shared<Record>();
        const QByteArray plain = randomBytes(4 * 65536);
        auto stream =
            _bob->openStream(_alice->id(), kAlicePublic, "file:m1",
                             std::make_unique<RecordingSource>(_streamOf(plain), 65552, record));
        QCOMPARE(record->reads, 0);
        // The first piece holds the header and most of chunk 0; the second proves it is not last.
        const Outcome first = QCoro::waitFor(step(stream.get()));
        QCOMPARE(first.bytes, plain.left(65536));
        // The first piece has 65552 bytes, 8 of them header, so it is 8 short of a sealed chunk 0.
        // The second completes the chunk and shows that more follows.
        QCOMPARE(record->reads, 2);
        stream->cancel();
        QVERIFY(record->cancelled);
        // After cancel() the stream reports an end and not an error.
        QVERIFY(QCoro::waitFor(step(stream.get())).ended);
    }

    void cancelEndsTheStream() {
        auto record = std::make_shared<Record>();
        auto stream = _alice->sealStream(
            _bob->id(), kBobPublic, "file:m1",
            std::make_unique<RecordingSource>(randomBytes(200000), 65536, record));
        QCOMPARE(QCoro::waitFor(step(stream.get())).pieces, QList<qsizetype>{8});
        stream->cancel();
        QVERIFY(record->cancelled);
        QVERIFY(QCoro::waitFor(step(stream.get())).ended);
        // Only the header was taken before the cancel, and the header needs nothing from the
        // source, so it was never read.
        QCOMPARE(record->reads, 0);
    }

    // A failed stream cancels its source and keeps failing; it never looks like a clean end.
    void failureSticks() {
        auto record = std::make_shared<Record>();
        QByteArray wire = _streamOf(randomBytes(100000));
        // Twelve bytes past the header, inside the ciphertext of chunk 0, so the very first piece
        // fails.
        wire[20] = char(wire[20] ^ 1);
        auto stream = _bob->openStream(_alice->id(), kAlicePublic, "file:m1",
                                       std::make_unique<RecordingSource>(wire, 65552, record));
        QCOMPARE(QCoro::waitFor(step(stream.get())).error,
                 QString("chunk 0 could not be decrypted"));
        QVERIFY(record->cancelled);
        // Asking again repeats the same error. An empty answer here would let a reader take the
        // damaged stream for a complete one.
        QCOMPARE(QCoro::waitFor(step(stream.get())).error,
                 QString("chunk 0 could not be decrypted"));
    }

    // Sources that answer from the event loop, and a stream dropped while its source is still
    // answering: the source is cancelled and may finish its answer into nothing.
    void sourceAnsweringLater() {
        auto record = std::make_shared<Record>();
        const QByteArray plain = randomBytes(150000);
        auto sealed =
            _alice->sealStream(_bob->id(), kBobPublic, "file:m1",
                               std::make_unique<RecordingSource>(plain, 10000, record, true));
        const Outcome wire = drained(std::move(sealed));
        QVERIFY(wire.ended);
        QCOMPARE(drained(_openedBy(wire.bytes, 9999)).bytes, plain);

        auto later = std::make_shared<Record>();
        auto stream =
            _bob->openStream(_alice->id(), kAlicePublic, "file:m1",
                             std::make_unique<RecordingSource>(wire.bytes, 5000, later, true));
        {
            auto pending = stream->next();
            // Shows that next() is really waiting for its source; if it had finished at once,
            // dropping the stream would prove nothing.
            QVERIFY(!pending.isReady());
            stream.reset();
        }
        QVERIFY(later->cancelled);
        // The source's timer fires only when the event loop runs, so this spins the loop until the
        // late answer has come in, with the stream long gone.
        QTRY_VERIFY(later->answeredAfterCancel);

        // Cancelled while its source is still answering, a stream gives out nothing more.
        auto cancelled = std::make_shared<Record>();
        auto sealing =
            _alice->sealStream(_bob->id(), kBobPublic, "file:m1",
                               std::make_unique<RecordingSource>(plain, 10000, cancelled, true));
        QCOMPARE(QCoro::waitFor(step(sealing.get())).pieces, QList<qsizetype>{8});
        auto pending = sealing->next();
        QVERIFY(!pending.isReady());
        sealing->cancel();
        const Outcome after = QCoro::waitFor(settle(std::move(pending)));
        // The pending call is settled as an end: the bytes its source still delivered are thrown
        // away and the waiting caller is released.
        QVERIFY(after.ended);
        QVERIFY(cancelled->answeredAfterCancel);
    }

    void overlappingPullsRefused() {
        auto record = std::make_shared<Record>();
        auto stream =
            _alice->sealStream(_bob->id(), kBobPublic, "file:m1",
                               std::make_unique<RecordingSource>(randomBytes(10), 5, record, true));
        QCOMPARE(QCoro::waitFor(step(stream.get())).pieces, QList<qsizetype>{8});
        auto pending = stream->next();
        QVERIFY(!pending.isReady());
        // A second next() while the first is waiting is a mistake of the caller, not a security
        // failure, hence the other kind of exception.
        QVERIFY(QCoro::waitFor(step(stream.get())).error.startsWith("unexpected: "));
        const Outcome rest = QCoro::waitFor(settle(std::move(pending)));
        // The refused call leaves the first one undisturbed: 10 bytes arriving as two pieces of 5
        // become one chunk of 10 + 16 = 26.
        QCOMPARE(rest.pieces, QList<qsizetype>{26});
    }

    void streamSizeFormula_data() {
        QTest::addColumn<qint64>("plain");
        QTest::addColumn<qint64>("sealed");
        QTest::newRow("0") << qint64(0) << qint64(24);
        QTest::newRow("1") << qint64(1) << qint64(25);
        QTest::newRow("65,536") << qint64(65536) << qint64(65560);
        QTest::newRow("65,537") << qint64(65537) << qint64(65577);
        // 10 GiB are 163840 chunks of 64 KiB, each adding 16 bytes.
        QTest::newRow("10 GiB") << qint64(10) * 1024 * 1024 * 1024
                                << qint64(10) * 1024 * 1024 * 1024 + 8 + 16 * 163840;
        // 2^48 bytes are 2^32 chunks, as many as a four-byte index can number, and their tags add
        // 2^32 * 16 = 2^36 bytes. One byte more gives -1.
        QTest::newRow("largest") << (qint64(1) << 48) << (qint64(1) << 48) + 8 + (qint64(1) << 36);
        QTest::newRow("too large") << (qint64(1) << 48) + 1 << qint64(-1);
        QTest::newRow("negative") << qint64(-1) << qint64(-1);
    }
    void streamSizeFormula() {
        QFETCH(qint64, plain);
        QFETCH(qint64, sealed);
        QCOMPARE(sealedStreamSize(plain), sealed);
    }

    void securityCodes() {
        const QString code = securityCode(kAlicePublic, kBobPublic);
        // Two people compare this code on their own devices, each passing their own key first, so
        // the order must not matter.
        QCOMPARE(code, securityCode(kBobPublic, kAlicePublic));
        QVERIFY(QRegularExpression("^\\d{5}( \\d{5}){11}$").match(code).hasMatch());
        QVERIFY(code != securityCode(kAlicePublic, _carol->publicKey()));

        // The encoded texts are sorted, not the raw keys. The two orders can differ, because '-'
        // and '_' do not sort where their values would put them.
        QString a = rawEncode(kAlicePublic), b = rawEncode(kBobPublic);
        if (b < a)
            std::swap(a, b);
        const QByteArray hash = rawDigest(EVP_sha512(), kLabel + " code " + (a + " " + b).toUtf8());
        QStringList groups;
        for (int g = 0; g < 12; ++g) {
            // Five bytes are at most 40 bits and fit a quint64. The twelve groups use 60 of the 64
            // hash bytes.
            const quint64 value = hash.mid(g * 5, 5).toHex().toULongLong(nullptr, 16);
            // Five decimal digits with leading zeros kept: a remainder of 42 becomes "00042".
            groups << QString::number(value % 100000).rightJustified(5, '0');
        }
        QCOMPARE(code, groups.join(' '));
    }

    void decodeKeys_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("key"); // empty: none
        // The leading bytes are chosen so that the encoding has both special characters: fb ef 00
        // becomes "--8A" and ff fe 3e becomes "__4-". Without both, the rows on alphabets would
        // test nothing.
        const QByteArray key =
            QByteArray::fromHex("fbef00fffe3e0102030405060708090a0b0c0d0e0f101112131415161718191a");
        const QString url = rawEncode(key);
        QString standard = url;
        standard.replace('-', '+').replace('_', '/');
        QVERIFY(url.contains('-') && url.contains('_'));
        // Only one of the two characters is replaced, so '+' and '_' appear together, which
        // belongs to neither alphabet.
        QString mixed = url;
        mixed.replace('-', '+');
        QString trailingBits = url;
        // The 43rd character carries four bits of the key and two that must be zero. Here it is
        // 'o', value 40; 'p', value 41, sets one of the spare bits, so a lax decoder would read
        // the same key from two texts.
        trailingBits[42] = QChar(trailingBits[42].unicode() + 1);
        QTest::newRow("43 characters") << url << key;
        QTest::newRow("padded") << url + "=" << key;
        QTest::newRow("standard alphabet") << standard << key;
        QTest::newRow("standard padded") << standard + "=" << key;
        QTest::newRow("mixed alphabets") << mixed << QByteArray();
        QTest::newRow("two pads") << url + "==" << QByteArray();
        QTest::newRow("31 bytes") << rawEncode(key.left(31)) << QByteArray();
        QTest::newRow("33 bytes") << rawEncode(key + "x") << QByteArray();
        QTest::newRow("stray bits") << trailingBits << QByteArray();
        // The blank takes the place of a character, so the length stays at 43 and cannot be the
        // reason for the refusal.
        QTest::newRow("blank inside") << url.left(20) + " " + url.mid(21) << QByteArray();
        QTest::newRow("not base64") << QString(43, '!') << QByteArray();
        QTest::newRow("empty") << QString("") << QByteArray();
        QTest::newRow("none") << QString() << QByteArray();
    }
    void decodeKeys() {
        QFETCH(QString, text);
        QFETCH(QByteArray, key);
        const std::optional<QByteArray> decoded = decodeKey(text);
        QCOMPARE(decoded.value_or(QByteArray()), key);
        // keyForId() gives the key only if it hashes to the id, so it agrees with decodeKey() for
        // the right id and gives nothing for Alice's.
        QCOMPARE(keyForId(idForKey(key), text).value_or(QByteArray()), key);
        QVERIFY(!keyForId(_alice->id(), text));
    }

    void base64Text_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("valid");
        // Empty text is valid and stands for no bytes, unlike in decodeKey(), where a key must
        // come out.
        QTest::newRow("empty") << "" << QByteArray() << true;
        QTest::newRow("padded") << "-_8=" << QByteArray("\xfb\xff") << true;
        QTest::newRow("unpadded") << "-_8" << QByteArray("\xfb\xff") << true;
        QTest::newRow("standard") << "+/8=" << QByteArray("\xfb\xff") << true;
        // Built by count because a literal "\0" would be read as a C string and give an empty
        // array.
        QTest::newRow("one byte") << "AA==" << QByteArray(1, '\0') << true;
        QTest::newRow("wrong padding") << "AA=" << QByteArray() << false;
        // Four of the five characters make three bytes; the one left over has only six bits, too
        // few for a byte.
        QTest::newRow("lone character") << "AAAAA" << QByteArray() << false;
        // 'B' is value 1, which sets a bit among the four that one byte leaves unused; "AA==" is
        // the only spelling of a zero byte with padding.
        QTest::newRow("stray bits") << "AB==" << QByteArray() << false;
        QTest::newRow("pad inside") << "AA=A" << QByteArray() << false;
        QTest::newRow("line break") << "AAAA\nAAAA" << QByteArray() << false;
    }
    void base64Text() {
        QFETCH(QString, text);
        QFETCH(QByteArray, bytes);
        QFETCH(bool, valid);
        const auto decoded = decodeBase64Text(text);
        QCOMPARE(bool(decoded), valid);
        if (valid) {
            QCOMPARE(*decoded, bytes);
            // Ties the encoder to the decoder: whatever spelling the row used, encoding its bytes
            // gives text that decodes to the same bytes.
            QCOMPARE(decodeBase64Text(encodeSealedText(bytes)), decoded);
        }
    }

    void exceptionText() {
        const SecurityException e(QStringLiteral("bad file header ü"));
        QCOMPARE(e.toString(), QString("SecurityException: bad file header ü"));
        // what() gives UTF-8, so the "ü" has to survive as two bytes and not be lost to a narrower
        // encoding.
        QCOMPARE(QByteArray(e.what()), QString("bad file header ü").toUtf8());
    }
};

QTEST_GUILESS_MAIN(TestSecure)
#include "test_secure.moc"
