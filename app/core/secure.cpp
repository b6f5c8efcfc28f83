/*
 * Turns an X25519 key pair into one AES-256-GCM key per peer and uses that key to seal and open
 * single payloads, JSON values and long streams. The pair key comes from the key agreement through
 * HKDF, is cached by peer id, and is reached through a check that the given public key hashes to
 * that id. A sealed stream is an 8-byte nonce prefix followed by chunks that end in a tag, with
 * the chunk index in the nonce and a last-chunk flag in the authenticated data. That layout has
 * two implementations which must stay in step: coroutines that pull from a ByteSource through a
 * shared StreamState, and sealer and opener objects that a caller drives chunk by chunk and can
 * fork. Sender and recipient ids go into the authenticated data in that order, so sealing and
 * opening name them from opposite ends.
 */
#include "secure.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringDecoder>
#include <QStringList>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstring>
#include <deque>
#include <stdexcept>

namespace {

// This is the default nonce length of GCM in OpenSSL, so Gcm sets no length of its own. In a
// stream the first 8 bytes are random and the last 4 are the chunk index.
constexpr qsizetype kNonceBytes = 12;
constexpr qsizetype kTagBytes = 16;
constexpr qsizetype kHeaderBytes = 8;
// The size at which an opener cuts the stream: a chunk of 65536 plaintext bytes takes 65552 bytes
// sealed.
constexpr qsizetype kSealedChunk = kStreamChunk + kTagBytes;
// Chunk indices travel as 4 bytes of the nonce; a larger one would repeat a nonce.
constexpr quint64 kMaxChunkIndex = 0xFFFFFFFFull;
// OpenSSL takes int lengths; longer payloads are fed in slices of this size.
constexpr qsizetype kMaxUpdate = 1 << 30;

// Goes into ids, security codes, associated data and the HKDF salt, so two devices with different
// labels agree on none of these and cannot open each other's payloads.
QByteArray label() {
    return QByteArray(kProtocolLabel);
}

QByteArray digest(const EVP_MD *md, const QByteArray &bytes) {
    QByteArray out(EVP_MD_get_size(md), Qt::Uninitialized);
    unsigned int length = 0;
    if (EVP_Digest(bytes.constData(), size_t(bytes.size()),
                   reinterpret_cast<unsigned char *>(out.data()), &length, md, nullptr) != 1)
        throw std::runtime_error("digest failed");
    return out;
}

// Throws instead of returning, because a nonce or seed made from unfilled memory could repeat or
// be guessed.
void randomBytes(unsigned char *out, int n) {
    if (RAND_bytes(out, n) != 1)
        throw std::runtime_error("the secure random source failed");
}

// The static is set up by the first call, safely across threads, and kept until the process ends.
// A failed fetch is remembered as null, so later calls throw as well.
const EVP_CIPHER *aesGcm() {
    // Fetched once: an implicit fetch on every initialisation would cost more than sealing a
    // small payload.
    static EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (!cipher)
        throw std::runtime_error("AES-256-GCM is not available");
    return cipher;
}

const uchar *bytesOf(const char *p) {
    return reinterpret_cast<const uchar *>(p);
}
uchar *bytesOf(char *p) {
    return reinterpret_cast<uchar *>(p);
}

// One AES-256-GCM context with its key schedule set up once; each payload or chunk only
// sets a new nonce, which is what keeps streams close to the speed of the bare cipher.
class Gcm {
public:
    // The key is expanded into the context here, so the caller's copy need not outlive the
    // constructor. The nonce is left out until _start().
    Gcm(const DeviceKeys::PairKey &key, bool encrypt)
        : _ctx(EVP_CIPHER_CTX_new()), _encrypt(encrypt) {
        if (!_ctx ||
            EVP_CipherInit_ex(_ctx, aesGcm(), nullptr, key.data(), nullptr, encrypt) != 1) {
            // A constructor that throws gets no destructor call, so the context is freed here;
            // freeing null is allowed.
            EVP_CIPHER_CTX_free(_ctx);
            throw std::runtime_error("could not set up AES-256-GCM");
        }
    }
    ~Gcm() { EVP_CIPHER_CTX_free(_ctx); } // frees and cleanses the key schedule
    // A copy would free the same context twice.
    Gcm(const Gcm &) = delete;
    Gcm &operator=(const Gcm &) = delete;

    // Writes n bytes of ciphertext and then the 16-byte tag to out.
    void seal(const uchar *nonce, const QByteArray &aad, const char *aadTail, qsizetype tailBytes,
              const char *in, qsizetype n, char *out) {
        // The order is fixed by GCM: nonce, associated data, plaintext, final, and the tag can be
        // read after that. out needs room for n + 16 bytes.
        if (!_start(nonce, aad, aadTail, tailBytes) || !_update(in, n, out) || !_final(out + n) ||
            EVP_CIPHER_CTX_ctrl(_ctx, EVP_CTRL_GCM_GET_TAG, int(kTagBytes), out + n) != 1)
            throw std::runtime_error("AES-256-GCM encryption failed");
    }

    // Decrypts n bytes of ciphertext followed by their tag; false when they do not authenticate
    // (out then holds nothing usable).
    bool open(const uchar *nonce, const QByteArray &aad, const char *aadTail, qsizetype tailBytes,
              const char *in, qsizetype n, char *out) {
        if (!_start(nonce, aad, aadTail, tailBytes) || !_update(in, n, out))
            return false;
        // The expected tag must be in place before _final(), which is where it is compared. The
        // cast is there because the control call takes a non-const pointer; it copies the tag from
        // it.
        if (EVP_CIPHER_CTX_ctrl(_ctx, EVP_CTRL_GCM_SET_TAG, int(kTagBytes),
                                const_cast<char *>(in + n)) != 1)
            return false;
        return _final(out + n);
    }

private:
    // Leaving cipher and key null keeps the existing key schedule and changes the nonce alone. A
    // null output pointer makes OpenSSL treat the bytes as associated data; aad and tail count as
    // one run of bytes, which lets a stream add its flag without rebuilding aad for each chunk.
    bool _start(const uchar *nonce, const QByteArray &aad, const char *tail, qsizetype tailBytes) {
        int length = 0;
        if (EVP_CipherInit_ex(_ctx, nullptr, nullptr, nullptr, nonce, _encrypt) != 1)
            return false;
        if (EVP_CipherUpdate(_ctx, nullptr, &length, bytesOf(aad.constData()), int(aad.size())) !=
            1)
            return false;
        // Single payloads pass no tail, so they carry no flag byte and do not authenticate as a
        // stream chunk.
        return tailBytes == 0 ||
               EVP_CipherUpdate(_ctx, nullptr, &length, bytesOf(tail), int(tailBytes)) == 1;
    }
    bool _update(const char *in, qsizetype n, char *out) {
        // For n of 0 the loop does not run and the result is the tag alone. An input of 2.5 GiB
        // goes in as slices of 1, 1 and 0.5 GiB. The reported length can be ignored, as GCM puts
        // out as many bytes as it takes in.
        for (qsizetype done = 0; done < n;) {
            const int step = int(std::min(n - done, kMaxUpdate));
            int length = 0;
            if (EVP_CipherUpdate(_ctx, bytesOf(out + done), &length, bytesOf(in + done), step) != 1)
                return false;
            done += step;
        }
        return true;
    }
    // When decrypting, this fails if the tag does not match, so its result decides whether the
    // output may be used.
    bool _final(char *out) {
        // GCM writes nothing at the end; out only has to be a valid address.
        int length = 0;
        return EVP_CipherFinal_ex(_ctx, bytesOf(out), &length) == 1;
    }

    EVP_CIPHER_CTX *_ctx;
    bool _encrypt;
};

// Writes the index big-endian into the last 4 bytes and leaves the 8-byte prefix alone: index 258
// gives 0, 0, 1, 2.
void putIndex(uchar *nonce, quint64 index) {
    nonce[8] = uchar(index >> 24);
    nonce[9] = uchar(index >> 16);
    nonce[10] = uchar(index >> 8);
    nonce[11] = uchar(index);
}

// The byte queue of a stream: received pieces, a read position in the first one and the count
// of bytes held. A piece that is exactly what is taken is handed on without copying.
class Buffer {
public:
    qsizetype count() const { return _count; }

    // Empty pieces are dropped, so a queued piece has at least one unread byte left.
    void append(QByteArray piece) {
        if (piece.isEmpty())
            return;
        _count += piece.size();
        _pieces.push_back(std::move(piece));
    }

    // Callers never take more than count().
    QByteArray take(qsizetype n) {
        // Must come before front() is touched, since the queue may be empty here.
        if (n == 0)
            return QByteArray();
        if (_position == 0 && _pieces.front().size() == n) {
            QByteArray piece = std::move(_pieces.front());
            _pieces.pop_front();
            _count -= n;
            return piece;
        }
        QByteArray out(n, Qt::Uninitialized);
        char *to = out.data();
        qsizetype left = n;
        // Copies across piece borders. With pieces of 5 and 10 bytes, take(8) copies 5 and drops
        // the first piece, then copies 3 and leaves _position at 3 with 7 bytes held.
        while (left > 0) {
            const QByteArray &front = _pieces.front();
            const qsizetype step = std::min(left, front.size() - _position);
            memcpy(to, front.constData() + _position, size_t(step));
            to += step;
            left -= step;
            _position += step;
            if (_position == front.size()) {
                _pieces.pop_front();
                _position = 0;
            }
        }
        _count -= n;
        return out;
    }

    void clear() {
        _pieces.clear();
        _position = 0;
        _count = 0;
    }

private:
    std::deque<QByteArray> _pieces;
    // Bytes already taken from the front piece; it goes back to 0 whenever that piece is dropped.
    qsizetype _position = 0;
    qsizetype _count = 0;
};

// What a stream keeps between pulls. It is shared with a pull in progress, so a stream that is
// dropped while its source is still answering leaves nothing dangling behind.
struct StreamState {
    StreamState(std::unique_ptr<ByteSource> source, const DeviceKeys::PairKey &key, bool encrypt,
                QByteArray aad, QString purpose, QString peerId, quint64 first)
        : source(std::move(source)), gcm(key, encrypt), aad(std::move(aad)),
          purpose(std::move(purpose)), peerId(std::move(peerId)), index(first) {}
    ~StreamState() { OPENSSL_cleanse(nonce, sizeof nonce); }

    // Safe to repeat, as the second call returns at once. The flag is set before the source is
    // told, so a pull that resumes during source->cancel() already sees it and stops.
    void cancel() {
        if (cancelled)
            return;
        cancelled = true;
        queue.clear();
        held.reset();
        source->cancel();
    }

    // Keeps the error for over() to throw again, then drops the buffered data and stops the
    // source.
    void fail(std::exception_ptr error) {
        failure = error;
        cancel();
    }

    // Refuses overlapping pulls and answers for a stream that is already over.
    bool over() const {
        // Checked first because fail() also sets cancelled; otherwise a failed stream would look
        // like one that had ended normally.
        if (failure)
            std::rethrow_exception(failure);
        // The pull functions call this outside their try block, so an overlapping call gets the
        // exception while the pending pull and the stream carry on.
        if (busy)
            throw std::logic_error("a stream was asked for its next piece while one was pending");
        return finished || cancelled;
    }

    std::unique_ptr<ByteSource> source;
    Gcm gcm;
    QByteArray aad;
    QString purpose;
    QString peerId;
    // The number of the next chunk. It advances after a chunk has been sealed or opened, so an
    // error message names the chunk that failed.
    quint64 index;
    // Sealing fills this with random bytes and sends the first 8 as the header; opening copies
    // those 8 from the header. The last 4 are rewritten for each chunk.
    uchar nonce[kNonceBytes] = {};
    Buffer queue;
    std::optional<QByteArray> held; // sealing: the chunk not yet known to be last
    // Sealing: the header has been handed out. Opening: it has been read from the queue.
    bool headerDone = false;
    // The source has nothing more to give, though buffered bytes may still be waiting. finished is
    // set later, once the flagged last chunk has been produced.
    bool sourceEnded = false;
    bool finished = false;
    bool cancelled = false;
    bool busy = false;
    std::exception_ptr failure;
};

// Clears the flag however the coroutine ends, be it a return, an exception or destruction while
// suspended. The reference holds because the coroutine's own shared_ptr outlives this local.
struct BusyGuard {
    explicit BusyGuard(StreamState &state) : state(state) { state.busy = true; }
    ~BusyGuard() { state.busy = false; }
    StreamState &state;
};

// The last flag is authenticated but not written to the output, so the opener has to work out the
// same value by itself. That is what exposes a stream cut short at a chunk border.
QByteArray sealChunk(StreamState &s, const QByteArray &plain, bool last) {
    // The index has to be checked before putIndex(), which keeps the low 32 bits and would turn
    // 2^32 into 0 again.
    if (s.index > kMaxChunkIndex)
        throw std::length_error("a sealed stream cannot have more than 2^32 chunks");
    putIndex(s.nonce, s.index);
    QByteArray out(plain.size() + kTagBytes, Qt::Uninitialized);
    const char flag = last ? 1 : 0;
    s.gcm.seal(s.nonce, s.aad, &flag, 1, plain.constData(), plain.size(), out.data());
    ++s.index;
    return out;
}

QByteArray openChunk(StreamState &s, const QByteArray &sealed, bool last) {
    // The exception is built when it is called for, with the index as it stands then.
    const auto refuse = [&s] {
        return SecurityException(QStringLiteral("chunk %1 could not be decrypted").arg(s.index));
    };
    if (s.index > kMaxChunkIndex)
        throw refuse();
    putIndex(s.nonce, s.index);
    // Callers pass at least kTagBytes, so n is not negative; it is 0 for the closing chunk of an
    // empty stream.
    const qsizetype n = sealed.size() - kTagBytes;
    QByteArray out(n, Qt::Uninitialized);
    const char flag = last ? 1 : 0;
    if (!s.gcm.open(s.nonce, s.aad, &flag, 1, sealed.constData(), n, out.data()))
        throw refuse();
    ++s.index;
    return out;
}

// Returns the header first and then one sealed chunk per pull. With chunks of 65536, a source of
// 150000 bytes gives chunks of 65536, 65536 and 18928 plaintext bytes, the third one flagged. The
// state is taken by value so that it lives as long as the coroutine does.
QCoro::Task<std::optional<QByteArray>> pullSealed(std::shared_ptr<StreamState> s) {
    if (s->over())
        co_return std::nullopt;
    BusyGuard guard(*s);
    try {
        if (!s->headerDone) {
            // The header needs nothing from the source, so nothing is read for it.
            s->headerDone = true;
            co_return QByteArray(reinterpret_cast<const char *>(s->nonce), kHeaderBytes);
        }
        for (;;) {
            // A chunk is sealed only once it is known whether more follows it.
            if (s->queue.count() >= kStreamChunk || (s->sourceEnded && s->queue.count() > 0)) {
                QByteArray next = s->queue.take(std::min(s->queue.count(), kStreamChunk));
                std::optional<QByteArray> out;
                // On the first round nothing is held yet, so the loop goes on to fetch more.
                // Afterwards a new chunk in the queue proves that the held one is not the last.
                if (s->held)
                    out = sealChunk(*s, *s->held, false);
                s->held = std::move(next);
                if (out)
                    co_return out;
                continue;
            }
            // The queue is empty by now, so the held chunk is the last. If the source gave no
            // bytes at all, an empty chunk is sealed, so an empty stream still ends in an
            // authenticated 16-byte tag.
            if (s->sourceEnded) {
                QByteArray out = sealChunk(*s, s->held.value_or(QByteArray()), true);
                s->held.reset();
                s->finished = true;
                co_return out;
            }
            std::optional<QByteArray> piece = co_await s->source->next();
            // The stream may have been cancelled during the wait; its queue has been cleared and
            // must not be filled again.
            if (s->cancelled)
                co_return std::nullopt;
            if (piece)
                s->queue.append(std::move(*piece));
            else
                s->sourceEnded = true;
        }
    } catch (...) {
        // Without this a later pull would go on from a half-changed state; with it, the same error
        // is thrown again.
        s->fail(std::current_exception());
        throw;
    }
}

// Collects source pieces of whatever size until a decision is possible, then returns one opened
// chunk per pull. The header may arrive split over several pieces and is itself not returned.
QCoro::Task<std::optional<QByteArray>> pullOpened(std::shared_ptr<StreamState> s) {
    if (s->over())
        co_return std::nullopt;
    BusyGuard guard(*s);
    try {
        for (;;) {
            if (!s->headerDone && s->queue.count() >= kHeaderBytes) {
                const QByteArray header = s->queue.take(kHeaderBytes);
                memcpy(s->nonce, header.constData(), kHeaderBytes);
                s->headerDone = true;
            }
            // Only more than one sealed chunk proves that the chunk at the front is not last.
            if (s->headerDone && s->queue.count() > kSealedChunk)
                co_return openChunk(*s, s->queue.take(kSealedChunk), false);
            // At most one sealed chunk is left here, and it must open with the last flag. A stream
            // cut exactly between two chunks fails in openChunk(), because its final chunk was
            // sealed with flag 0. A missing header or a rest shorter than a tag is reported as cut
            // off.
            if (s->sourceEnded) {
                if (!s->headerDone || s->queue.count() < kTagBytes)
                    throw SecurityException(s->purpose + QStringLiteral(" from ") + s->peerId +
                                            QStringLiteral(" was cut off"));
                QByteArray out = openChunk(*s, s->queue.take(s->queue.count()), true);
                s->finished = true;
                co_return out;
            }
            std::optional<QByteArray> piece = co_await s->source->next();
            if (s->cancelled)
                co_return std::nullopt;
            if (piece)
                s->queue.append(std::move(*piece));
            else
                s->sourceEnded = true;
        }
    } catch (...) {
        s->fail(std::current_exception());
        throw;
    }
}

// Joins the shared state to one of the two pull functions, so sealing and opening differ in
// nothing else here.
class PulledStream : public ByteSource {
public:
    using Pull = QCoro::Task<std::optional<QByteArray>> (*)(std::shared_ptr<StreamState>);
    PulledStream(std::shared_ptr<StreamState> state, Pull pull)
        : _state(std::move(state)), _pull(pull) {}
    // Cancels rather than destroys: a pull still waiting holds its own reference to the state and
    // finds the cancelled flag when it resumes.
    ~PulledStream() override { _state->cancel(); }
    QCoro::Task<std::optional<QByteArray>> next() override { return _pull(_state); }
    void cancel() override { _state->cancel(); }

private:
    std::shared_ptr<StreamState> _state;
    Pull _pull;
};

// Plain ASCII ranges, since a general letter-or-digit test would let in characters of other
// scripts. The four remaining symbols of the two alphabets are left to the caller.
bool isBase64Char(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9');
}

} // namespace

// The UTF-8 bytes are kept as a member so that the pointer from what() stays valid as long as the
// exception. this->message is the member, as the parameter of that name has been moved from.
SecurityException::SecurityException(QString message)
    : message(std::move(message)), _what(this->message.toUtf8()) {}

QString SecurityException::toString() const {
    return QStringLiteral("SecurityException: ") + message;
}

const char *SecurityException::what() const noexcept {
    return _what.constData();
}

// The first 32 hex digits, which are the first 16 bytes of the SHA-256 hash. The key's length is
// not checked here.
QString idForKey(const QByteArray &key) {
    const QByteArray hash = digest(EVP_sha256(), label() + " id " + key);
    return QString::fromLatin1(hash.toHex().left(32));
}

QString encodeKey(const QByteArray &key) {
    return QString::fromLatin1(
        key.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Keeps the padding, unlike encodeKey(); decodeBase64Text() takes both forms.
QString encodeSealedText(const QByteArray &bytes) {
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding));
}

// Accepts the standard or the URL-safe alphabet, with full padding or none. Both QQ and QQ== give
// the single byte 0x41, and an empty text gives empty bytes rather than nullopt.
std::optional<QByteArray> decodeBase64Text(const QString &text) {
    qsizetype end = text.size();
    while (end > 0 && text[end - 1] == u'=')
        --end;
    const qsizetype padding = text.size() - end;
    // Padding is at most 2 characters and must fill the text to a multiple of 4, so QQ= is
    // refused. A remainder of 1 character holds 6 bits, too few for a byte.
    if (padding > 2 || (padding > 0 && text.size() % 4 != 0) || end % 4 == 1)
        return std::nullopt;
    QByteArray body(end, Qt::Uninitialized);
    bool urlSafe = false;
    bool standard = false;
    for (qsizetype i = 0; i < end; ++i) {
        const QChar c = text[i];
        if (isBase64Char(c)) {
            body[i] = char(c.unicode());
        } else if (c == u'-' || c == u'_') {
            urlSafe = true;
            body[i] = char(c.unicode());
        } else if (c == u'+' || c == u'/') {
            standard = true;
            // Standard symbols are mapped to their URL-safe twins, so one decoder and one
            // comparison below serve both alphabets.
            body[i] = c == u'+' ? '-' : '_';
        } else {
            return std::nullopt;
        }
    }
    if (urlSafe && standard)
        return std::nullopt;
    // The decoder ignores leftover bits: QR also decodes to 0x41, but that byte encodes back to
    // QQ, so the comparison below refuses QR.
    QByteArray bytes = QByteArray::fromBase64(body, QByteArray::Base64UrlEncoding);
    // Only the one canonical text of the bytes is accepted, so stray trailing bits cannot give
    // two spellings of the same key or payload.
    if (bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) != body)
        return std::nullopt;
    return bytes;
}

std::optional<QByteArray> decodeKey(const QString &text) {
    // A 32-byte key takes 43 characters, or 44 with its padding. The size check below is still
    // needed, because 44 characters without padding decode to 33 bytes.
    if (text.size() != 43 && text.size() != 44)
        return std::nullopt;
    std::optional<QByteArray> key = decodeBase64Text(text);
    if (!key || key->size() != 32)
        return std::nullopt;
    return key;
}

std::optional<QByteArray> keyForId(const QString &id, const QString &text) {
    std::optional<QByteArray> key = decodeKey(text);
    if (!key || idForKey(*key) != id)
        return std::nullopt;
    return key;
}

QString securityCode(const QByteArray &ownKey, const QByteArray &otherKey) {
    QString a = encodeKey(ownKey);
    QString b = encodeKey(otherKey);
    // The two keys are put in order so that both devices compute the same code, whichever of them
    // calls its key the own one.
    if (b < a)
        std::swap(a, b);
    const QByteArray hash =
        digest(EVP_sha512(), label() + " code " + a.toUtf8() + " " + b.toUtf8());
    QStringList groups;
    // Uses 60 of the 64 hash bytes, 5 for each group. A 40-bit value is cut to its last five
    // decimal digits and padded with zeros, so 1200042 becomes 00042. The whole text has 71
    // characters, spaces included.
    for (int g = 0; g < 12; ++g) {
        quint64 value = 0;
        // The cast to uchar matters: a negative char would be sign-extended and overwrite the
        // higher bits of value.
        for (int i = 0; i < 5; ++i)
            value = (value << 8) | uchar(hash[g * 5 + i]);
        groups.append(QStringLiteral("%1").arg(value % 100000, 5, 10, QLatin1Char('0')));
    }
    return groups.join(u' ');
}

// Returns -1 for a negative length or one that needs more than 2^32 chunks. With chunks of 65536,
// 150000 bytes need 3 chunks and give 150000 + 8 + 48 = 150056.
qint64 sealedStreamSize(qint64 plainBytes) {
    if (plainBytes < 0 || plainBytes > qint64(kMaxChunkIndex + 1) * kStreamChunk)
        return -1;
    // Rounds up, with a minimum of 1 because an empty stream still has its flagged chunk: 0 bytes
    // give 8 + 16 = 24.
    const qint64 chunks = std::max<qint64>(1, (plainBytes + kStreamChunk - 1) / kStreamChunk);
    return plainBytes + kHeaderBytes + kTagBytes * chunks;
}

DeviceKeys::~DeviceKeys() {
    EVP_PKEY_free(_privateKey); // OpenSSL cleanses the private key as it frees it
    for (auto &[peer, entry] : _pairKeys)
        OPENSSL_cleanse(entry.key.data(), entry.key.size());
}

QByteArray DeviceKeys::newSeed() {
    QByteArray seed(32, Qt::Uninitialized);
    randomBytes(bytesOf(seed.data()), 32);
    return seed;
}

// The same seed yields the same key pair and id, so a kept seed restores the identity. If a later
// step throws, the shared_ptr releases the private key through the destructor.
std::shared_ptr<DeviceKeys> DeviceKeys::fromSeed(const QByteArray &seed) {
    if (seed.size() != 32)
        throw std::invalid_argument("a key seed has 32 bytes");
    std::shared_ptr<DeviceKeys> keys(new DeviceKeys());
    keys->_privateKey =
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytesOf(seed.constData()), 32);
    QByteArray publicKey(32, Qt::Uninitialized);
    size_t length = 32;
    if (!keys->_privateKey ||
        EVP_PKEY_get_raw_public_key(keys->_privateKey, bytesOf(publicKey.data()), &length) != 1 ||
        length != 32)
        throw std::runtime_error("could not make the X25519 key pair");
    keys->_publicKey = publicKey;
    keys->_id = idForKey(publicKey);
    keys->_encodedPublicKey = encodeKey(publicKey);
    return keys;
}

// Both directions between two devices share one key, so the order of the ids is what tells them
// apart: a payload returned to its sender does not authenticate. The purpose likewise stops one
// kind of payload from being opened as another.
QByteArray DeviceKeys::_associatedData(const QString &purpose, const QString &sender,
                                       const QString &recipient) const {
    return label() + '|' + purpose.toUtf8() + '|' + sender.toUtf8() + '|' + recipient.toUtf8();
}

const DeviceKeys::PairKey &DeviceKeys::_pairKey(const QString &peerId, const QByteArray &peerKey) {
    // Runs before the cache lookup on every call, because the cache is searched by id alone.
    if (idForKey(peerKey) != peerId)
        throw SecurityException(QStringLiteral("key does not belong to ") + peerId);
    auto found = _pairKeys.find(peerId);
    if (found == _pairKeys.end()) {
        PairEntry entry;
        uchar secret[32];
        size_t length = sizeof secret;
        // A key of the wrong length becomes a null peer and goes down the same path as a failed
        // derivation.
        EVP_PKEY *peer = peerKey.size() == 32
                             ? EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                                           bytesOf(peerKey.constData()), 32)
                             : nullptr;
        EVP_PKEY_CTX *ctx =
            peer ? EVP_PKEY_CTX_new_from_pkey(nullptr, _privateKey, nullptr) : nullptr;
        // OpenSSL itself refuses a shared secret of zeros (a low-order peer point); the explicit
        // check keeps that guarantee whatever the library version does.
        static const uchar zeros[32] = {};
        // Evaluation stops at the first step that fails, so secret is compared after it has been
        // fully written. The comparison takes the same time whatever the bytes are.
        const bool derived = ctx && EVP_PKEY_derive_init(ctx) == 1 &&
                             EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
                             EVP_PKEY_derive(ctx, secret, &length) == 1 && length == 32 &&
                             CRYPTO_memcmp(secret, zeros, 32) != 0;
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(peer);
        if (!derived) {
            // Cached with the entry, since the same key would fail again; later calls throw this
            // message without repeating the agreement.
            entry.failure = QStringLiteral("unusable key from ") + peerId;
        } else {
            QString low = _id;
            QString high = peerId;
            // Both sides sort the ids the same way and so feed HKDF the same info, which gives
            // them the same key.
            if (high < low)
                std::swap(low, high);
            const QByteArray info = QString(low + u'|' + high).toUtf8();
            QByteArray salt = label();
            EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
            EVP_KDF_CTX *kctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
            // A writable array, because the parameter constructor takes a non-const pointer. The
            // length of 0 passed with it means a null-terminated string.
            char digestName[] = "SHA256";
            OSSL_PARAM params[] = {
                OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0),
                OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret, sizeof secret),
                OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(),
                                                  size_t(salt.size())),
                OSSL_PARAM_construct_octet_string(
                    OSSL_KDF_PARAM_INFO, const_cast<char *>(info.constData()), size_t(info.size())),
                OSSL_PARAM_construct_end()};
            const bool ok =
                kctx && EVP_KDF_derive(kctx, entry.key.data(), entry.key.size(), params) == 1;
            EVP_KDF_CTX_free(kctx);
            EVP_KDF_free(kdf);
            // Wiped before the check that may throw, so the secret does not stay on the stack on
            // that path. The second wipe below covers the branch where no secret was accepted.
            OPENSSL_cleanse(secret, sizeof secret);
            // A library failure is no fault of the peer and is not remembered against it.
            if (!ok)
                throw std::runtime_error("HKDF-SHA256 failed");
        }
        OPENSSL_cleanse(secret, sizeof secret);
        found = _pairKeys.emplace(peerId, entry).first;
        // The map holds its own copy, so the key bytes in the local entry are wiped.
        OPENSSL_cleanse(entry.key.data(), entry.key.size());
    }
    // Serves a fresh failure and a remembered one alike.
    if (!found->second.failure.isEmpty())
        throw SecurityException(found->second.failure);
    return found->second.key;
}

// The result is nonce, ciphertext and tag in one array: 100 bytes become 12 + 100 + 16 = 128. The
// random nonce is written straight into its place in the output and is new for each call.
QByteArray DeviceKeys::seal(const QString &peerId, const QByteArray &peerKey,
                            const QString &purpose, const QByteArray &bytes) {
    Gcm gcm(_pairKey(peerId, peerKey), true);
    QByteArray out(kNonceBytes + bytes.size() + kTagBytes, Qt::Uninitialized);
    uchar *nonce = bytesOf(out.data());
    randomBytes(nonce, int(kNonceBytes));
    gcm.seal(nonce, _associatedData(purpose, _id, peerId), nullptr, 0, bytes.constData(),
             bytes.size(), out.data() + kNonceBytes);
    return out;
}

QByteArray DeviceKeys::open(const QString &peerId, const QByteArray &peerKey,
                            const QString &purpose, const QByteArray &sealed) {
    // 28 bytes is the sealed size of an empty payload; anything shorter would make n negative
    // below.
    if (sealed.size() < kNonceBytes + kTagBytes)
        throw SecurityException(QStringLiteral("too short"));
    Gcm gcm(_pairKey(peerId, peerKey), false);
    const qsizetype n = sealed.size() - kNonceBytes - kTagBytes;
    QByteArray out(n, Qt::Uninitialized);
    // The peer is named as the sender here, mirroring the order used in seal().
    if (!gcm.open(bytesOf(sealed.constData()), _associatedData(purpose, peerId, _id), nullptr, 0,
                  sealed.constData() + kNonceBytes, n, out.data()))
        throw SecurityException(
            QStringLiteral("could not decrypt %1 from %2").arg(purpose, peerId));
    return out;
}

QByteArray DeviceKeys::sealJson(const QString &peerId, const QByteArray &peerKey,
                                const QString &purpose, const QJsonObject &map) {
    return seal(peerId, peerKey, purpose, QJsonDocument(map).toJson(QJsonDocument::Compact));
}

QJsonValue DeviceKeys::openJson(const QString &peerId, const QByteArray &peerKey,
                                const QString &purpose, const QByteArray &sealed,
                                QByteArray *text) {
    const QByteArray bytes = open(peerId, peerKey, purpose, sealed);
    // Filled before the JSON is parsed, so the caller has the decrypted text even when bad() is
    // thrown. If open() throws, it is left untouched.
    if (text)
        *text = bytes;
    const auto bad = [&] {
        return SecurityException(QStringLiteral("bad %1 from %2").arg(purpose, peerId));
    };
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    utf8(bytes);
    if (utf8.hasError())
        throw bad();
    // The JSON document reader takes only objects and arrays; any other value is read as the
    // single element of an array around it.
    qsizetype start = 0;
    while (start < bytes.size() && (bytes[start] == ' ' || bytes[start] == '\t' ||
                                    bytes[start] == '\n' || bytes[start] == '\r'))
        ++start;
    const bool container = start < bytes.size() && (bytes[start] == '{' || bytes[start] == '[');
    QJsonParseError error;
    if (container) {
        const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
        if (error.error != QJsonParseError::NoError)
            throw bad();
        return document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
    }
    // A payload of 5 becomes [5] and yields 5. The element count refuses an empty payload, which
    // becomes [], and a list without brackets such as 1,2.
    QByteArray wrapped;
    wrapped.reserve(bytes.size() + 2);
    wrapped.append('[').append(bytes).append(']');
    const QJsonDocument document = QJsonDocument::fromJson(wrapped, &error);
    if (error.error != QJsonParseError::NoError || document.array().size() != 1)
        throw bad();
    return document.array().first();
}

// The shared start of both stream directions. A bad index or key throws here, before any pull; the
// source is owned from this point on, whatever the outcome.
std::unique_ptr<ByteSource> DeviceKeys::_stream(const QString &peerId, const QByteArray &peerKey,
                                                const QString &purpose,
                                                std::unique_ptr<ByteSource> source, qint64 first,
                                                bool seal) {
    if (!source)
        throw std::invalid_argument("a stream needs a source");
    const PairKey *key = nullptr;
    try {
        if (first < 0 || quint64(first) > kMaxChunkIndex)
            throw std::invalid_argument("the first chunk of a stream lies in 0 .. 2^32 - 1");
        key = &_pairKey(peerId, peerKey);
    } catch (...) {
        // Nobody will read this source any more; let it release its file or socket now.
        source->cancel();
        throw;
    }
    // The sender comes first: this device when sealing, the peer when opening.
    QByteArray aad =
        seal ? _associatedData(purpose, _id, peerId) : _associatedData(purpose, peerId, _id);
    auto state = std::make_shared<StreamState>(std::move(source), *key, seal, std::move(aad),
                                               purpose, peerId, quint64(first));
    // All 12 bytes are filled, though the last 4 are replaced by the index for each chunk. An
    // opener's nonce stays unset until the header has been read.
    if (seal)
        randomBytes(state->nonce, int(kNonceBytes));
    return std::make_unique<PulledStream>(std::move(state), seal ? pullSealed : pullOpened);
}

// Chunk numbering starts at first, and the receiver must open with the same value, as the index is
// part of the nonce.
std::unique_ptr<ByteSource> DeviceKeys::sealStream(const QString &peerId, const QByteArray &peerKey,
                                                   const QString &purpose,
                                                   std::unique_ptr<ByteSource> source,
                                                   qint64 first) {
    return _stream(peerId, peerKey, purpose, std::move(source), first, true);
}

std::unique_ptr<ByteSource> DeviceKeys::openStream(const QString &peerId, const QByteArray &peerKey,
                                                   const QString &purpose,
                                                   std::unique_ptr<ByteSource> source,
                                                   qint64 first) {
    return _stream(peerId, peerKey, purpose, std::move(source), first, false);
}

namespace {

// Seals chunks that the caller cuts. Chunks before the last must hold exactly kStreamChunk bytes,
// because pullOpened() splits the stream at that fixed size.
class ChunkSealer : public StreamSealer {
public:
    ChunkSealer(const DeviceKeys::PairKey &key, QByteArray aad, quint64 first)
        : _key(key), _gcm(key, true), _aad(std::move(aad)), _index(first) {
        randomBytes(_nonce, int(kNonceBytes));
    }
    ~ChunkSealer() override {
        OPENSSL_cleanse(_nonce, sizeof _nonce);
        OPENSSL_cleanse(_key.data(), _key.size());
    }

    // The fork draws a nonce of its own in the constructor, which is then overwritten so that both
    // seal the same stream. Both also start at the same index, so the caller must seek() them to
    // separate ranges, such as 0 to 15 and 16 to 31: sealing two chunks under one index would
    // repeat a nonce under the same key.
    std::unique_ptr<StreamSealer> fork() const override {
        auto forked = std::make_unique<ChunkSealer>(_key, _aad, _index);
        memcpy(forked->_nonce, _nonce, sizeof _nonce);
        return forked;
    }

    // Takes the value unchecked; the limit is enforced when a chunk is sealed.
    void seek(quint64 index) override { _index = index; }

    // Forks return the same bytes, so the header is sent once per stream, ahead of the first
    // chunk.
    QByteArray header() const override {
        return QByteArray(reinterpret_cast<const char *>(_nonce), kHeaderBytes);
    }

    QByteArray seal(const char *plain, qsizetype n, bool last) override {
        QByteArray out(n + kTagBytes, Qt::Uninitialized);
        sealInto(plain, n, last, out.data());
        return out;
    }

    // out must have room for n + 16 bytes. The index moves on by itself, so a run of consecutive
    // chunks needs one seek() at its start.
    void sealInto(const char *plain, qsizetype n, bool last, char *out) override {
        if (_index > kMaxChunkIndex)
            throw std::length_error("a sealed stream cannot have more than 2^32 chunks");
        putIndex(_nonce, _index);
        const char flag = last ? 1 : 0;
        _gcm.seal(_nonce, _aad, &flag, 1, plain, n, out);
        ++_index;
    }

private:
    DeviceKeys::PairKey _key; // for forks, which need cipher contexts of their own
    Gcm _gcm;
    QByteArray _aad;
    quint64 _index;
    uchar _nonce[kNonceBytes] = {};
};

} // namespace

// Uses the same key and associated data as sealStream(), so the chunks can be opened by
// openStream() or streamOpener().
std::unique_ptr<StreamSealer> DeviceKeys::streamSealer(const QString &peerId,
                                                       const QByteArray &peerKey,
                                                       const QString &purpose, qint64 first) {
    if (first < 0 || quint64(first) > kMaxChunkIndex)
        throw std::invalid_argument("the first chunk of a stream lies in 0 .. 2^32 - 1");
    const PairKey &key = _pairKey(peerId, peerKey);
    return std::make_unique<ChunkSealer>(key, _associatedData(purpose, _id, peerId),
                                         quint64(first));
}

namespace {

// Opens chunks that the caller has cut out of the stream; the caller also has to know which one is
// last.
class ChunkOpener : public StreamOpener {
public:
    ChunkOpener(const DeviceKeys::PairKey &key, QByteArray aad, quint64 first, QString purpose,
                QString peerId)
        : _key(key), _gcm(key, false), _aad(std::move(aad)), _index(first),
          _purpose(std::move(purpose)), _peerId(std::move(peerId)) {}
    ~ChunkOpener() override {
        OPENSSL_cleanse(_nonce, sizeof _nonce);
        OPENSSL_cleanse(_key.data(), _key.size());
    }

    // Copies the nonce as well, so a fork made after begin() needs no header of its own, while one
    // made earlier does.
    std::unique_ptr<StreamOpener> fork() const override {
        auto forked = std::make_unique<ChunkOpener>(_key, _aad, _index, _purpose, _peerId);
        memcpy(forked->_nonce, _nonce, sizeof _nonce);
        return forked;
    }

    quint64 index() const override { return _index; }
    void seek(quint64 index) override { _index = index; }

    // Reads 8 bytes and must run before the first chunk is opened, since they are the nonce prefix
    // of the whole stream.
    void begin(const char *header) override { memcpy(_nonce, header, kHeaderBytes); }

    QByteArray open(const char *sealed, qsizetype n, bool last) override {
        // The lower bound of 0 avoids a negative size for input shorter than a tag; openInto()
        // then refuses that input.
        QByteArray out(std::max<qsizetype>(0, n - kTagBytes), Qt::Uninitialized);
        openInto(sealed, n, last, out.data());
        return out;
    }

    // Writes n - 16 bytes to out. After an exception those bytes are not authenticated and must be
    // dropped, and the index still points at the refused chunk.
    void openInto(const char *sealed, qsizetype n, bool last, char *out) override {
        const auto refuse = [this] {
            return SecurityException(QStringLiteral("chunk %1 could not be decrypted").arg(_index));
        };
        if (_index > kMaxChunkIndex || n < kTagBytes)
            throw refuse();
        putIndex(_nonce, _index);
        const char flag = last ? 1 : 0;
        if (!_gcm.open(_nonce, _aad, &flag, 1, sealed, n - kTagBytes, out))
            throw refuse();
        ++_index;
    }

    // Returned, not thrown: the caller sees the end of the input and decides that it came too
    // early. The wording matches that of pullOpened().
    SecurityException cutOff() const override {
        return SecurityException(_purpose + QStringLiteral(" from ") + _peerId +
                                 QStringLiteral(" was cut off"));
    }

private:
    DeviceKeys::PairKey _key; // for forks, which need cipher contexts of their own
    Gcm _gcm;
    QByteArray _aad;
    quint64 _index;
    QString _purpose;
    QString _peerId;
    uchar _nonce[kNonceBytes] = {};
};

} // namespace

// The ids are given in the reverse order of streamSealer(), so that both ends build the same
// associated data.
std::unique_ptr<StreamOpener> DeviceKeys::streamOpener(const QString &peerId,
                                                       const QByteArray &peerKey,
                                                       const QString &purpose, qint64 first) {
    if (first < 0 || quint64(first) > kMaxChunkIndex)
        throw std::invalid_argument("the first chunk of a stream lies in 0 .. 2^32 - 1");
    const PairKey &key = _pairKey(peerId, peerKey);
    return std::make_unique<ChunkOpener>(key, _associatedData(purpose, peerId, _id), quint64(first),
                                         purpose, peerId);
}

// Code that works with the constants of the header relies on these sizes, so a change on one side
// alone stops the build.
static_assert(kStreamHeader == kHeaderBytes && kStreamTag == kTagBytes,
              "the stream layout is the one the sealer and opener use");
