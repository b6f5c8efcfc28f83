#pragma once

// A device that exists as keys and a server and offers shares of its own making: whatever ids,
// names, listings, sizes and answers a test gives it, sealed as a real device seals them. It
// stands for a device that misbehaves, on purpose or not.
#include "http.h"
#include "peer_toolkit.h"
#include "secure.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <map>
#include <set>

struct FakeOwner {
    std::shared_ptr<DeviceKeys> keys = DeviceKeys::fromSeed(DeviceKeys::newSeed());
    QString name = QStringLiteral("Mallory");
    HttpServer server;

    QJsonArray shares;                      // the reply of GET "/shares"
    std::map<QString, QJsonArray> listings; // dir -> entries of GET "/share-list"
    std::map<QString, QByteArray> files;    // entry id -> bytes of GET "/share-file"
    // The size it announces for a file; its true length when absent.
    std::map<QString, qint64> announced;
    std::set<QString> cut;  // dirs whose listing says that more exists
    std::set<QString> gone; // dirs whose listing is answered 404
    QStringList uploaded;   // names of the files added to its shares, in order
    // Offsets asked for by GET "/share-file", in order.
    QList<qint64> fileOffsets;
    // GET "/share-thumb": held unanswered while holdThumbs is set, for the test to answer with
    // answerThumb(); otherwise answered from thumbs (entry id -> PNG bytes), 404 without one.
    std::map<QString, QByteArray> thumbs;
    bool holdThumbs = false;
    struct HeldThumb {
        std::shared_ptr<HttpRequest> request;
        QString entry;
        QString from;
        QByteArray key;
    };
    QList<HeldThumb> heldThumbs;
    int thumbRequests = 0;
    int fileStatus = 200;
    int uploadStatus = 200;
    int requests = 0;

    explicit FakeOwner(const QString &n = QStringLiteral("Mallory"), quint16 port = 0,
                       const QHostAddress &at = QHostAddress::LocalHost)
        : name(n) {
        server.setHandler([this](std::shared_ptr<HttpRequest> r) { return serve(r); });
        server.listen(at, port);
    }
    QString id() const { return keys->id(); }
    int port() const { return server.serverPort(); }

    // What a request is answered with: decided first, then written, so that no temporary of
    // the decision has to live across a wait.
    struct Answer {
        int status = 200;
        QJsonObject json;
        QString purpose;   // sealed with this purpose when set
        QByteArray stream; // a sealed stream, when set
        qint64 size = 0;
    };

    Answer decide(const QString &path, const HttpQuery &query, const QString &from,
                  const std::optional<QByteArray> &key) {
        Answer a;
        if (path == QLatin1String("/")) {
            a.json = QJsonObject{{"app", "corvane"},
                                 {"id", id()},
                                 {"name", name},
                                 {"pk", keys->encodedPublicKey()},
                                 {"av", ""}};
            return a;
        }
        if (!key) {
            a.status = 400;
            a.json = errorBody("missing or wrong key");
        } else if (path == QLatin1String("/shares")) {
            a.purpose = "shares";
            a.json = QJsonObject{{"shares", shares}};
        } else if (path == QLatin1String("/share-list")) {
            const QString dir = query.value("dir").value_or(QString());
            if (gone.count(dir)) {
                a.status = 404;
                a.json = errorBody("not found");
                return a;
            }
            const auto found = listings.find(dir);
            a.purpose = "share-list";
            a.json =
                QJsonObject{{"entries", found == listings.end() ? QJsonArray() : found->second}};
            if (cut.count(dir))
                a.json.insert("more", true);
        } else if (path == QLatin1String("/share-file")) {
            const QString entry = query.value("id").value_or(QString());
            const auto found = files.find(entry);
            if (fileStatus != 200 || found == files.end()) {
                a.status = fileStatus != 200 ? fileStatus : 404;
                a.json = errorBody("not found");
                return a;
            }
            const qint64 offset = plainInteger(query.value("offset").value_or("0")).value_or(0);
            fileOffsets.append(offset);
            const auto told = announced.find(entry);
            a.size = told == announced.end() ? found->second.size() : told->second;
            const QString label =
                QStringLiteral("share-file:%1:%2").arg(query.value("share").value_or(""), entry);
            auto sealer = keys->streamSealer(from, *key, label, offset / kStreamChunk);
            const QByteArray rest = found->second.mid(offset);
            a.stream = sealer->header();
            qsizetype at = 0;
            do {
                const qsizetype n = std::min<qsizetype>(kStreamChunk, rest.size() - at);
                a.stream += sealer->seal(rest.constData() + at, n, at + n >= rest.size());
                at += n;
            } while (at < rest.size());
        } else if (path == QLatin1String("/share-upload")) {
            a.status = uploadStatus;
            uploaded.append(query.value("name").value_or(QString()));
            a.json = uploadStatus == 200 ? QJsonObject{{"name", "saved.bin"}} : errorBody("no");
        } else {
            a.status = 404;
            a.json = errorBody("not found");
        }
        return a;
    }

    QCoro::Task<> answerThumb(HeldThumb held) {
        const auto found = thumbs.find(held.entry);
        if (found == thumbs.end()) {
            co_await peerkit::reply(held.request, 404, errorBody("no preview"));
            co_return;
        }
        const QByteArray sealed = keys->seal(held.from, held.key, "share-thumb", found->second);
        co_await peerkit::replyBytes(held.request, sealed);
    }

    QCoro::Task<> serve(std::shared_ptr<HttpRequest> request) {
        ++requests;
        const HttpQuery &query = request->query();
        const QString from = query.value("fromId").value_or(QString());
        const auto key = keyForId(from, query.value("fromKey").value_or(QString()));
        std::unique_ptr<ByteSource> body = request->body();
        co_await peerkit::discardBody(std::move(body));
        if (request->path() == QLatin1String("/share-thumb") && key) {
            ++thumbRequests;
            HeldThumb held{request, query.value("id").value_or(QString()), from, *key};
            if (holdThumbs) {
                heldThumbs.append(held);
                co_return;
            }
            co_await answerThumb(held);
            co_return;
        }
        const Answer a = decide(request->path(), query, from, key);
        if (!a.stream.isEmpty()) {
            auto &response = request->response();
            response.setStatus(200);
            response.setHeader("Content-Type", "application/octet-stream");
            response.setHeader("x-corvane-size", QByteArray::number(a.size));
            response.setContentLength(a.stream.size());
            co_await response.end(a.stream);
        } else if (!a.purpose.isEmpty()) {
            const Sender sender{from, QString(), *key, std::nullopt, std::nullopt, std::nullopt};
            co_await peerkit::replySealed(keys, request, sender, a.purpose, a.json);
        } else {
            co_await peerkit::reply(request, a.status, a.json);
        }
    }
};
