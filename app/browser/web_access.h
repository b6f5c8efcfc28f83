#pragma once

#include "models.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class AppController;
class HttpRequest;
class QTimer;
struct FolderShare;
struct Message;

// One browser that asked to pair and waits for the person on the device, or was just answered.
// Held in memory only.
struct WebPairing {
    QString id;   // a fresh 43-character token
    QString code; // 6 decimal digits, leading zeros kept
    QString name; // the name the browser asked for, cleaned, else its description
    QString kind; // the description made from the user agent
    std::optional<QString> address;
    qint64 created = 0;
    std::optional<bool> allowed;  // none while waiting
    std::optional<QString> token; // the session token, once allowed

    // The name, followed by " · " and the kind when the two differ.
    QString label() const;
};

// One paired browser, known on the device only by the digest of its token.
struct WebSession {
    QString tokenHash;
    QString name = QStringLiteral("Browser");
    QString kind;
    qint64 created = 0;
    qint64 lastUsed = 0;
    std::optional<QString> address;
    // When this run last sent the browser its cookie; 0 when it has not (a session read from
    // the settings), so that the first use after a start renews it. Not stored.
    qint64 cookieSent = 0;

    static std::optional<WebSession> fromJson(const QJsonValue &value);
    QJsonObject toJson() const;
};

// One file offered to browsers: the device's own copy in the outbox folder, for every browser or
// for one session.
struct WebOutFile {
    QString id;   // 16 lowercase hexadecimal characters
    QString name; // the cleaned name shown to browsers
    QString path; // the copy
    qint64 size = 0;
    qint64 added = 0;          // ms since the epoch
    std::optional<QString> to; // the token digest of the one session it is for

    static std::optional<WebOutFile> fromJson(const QJsonValue &value);
    QJsonObject toJson() const;
};

// Browser access on the device server: the page, its fonts, pairing, sessions in a cookie and the
// browser API with its event stream. A computer on the network uses the device through it with
// nothing installed. Everything runs on the app's one event loop.
class WebAccess : public QObject {
    Q_OBJECT
    Q_PROPERTY(int revision READ revision NOTIFY changed)

public:
    static constexpr int kMaxWaiting = 3;
    static constexpr qint64 kPairingLifeMs = 600000; // 10 minutes
    static constexpr int kExpiryCheckMs = 15000;
    static constexpr qint64 kSessionLifeMs = 2592000000LL; // 30 days
    static constexpr qint64 kRefreshMs = 60000;            // last use is written back once a minute
    static constexpr int kPushMs = 400;
    static constexpr int kBeatMs = 20000;
    // Pairings one address may start within the life of a pairing: enough for a person who
    // reloads the page now and then, too few to keep the device notifying.
    static constexpr int kPairingsPerAddress = 5;
    // Pairings the whole device starts within the life of a pairing, whichever addresses ask:
    // each one notifies the person, and a handful of addresses could otherwise take turns.
    static constexpr int kPairingsPerDevice = 10;
    // The cookie lasts as long as a session may go unused; a session in use gets it again once
    // a day, so that it keeps working as long as it is used.
    static constexpr qint64 kCookieRenewMs = 86400000; // a day
    // The bodies read whole: small JSON objects, and a message text of the browser.
    static constexpr qint64 kSmallBody = 4096;
    static constexpr qint64 kTextBody = 262144;
    // An unwanted body up to this size is read before the refusal; a larger one is given up,
    // which ends the connection after the answer.
    static constexpr qint64 kDrainBody = 1048576;

    explicit WebAccess(AppController &controller);
    ~WebAccess() override;

    int revision() const { return _revision; }

    // Reads "web_enabled" and the sessions, then listens to the controller for changes to push.
    QCoro::Task<> load();
    // Takes the requests meant for browsers (GET "/web", GET "/" asking for HTML, any path under
    // "/web/" or "/api/") and answers them, failures included: true. False for every other
    // request, decided before the first wait and leaving the request untouched.
    QCoro::Task<bool> handle(std::shared_ptr<HttpRequest> request);

    bool enabled() const { return _enabled; }
    QCoro::Task<> setEnabled(bool on);
    // "http://<address>[:<port>]" for each of the device's own addresses.
    QStringList urls() const;
    static QStringList _urlsFor(const QStringList &addresses, int port);
    bool isOpen(const QString &tokenHash) const;

    const OrderedMap<QString, WebSession> &sessions() const { return _sessions; }
    const OrderedMap<QString, WebPairing> &pairings() const { return _pairings; }
    // The pairings without a decision, oldest first.
    QList<WebPairing> waiting() const;
    QCoro::Task<> answer(QString id, bool allow);
    QCoro::Task<> rename(QString tokenHash, QString name);
    QCoro::Task<> remove(QString tokenHash);

    // The files offered to browsers, newest first.
    const QList<WebOutFile> &outbox() const { return _outbox; }
    // Copies the files into the outbox (on a worker, one after the other) and offers them to
    // every browser, or to the one session `to`; `names`, one per path, replace the names the
    // browsers see where given.
    QCoro::Task<> sendToBrowsers(QStringList paths,
                                 std::optional<QList<std::optional<QString>>> names = std::nullopt,
                                 std::optional<QString> to = std::nullopt);
    QCoro::Task<> removeFromOutbox(QString id);
    QString _outboxDir() const;
    static constexpr qint64 kOutboxLifeMs = 86400000; // 24 hours, counted at start-up

    // A byte range of a file: both ends included; partial when the request asked for it.
    struct Range {
        qint64 start = 0;
        qint64 end = -1;
        bool partial = false;
    };
    // The range a "range" header asks of a file of `length` bytes: the whole file for anything
    // but one plain "bytes=a-b" range; none when it cannot be satisfied.
    static std::optional<Range> _range(const QByteArray &header, qint64 length);
    static std::optional<Range> _range(const HttpRequest &request, qint64 length);
    // The file name a browser gets for a name from outside: no path or reserved characters, no
    // leading dots, at most 180 UTF-16 code units, never empty.
    static QString _safeName(const QString &name);
    static QString _disposition(const QString &name, bool download);
    // A MIME type that a peer or a name gave, when it is a plain "type/subtype" of token
    // characters (lower case); else none.
    static std::optional<QString> _plainType(const QString &type);
    // Whether a browser may show a file of that type in its own tab: raster pictures, sound,
    // video and plain text. Anything else could run script or stand in for the page.
    static bool _showsInline(const QString &type);

    // Answers of the chat routes, as the browser gets them.
    QJsonArray _chats() const;
    QJsonObject _messages(const QString &conv) const;
    QJsonObject _message(const Message &message, bool group) const;
    QString _preview(const Message &message, bool group) const;
    static bool _isVoice(const Message &message);
    QCoro::Task<bool> _ensureChat(QString conv);
    // Moves a finished upload into Downloads/Tolvia under the first free name; the path it got.
    QCoro::Task<QString> _saveToDevice(QString file, QString name);

    // The digest under which a session token is known: SHA-256 of its UTF-8, lowercase hex.
    static QString tokenDigest(const QString &token);
    static QString _browserName(const QString &userAgent);
    static std::optional<QString> _cleanName(const QJsonValue &value);
    static QString _html(const QString &text);
    // Whether a Host header names localhost or a numeric IP address.
    static bool _hostAllowed(const QByteArray &host);
    // 32 bytes from the secure random source, base64url without padding.
    static QString _newToken();
    // 6 decimal digits, each uniform.
    static QString _newCode();
    // The code drawn from a source of bytes.
    static QString _codeFrom(const std::function<unsigned char()> &nextByte);

signals:
    void changed();

private:
    struct Stream;

    void _notify();
    qint64 _now() const;
    QCoro::Task<> _servePage(std::shared_ptr<HttpRequest> request);
    QCoro::Task<> _serveAsset(std::shared_ptr<HttpRequest> request, QString name);
    QCoro::Task<> _serveApi(std::shared_ptr<HttpRequest> request, QString route);
    QCoro::Task<> _json(std::shared_ptr<HttpRequest> request, QJsonValue value, int status = 200);
    QCoro::Task<> _refuse(std::shared_ptr<HttpRequest> request, int status, QString error);
    // The whole body when it announces at most `limit` bytes; else none, after a 400 answer
    // that ends the connection, without reading a byte of it.
    QCoro::Task<std::optional<QByteArray>> _readSmall(std::shared_ptr<HttpRequest> request,
                                                      qint64 limit);
    QCoro::Task<> _drain(std::shared_ptr<HttpRequest> request);
    QCoro::Task<> _pair(std::shared_ptr<HttpRequest> request);
    QCoro::Task<> _events(std::shared_ptr<HttpRequest> request, QString tokenHash);
    std::optional<WebSession> _session(HttpRequest &request);
    void _expirePairings();
    void _stopExpiryIfIdle();
    void _listen();
    void _pushSoon();
    QCoro::Task<> _push();
    QCoro::Task<> _saveSessions();
    void _saveSoon();
    void _closeStreams(const std::optional<QString> &tokenHash);

    QCoro::Task<bool> _serveRoute(std::shared_ptr<HttpRequest> request, QString route,
                                  WebSession session);
    QCoro::Task<> _send(std::shared_ptr<HttpRequest> request, QString conv);
    QCoro::Task<> _upload(std::shared_ptr<HttpRequest> request);
    QCoro::Task<> _file(std::shared_ptr<HttpRequest> request, QString id);
    QCoro::Task<> _avatar(std::shared_ptr<HttpRequest> request, QString id);
    QCoro::Task<> _shareList(std::shared_ptr<HttpRequest> request);
    QCoro::Task<> _shareFile(std::shared_ptr<HttpRequest> request);
    QCoro::Task<> _outboxFile(std::shared_ptr<HttpRequest> request, QString tokenHash);
    QCoro::Task<> _renameRoute(std::shared_ptr<HttpRequest> request, QString tokenHash);
    QCoro::Task<> _logout(std::shared_ptr<HttpRequest> request, QString tokenHash);
    // Sends bytes start..end of the file at `path` (a file of `length` bytes) with the headers
    // every file reply carries: the type and disposition it may have, and a policy under which
    // nothing of it runs.
    QCoro::Task<> _sendFile(std::shared_ptr<HttpRequest> request, QString path, qint64 length,
                            QString name, std::optional<QString> type, bool download, bool ranges);
    std::shared_ptr<FolderShare> _myShare(const QString &id) const;
    bool _visible(const WebOutFile &entry, const QString &tokenHash) const;
    void _loadOutbox();
    QCoro::Task<> _saveOutbox();
    // Whether `path` is a file right inside the outbox folder (nothing else is ever deleted).
    bool _inOutbox(const QString &path) const;

    AppController &_controller;
    bool _enabled = false;
    OrderedMap<QString, WebSession> _sessions;
    OrderedMap<QString, WebPairing> _pairings;
    QHash<HttpRequest *, std::shared_ptr<Stream>> _streams;
    QTimer *_pushTimer = nullptr;
    bool _listening = false;
    QTimer *_expiryTimer = nullptr;
    // When each address asked to pair, within the life of a pairing.
    QHash<QString, QList<qint64>> _asked;
    // When the device made each pairing, within the life of a pairing.
    QList<qint64> _made;
    QList<WebOutFile> _outbox;
    int _revision = 0;
};
