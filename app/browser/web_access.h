#pragma once

#include "models.h"

#include <QCoro/QCoroTask>
#include <QHash>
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

    static std::optional<WebSession> fromJson(const QJsonValue &value);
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
    QCoro::Task<> _json(std::shared_ptr<HttpRequest> request, QJsonObject value, int status = 200);
    QCoro::Task<> _refuse(std::shared_ptr<HttpRequest> request, int status, QString error);
    // The whole body when it announces at most `limit` bytes; else none, after a 400 answer
    // that ends the connection, without reading a byte of it.
    QCoro::Task<std::optional<QByteArray>> _readSmall(std::shared_ptr<HttpRequest> request,
                                                      qint64 limit);
    QCoro::Task<> _drain(std::shared_ptr<HttpRequest> request);
    QCoro::Task<> _pair(std::shared_ptr<HttpRequest> request);
    QCoro::Task<> _events(std::shared_ptr<HttpRequest> request, QString tokenHash);
    std::optional<WebSession> _session(const HttpRequest &request);
    void _expirePairings();
    void _stopExpiryIfIdle();
    void _listen();
    void _pushSoon();
    QCoro::Task<> _push();
    QCoro::Task<> _saveSessions();
    void _saveSoon();
    void _closeStreams(const std::optional<QString> &tokenHash);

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
    int _revision = 0;
};
