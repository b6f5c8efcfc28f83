#pragma once

// What every route handler and every client call between devices shares, and what needs no
// controller: the verified sender of a request, reading and answering requests, and reaching
// another device's server. The controller adds the parts that need its state (its identity,
// contacts and discovery) and keeps its own names for these as forwarders.
#include "byte_stream.h"
#include "http.h"
#include "models.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>
#include <stdexcept>

class DeviceKeys;

// The verified device behind a request: who it says it is, checked against its key.
struct Sender {
    QString id;
    QString name;
    QByteArray key;
    std::optional<QString> host;
    std::optional<int> port;
    std::optional<QString> avatarVersion;
};

// Where a peer's device server is.
struct PeerAddress {
    QString host;
    int port = 0;
};

// A peer refused a request for good (a 4xx answer other than 409), or has no usable key: the
// item is given up instead of being tried again.
class Rejected : public std::runtime_error {
public:
    explicit Rejected(const QString &reason);
    QString reason;
};

// An integer in a query parameter: decimal digits (at most 18) with an optional leading "-", and
// nothing else: no "+", no spaces. None for anything else.
std::optional<qint64> plainInteger(const QString &text);

// Ids from other devices end up in file names and keys, so only plain ids are taken: at most 128
// letters, digits, "_", "-" and ".", not starting with ".".
bool isPlainId(const QString &id);

// The JSON answer {"error": reason} of a refused request.
QJsonObject errorBody(const QString &reason);

namespace peerkit {
// The largest body a route reads whole.
inline constexpr qint64 kMaxBody = 33554432; // 32 MiB

// The whole body; more than kMaxBody cancels the stream and fails with a SecurityException.
QCoro::Task<QByteArray> readBody(std::unique_ptr<ByteSource> stream);
// Reads a body to its end and throws it away.
QCoro::Task<> discardBody(std::unique_ptr<ByteSource> stream);
QCoro::Task<> reply(std::shared_ptr<HttpRequest> request, int status, QJsonObject map);
// 200 with binary bytes (already sealed) as the body.
QCoro::Task<> replyBytes(std::shared_ptr<HttpRequest> request, QByteArray bytes);
// The content type of binary bodies between devices.
HttpHeaders binaryHeaders();
// 200 with the map sealed for the requesting device.
QCoro::Task<> replySealed(std::shared_ptr<DeviceKeys> keys, std::shared_ptr<HttpRequest> request,
                          Sender sender, QString purpose, QJsonObject map);
QCoro::Task<> replySealed(std::shared_ptr<DeviceKeys> keys, std::shared_ptr<HttpRequest> request,
                          Sender sender, QString purpose, WireJson json);
QUrl uri(const QString &host, int port, const QString &path,
         const std::optional<HttpQuery> &query = std::nullopt);
// GET "/" of a device: its info object, when it is a Tolvia device.
QCoro::Task<QJsonObject> fetchInfo(QString host, int port);
// Passes a 200; a 4xx other than 409 throws Rejected with the body text, anything else an
// HttpError.
QCoro::Task<> checkResponse(std::unique_ptr<HttpClientResponse> response);
} // namespace peerkit
