#pragma once

#include "byte_stream.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <array>
#include <exception>
#include <map>
#include <memory>
#include <optional>

typedef struct evp_pkey_st EVP_PKEY;

// Mixed into every pair key, every associated data, the device id and the security code, so that
// nothing sealed by this protocol can be mistaken for anything sealed by another one.
inline constexpr char kProtocolLabel[] = "corvane-1";
static_assert(sizeof(kProtocolLabel) == 10, "the protocol label has 9 characters");

// Plaintext bytes per chunk of a sealed stream; resumed transfers start at multiples of it.
inline constexpr qint64 kStreamChunk = 65536;

// The failure of everything that seals, opens or checks keys. Peer routes turn it into a refusal,
// so its message names what was wrong but never carries secret material.
class SecurityException : public std::exception {
public:
    explicit SecurityException(QString message);

    QString message;

    QString toString() const;                   // "SecurityException: " + message
    const char *what() const noexcept override; // UTF-8 of the message given at construction

private:
    QByteArray _what;
};

// The device id of a public key: 32 lowercase hex characters of SHA-256(label " id " key).
QString idForKey(const QByteArray &key);
// The 43-character text form of a 32-byte key: base64url without padding.
QString encodeKey(const QByteArray &key);
// The 32 bytes of a key's text form: either base64 alphabet, padded or not; anything else
// (wrong length, stray characters, non-canonical trailing bits) gives none.
std::optional<QByteArray> decodeKey(const QString &text);
// decodeKey(text), but only when the key belongs to the id.
std::optional<QByteArray> keyForId(const QString &id, const QString &text);
// The 71-character code (12 groups of 5 digits) two people compare; symmetric in its keys.
QString securityCode(const QByteArray &ownKey, const QByteArray &otherKey);
// Bytes of the sealed stream of plainBytes plaintext bytes: n + 8 + 16 * max(1, ceil(n / 64 KiB)).
// Gives -1 for a negative length or one too long for a stream's 32-bit chunk counter.
qint64 sealedStreamSize(qint64 plainBytes);

// Base64url text of sealed bytes as it travels in headers and JSON ("=" padding kept).
QString encodeSealedText(const QByteArray &bytes);
// Reads base64 text in either alphabet, with or without "=" padding; none when it is not
// canonical base64 (stray characters, bad padding, non-zero trailing bits).
std::optional<QByteArray> decodeBase64Text(const QString &text);

// Seals the chunks of one stream in order, as sealStream() does: the same header, nonces and
// final-chunk flag. Used from one thread at a time, which may be another than the one that made
// it; it holds its own cipher context.
class StreamSealer {
public:
    virtual ~StreamSealer() = default;
    // The bytes that open the stream (before the first chunk).
    virtual QByteArray header() const = 0;
    // The next chunk: at most kStreamChunk bytes of plaintext, `last` for the final one.
    virtual QByteArray seal(const char *plain, qsizetype n, bool last) = 0;
    // The same, writing the n + kStreamTag sealed bytes to `out`.
    virtual void sealInto(const char *plain, qsizetype n, bool last, char *out) = 0;
    // A sealer of the same stream (the same header and nonces) at the same chunk, with a cipher
    // context of its own, so that parts of one stream can be sealed on several threads.
    virtual std::unique_ptr<StreamSealer> fork() const = 0;
    // Makes `index` (counted as the first chunk given to streamSealer() is) the next chunk.
    virtual void seek(quint64 index) = 0;
};

// Opens the chunks of one stream in order, as openStream() does; used from one thread at a time.
class StreamOpener {
public:
    virtual ~StreamOpener() = default;
    // Takes the header of the stream (kStreamHeader bytes).
    virtual void begin(const char *header) = 0;
    // The plaintext of the next sealed chunk (plaintext and tag); SecurityException when it
    // does not open.
    virtual QByteArray open(const char *sealed, qsizetype n, bool last) = 0;
    // The same, writing the n - kStreamTag bytes of plaintext to `out`; on failure `out` holds
    // nothing usable.
    virtual void openInto(const char *sealed, qsizetype n, bool last, char *out) = 0;
    // The SecurityException of a stream that ended before its last chunk.
    virtual SecurityException cutOff() const = 0;
    // An opener of the same stream (begun as this one) at the same chunk, with a cipher context
    // of its own, so that parts of one stream can be opened on several threads.
    virtual std::unique_ptr<StreamOpener> fork() const = 0;
    // The next chunk, counted as the first chunk given to streamOpener() is; seek() makes
    // another one the next.
    virtual quint64 index() const = 0;
    virtual void seek(quint64 index) = 0;
};

// Bytes before the first chunk of a sealed stream, and the tag that ends each chunk.
inline constexpr qsizetype kStreamHeader = 8;
inline constexpr qsizetype kStreamTag = 16;

// This device's X25519 key pair and the AES-256-GCM keys it shares with its peers. Every call
// that names a peer checks first that the peer's key hashes to the peer's id.
class DeviceKeys {
public:
    ~DeviceKeys();
    DeviceKeys(const DeviceKeys &) = delete;
    DeviceKeys &operator=(const DeviceKeys &) = delete;

    static QByteArray newSeed();
    // Throws std::invalid_argument unless the seed has 32 bytes.
    static std::shared_ptr<DeviceKeys> fromSeed(const QByteArray &seed);

    QByteArray publicKey() const { return _publicKey; }
    QString id() const { return _id; }
    QString encodedPublicKey() const { return _encodedPublicKey; }

    // nonce(12) | ciphertext | tag(16), bound to the purpose, this device as sender and the peer.
    QByteArray seal(const QString &peerId, const QByteArray &peerKey, const QString &purpose,
                    const QByteArray &bytes);
    QByteArray open(const QString &peerId, const QByteArray &peerKey, const QString &purpose,
                    const QByteArray &sealed);
    QByteArray sealJson(const QString &peerId, const QByteArray &peerKey, const QString &purpose,
                        const QJsonObject &map);
    // Any JSON value, scalars included; the caller checks its shape.
    // `text`, when given, receives the opened JSON text (for readers that need the order of
    // keys, which QJsonObject does not keep).
    QJsonValue openJson(const QString &peerId, const QByteArray &peerKey, const QString &purpose,
                        const QByteArray &sealed, QByteArray *text = nullptr);

    // Streams read their source only as fast as their own output is taken, hold at most one
    // chunk plus the latest source piece, and cancel the source when they are cancelled,
    // destroyed or fail. `first` is the index of the first chunk (offset / kStreamChunk) and
    // must lie in 0 .. 2^32 - 1 (std::invalid_argument otherwise). The pair key is derived at
    // once: a SecurityException from it is thrown here, after the source has been cancelled.
    // Only one next() of a stream may be pending at a time.
    std::unique_ptr<ByteSource> sealStream(const QString &peerId, const QByteArray &peerKey,
                                           const QString &purpose,
                                           std::unique_ptr<ByteSource> source, qint64 first = 0);
    std::unique_ptr<ByteSource> openStream(const QString &peerId, const QByteArray &peerKey,
                                           const QString &purpose,
                                           std::unique_ptr<ByteSource> source, qint64 first = 0);

    // The chunk sealer of a stream to the peer, for sealing on a worker thread; arguments and
    // failures as for sealStream().
    std::unique_ptr<StreamSealer> streamSealer(const QString &peerId, const QByteArray &peerKey,
                                               const QString &purpose, qint64 first = 0);

    std::unique_ptr<StreamOpener> streamOpener(const QString &peerId, const QByteArray &peerKey,
                                               const QString &purpose, qint64 first = 0);

    using PairKey = std::array<unsigned char, 32>;

private:
    DeviceKeys() = default;

    // The failure of a derivation is kept as well, so a bad peer key fails the same way again.
    struct PairEntry {
        PairKey key{};
        QString failure;
    };

    const PairKey &_pairKey(const QString &peerId, const QByteArray &peerKey);
    std::unique_ptr<ByteSource> _stream(const QString &peerId, const QByteArray &peerKey,
                                        const QString &purpose, std::unique_ptr<ByteSource> source,
                                        qint64 first, bool seal);
    QByteArray _associatedData(const QString &purpose, const QString &sender,
                               const QString &recipient) const;

    EVP_PKEY *_privateKey = nullptr;
    QByteArray _publicKey;
    QString _id;
    QString _encodedPublicKey;
    std::map<QString, PairEntry> _pairKeys;
};
