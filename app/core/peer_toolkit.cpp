// The peer toolkit that needs no controller.
#include "peer_toolkit.h"

#include "secure.h"

#include <QJsonDocument>
#include <QStringDecoder>

#include <algorithm>

namespace {
// fetchInfo() sets this separately as connect, response and idle timeout; it sets no deadline for
// the whole exchange.
constexpr auto kInfoTimeout = std::chrono::seconds(5);

QString strictUtf8(const QByteArray &bytes) {
    // Stateless makes a sequence cut off at the end of the bytes an error instead of keeping it
    // for a next call.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoding happens in this conversion to QString, so hasError() means something only after
    // it.
    QString text = utf8(bytes);
    if (utf8.hasError())
        throw std::runtime_error("the answer is not UTF-8 text");
    return text;
}
} // namespace

std::optional<qint64> plainInteger(const QString &text) {
    const bool negative = text.startsWith(QLatin1Char('-'));
    const QStringView digits = QStringView(text).mid(negative ? 1 : 0);
    // The sign is not counted, so "-" alone is empty and gives none. Eighteen digits reach at most
    // 999999999999999999, which fits a qint64, so neither the loop nor the negation can overflow.
    if (digits.isEmpty() || digits.size() > 18)
        return std::nullopt;
    qint64 value = 0;
    for (const QChar c : digits) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        // For "-42" the value goes 4, then 4 * 10 + 2 = 42, and is returned as -42; leading zeros
        // are accepted, so "007" gives 7.
        value = value * 10 + (c.unicode() - '0');
    }
    return negative ? -value : value;
}

bool isPlainId(const QString &id) {
    if (id.isEmpty() || id.size() > 128 || id.startsWith(QLatin1Char('.')))
        return false;
    // Ranges are compared by hand because QChar::isLetter() would also take letters outside ASCII.
    // "/" fails here, and the test for a leading "." has already ruled out "." and "..".
    return std::all_of(id.begin(), id.end(), [](QChar c) {
        return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
               (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
               (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('_') ||
               c == QLatin1Char('-') || c == QLatin1Char('.');
    });
}

QJsonObject errorBody(const QString &reason) {
    return {{QStringLiteral("error"), reason}};
}

Rejected::Rejected(const QString &reason)
    : std::runtime_error(reason.toStdString()), reason(reason) {}

namespace peerkit {

QCoro::Task<QByteArray> readBody(std::unique_ptr<ByteSource> stream) {
    QByteArray bytes;
    while (true) {
        const std::optional<QByteArray> piece = co_await stream->next();
        if (!piece)
            break;
        // Checked before appending, so `bytes` stays within kMaxBody: exactly 33554432 bytes pass,
        // one more fails.
        if (bytes.size() + piece->size() > kMaxBody) {
            stream->cancel();
            throw SecurityException(QStringLiteral("body too large"));
        }
        bytes.append(*piece);
    }
    co_return bytes;
}

// Unlike readBody() it has no size limit, as each piece is dropped before the next is read; a
// failure of the stream still reaches the caller.
QCoro::Task<> discardBody(std::unique_ptr<ByteSource> stream) {
    while (true) {
        const std::optional<QByteArray> piece = co_await stream->next();
        if (!piece)
            break;
    }
}

QCoro::Task<> reply(std::shared_ptr<HttpRequest> request, int status, QJsonObject map) {
    auto &response = request->response();
    if (response.headersSent())
        throw std::logic_error("reply after the response was under way");
    const QByteArray body = QJsonDocument(map).toJson(QJsonDocument::Compact);
    response.setStatus(status);
    response.setHeader("Content-Type", "application/json; charset=utf-8");
    // The length counts the UTF-8 bytes of the JSON, not its characters.
    response.setContentLength(body.size());
    co_await response.end(body);
}

QCoro::Task<> replySealed(std::shared_ptr<DeviceKeys> keys, std::shared_ptr<HttpRequest> request,
                          Sender sender, QString purpose, QJsonObject map) {
    // Sealing comes before the response is touched, so if it throws, the caller can still answer
    // with an error through reply().
    const QByteArray sealed = keys->sealJson(sender.id, sender.key, purpose, map);
    co_await replyBytes(request, sealed);
}

QCoro::Task<> replySealed(std::shared_ptr<DeviceKeys> keys, std::shared_ptr<HttpRequest> request,
                          Sender sender, QString purpose, WireJson json) {
    // Seals the JSON text as it stands, without going through a QJsonObject.
    const QByteArray sealed = keys->seal(sender.id, sender.key, purpose, json.text());
    co_await replyBytes(request, sealed);
}

QCoro::Task<> replyBytes(std::shared_ptr<HttpRequest> request, QByteArray bytes) {
    auto &response = request->response();
    response.setStatus(200);
    response.setHeader("Content-Type", "application/octet-stream");
    response.setContentLength(bytes.size());
    co_await response.end(bytes);
}

HttpHeaders binaryHeaders() {
    HttpHeaders headers;
    headers.set("Content-Type", "application/octet-stream");
    return headers;
}

QUrl uri(const QString &host, int port, const QString &path,
         const std::optional<HttpQuery> &query) {
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(host);
    url.setPort(port);
    url.setPath(path);
    // The query is already percent-encoded, so StrictMode takes it without repairs; an empty one
    // adds no "?".
    if (query && !query->isEmpty())
        url.setQuery(QString::fromLatin1(query->toEncoded()), QUrl::StrictMode);
    return url;
}

QCoro::Task<QJsonObject> fetchInfo(QString host, int port) {
    HttpClient client;
    client.setConnectTimeout(kInfoTimeout);
    client.setResponseTimeout(kInfoTimeout);
    client.setIdleTimeout(kInfoTimeout);
    const QUrl url = uri(host, port, QStringLiteral("/"));
    QJsonObject info;
    bool isDevice = false;
    try {
        std::unique_ptr<HttpClientResponse> response = co_await client.get(url);
        std::unique_ptr<ByteSource> body = response->body();
        const QByteArray bytes = co_await readBody(std::move(body));
        const auto doc = QJsonDocument::fromJson(strictUtf8(bytes).toUtf8());
        info = doc.object();
        // Invalid JSON gives a null document and an array has no object, so both leave this false.
        // The verdict is thrown on only after the client is closed.
        isDevice = doc.isObject() && info.value(QStringLiteral("app")) == QLatin1String("corvane");
    } catch (...) {
        client.close();
        throw;
    }
    client.close();
    if (!isDevice)
        throw std::runtime_error("not a Tolvia device");
    co_return info;
}

QCoro::Task<> checkResponse(std::unique_ptr<HttpClientResponse> response) {
    std::unique_ptr<ByteSource> body = response->body();
    // Read before the status is looked at, so an oversized or non-UTF-8 body fails even with a
    // 200.
    const QByteArray bytes = co_await readBody(std::move(body));
    const QString text = strictUtf8(bytes);
    const int status = response->status();
    if (status == 200)
        co_return;
    // A 404 becomes Rejected, while 409, 500 and even 204 fall through to HttpError.
    if (status >= 400 && status <= 499 && status != 409)
        throw Rejected(text);
    throw HttpError(QStringLiteral("HTTP %1").arg(status));
}

} // namespace peerkit
