// The HTTP layer on real loopback sockets: request and response heads as the parsers read them,
// the server against hand-written peers that put exact bytes on the wire, and our client against
// our server. Digests are SHA-256 from OpenSSL directly.

#include "http.h"

#include <QCoro/QCoroTimer>
#include <QEventLoop>
#include <QNetworkProxy>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>

using namespace std::chrono_literals;

namespace {

// Scenarios wait by polling: they test a condition, sleep one tick and test again. The sleep hands
// control back to the event loop on which the sockets and the handlers' coroutines run too, so a
// wait without it would starve the very thing it waits for. With a patience of 20 s, a wait makes
// at most about 4000 polls.
constexpr auto kTick = 5ms;
// A bound for waits that end much sooner when all is well.
constexpr auto kPatience = 20s;

// ---- running scenarios ----

template <typename T> struct Outcome {
    // Stays empty until the task has returned normally. A task that throws never fills it, so
    // run() then gives none once its own time is up.
    std::optional<T> value;
    // Points at the QEventLoop on the stack of run() and is null again once run() has stopped
    // waiting.
    QEventLoop *loop = nullptr;
};

// Bridges a coroutine to the blocking run(): awaits the task, stores the result, then stops the
// loop. The outcome is taken as a shared pointer by value, so it lives in this coroutine's frame
// and a task that finishes after run() has given up still has somewhere to write.
template <typename T>
QCoro::Task<> finishInto(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> outcome) {
    T value = co_await task;
    outcome->value = std::move(value);
    if (outcome->loop)
        outcome->loop->quit();
}

// Runs a scenario on the event loop until it completes; none when it never does.
template <typename T> std::optional<T> run(QCoro::Task<T> task) {
    // Shared rather than local, because the coroutine started below can outlive this call when the
    // time limit ends the loop first.
    auto outcome = std::make_shared<Outcome<T>>();
    QEventLoop loop;
    outcome->loop = &loop;
    finishInto(std::move(task), outcome);
    // A QCoro task starts running as soon as it is called, so a scenario that never suspends is
    // finished by now. Its quit() came before exec() and had no effect; entering the loop then
    // would just sit out the full time limit.
    if (!outcome->value) {
        // The loop is the timer's context object, so a timer still pending when this function
        // returns is dropped along with the loop.
        QTimer::singleShot(120s, &loop, &QEventLoop::quit);
        loop.exec();
    }
    // After a time-out the coroutine is still suspended and may resume in a later test's event
    // loop. Clearing the pointer keeps it from calling quit() on a loop that no longer exists.
    outcome->loop = nullptr;
    return std::move(outcome->value);
}

QCoro::Task<> tick() {
    // A named local instead of a temporary in the call: as noted in pooledScenario, GCC 12
    // mishandles temporaries that live across a co_await. The same reason holds for the many named
    // byte arrays, bodies and tasks passed to awaited calls below; don't fold them back into the
    // expressions.
    const auto pause = kTick;
    co_await QCoro::sleepFor(pause);
}

// ---- bytes and digests ----

class Sha256 {
public:
    // One object computes one digest: add() any number of times, then hex() once. How the input is
    // cut into add() calls makes no difference to the result, which is what lets digests of
    // differently sized pieces be compared.
    Sha256() : _context(EVP_MD_CTX_new()) { EVP_DigestInit_ex(_context, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(_context); }
    void add(const QByteArray &bytes) {
        EVP_DigestUpdate(_context, bytes.constData(), size_t(bytes.size()));
    }
    // Finalises the context, so nothing may be added afterwards and it is called once per object.
    // SHA-256 yields 32 bytes, hence 64 lower-case hex digits. With no add() before it, this is
    // the digest of zero bytes, which the empty transfers compare.
    QByteArray hex() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(_context, out, &length);
        return QByteArray(reinterpret_cast<const char *>(out), int(length)).toHex();
    }

private:
    EVP_MD_CTX *_context;
};

// A fixed block of noise; bodies of any length repeat it with a period that is no power of two,
// so that a piece lost or repeated anywhere changes the digest.
const QByteArray &noise() {
    // Built once on first use by a xorshift generator from a fixed non-zero start; a start of zero
    // would stay zero for ever. The block is the same in each run, so failures repeat. 65521 is
    // prime: pieces of 65536 bytes, for example, begin 15 bytes further into the block each time,
    // so swapped or dropped pieces don't match.
    static const QByteArray block = [] {
        QByteArray bytes(65521, Qt::Uninitialized);
        quint32 x = 2463534242u;
        for (char &c : bytes) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = char(x);
        }
        return bytes;
    }();
    return block;
}

// Gives n bytes of the endless pattern from an absolute offset, so the bytes at a position don't
// depend on how the body is cut. For offset 65520 and n = 3, the first pass copies the block's
// last byte and the second starts again at index 0 and copies 2. With n = 0 the result is empty.
QByteArray pattern(qint64 offset, qsizetype n) {
    const QByteArray &block = noise();
    QByteArray out;
    out.reserve(n);
    while (out.size() < n) {
        const qsizetype at = qsizetype((offset + out.size()) % block.size());
        out.append(block.constData() + at, std::min(block.size() - at, n - out.size()));
    }
    return out;
}

// The expected digest of a body of this length, computed without HTTP and at most 1 MiB at a time.
// It agrees with what a handler or client hashed in other piece sizes, since pattern() depends on
// the offset alone.
QByteArray patternDigest(qint64 length) {
    Sha256 sha;
    for (qint64 at = 0; at < length; at += 1 << 20)
        sha.add(pattern(at, qsizetype(std::min<qint64>(1 << 20, length - at))));
    return sha.hex();
}

// A body of any length made on the fly, in pieces of a given size.
class PatternSource : public ByteSource {
public:
    // The piece size must be above zero, or next() would hand out empty pieces and never reach the
    // end.
    PatternSource(qint64 length, qsizetype piece) : _length(length), _piece(piece) {}
    // Hands out full pieces, then one shorter one for the rest, then none on each further call. A
    // length of 8 MiB + 7 (8388615) in pieces of 70000 gives 119 full pieces and a last one of
    // 58615 bytes. A length of 0 ends at the first call.
    QCoro::Task<std::optional<QByteArray>> next() override {
        if (_sent >= _length)
            co_return std::nullopt;
        const qsizetype n = qsizetype(std::min<qint64>(_piece, _length - _sent));
        QByteArray out = pattern(_sent, n);
        _sent += n;
        co_return out;
    }

private:
    qint64 _length;
    qsizetype _piece;
    qint64 _sent = 0;
};

// On failure the error is set and the hex stays empty, while the byte count still tells how far
// the body got.
struct Digest {
    QByteArray hex;
    qint64 bytes = 0;
    QString error;
};

// With a room, the bytes are read into a buffer of that size instead of taken as pieces.
QCoro::Task<Digest> digestOf(std::unique_ptr<ByteSource> source, qsizetype room = 0) {
    Digest digest;
    Sha256 sha;
    try {
        // The two ways of reading are not exclusive: after readInto() has reported the end with 0,
        // the loop on next() below still runs. A source that has ended must say so there too; any
        // bytes it still gave would be counted and would change the digest.
        if (room > 0) {
            QByteArray buffer(room, Qt::Uninitialized);
            while (const qsizetype n = co_await source->readInto(buffer.data(), room)) {
                // Wraps the buffer without copying. The view is valid only for this add(), since
                // the next readInto() overwrites the same memory.
                sha.add(QByteArray::fromRawData(buffer.constData(), n));
                digest.bytes += n;
            }
        }
        while (std::optional<QByteArray> piece = co_await source->next()) {
            sha.add(*piece);
            digest.bytes += piece->size();
        }
        digest.hex = sha.hex();
    } catch (const std::exception &e) {
        // The failure becomes a value instead of travelling on, so the scenario can finish and the
        // test can print the message next to the bytes that did arrive.
        digest.error = QString::fromUtf8(e.what());
    }
    co_return digest;
}

// ---- a hand-written peer ----

struct Reply {
    // Filled by RawPeer::reply() from what was on the wire, with chunked framing already removed
    // from the body.
    int status = 0;
    HttpHeaders headers;
    QByteArray body;
    QList<int> interim; // 1xx heads that came first
};

// Sends exact bytes to the server and reads its answers, to test it on the wire rather than
// through our own client.
class RawPeer {
public:
    // connectToHost() merely starts connecting. QTcpSocket buffers what is written meanwhile, so
    // callers may send() right after construction. Proxies are switched off so that a proxy
    // configured for the application can't get between the test and loopback.
    explicit RawPeer(quint16 port) {
        socket.setProxy(QNetworkProxy::NoProxy);
        socket.connectToHost(QHostAddress::LocalHost, port);
    }

    void send(const QByteArray &bytes) { socket.write(bytes); }

    // The next whole response; none when the connection ends first.
    // A response to HEAD has no body whatever its head says: bodiless skips reading one.
    QCoro::Task<std::optional<Reply>> reply(bool bodiless = false) {
        // Each pass parses everything received so far from the beginning with a new parser and
        // decoder. Nothing is taken out of the buffer until a response is whole, so a half-arrived
        // one costs just a repeat on the next tick, and bytes of a following response stay behind
        // for the next call.
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        QList<int> interim;
        while (std::chrono::steady_clock::now() < deadline) {
            received += socket.readAll();
            // Taken in the same turn as readAll(), with no suspension between. When it says the
            // connection is gone, the buffer already holds the last bytes, so a response that
            // arrived together with the close is still parsed below before none is returned.
            const bool open = socket.state() != QAbstractSocket::UnconnectedState;
            HttpResponseParser parser;
            if (parser.parse(received) == HttpResponseParser::Result::Complete) {
                Reply reply{parser.head().status, parser.head().headers, {}, interim};
                const QByteArray rest = received.mid(parser.headSize());
                // An interim head has no body. It is noted and cut off, and the loop goes round
                // without a pause, because the final head may already be in the buffer behind it.
                if (reply.status < 200) {
                    interim.append(reply.status);
                    received = rest;
                    continue;
                }
                // Must come before the framing is looked at: the head may announce a length or
                // chunks that will never follow, and waiting for them would end in none.
                if (bodiless) {
                    received = rest;
                    co_return reply;
                }
                if (parser.head().chunked) {
                    HttpChunkDecoder chunks;
                    qsizetype used = 0;
                    // The body decoded so far belongs to this pass's own reply and is thrown away
                    // if the last chunk isn't there yet. On Done, the used count marks where the
                    // next response begins. Any other verdict leads to another try, until the
                    // connection ends or patience runs out.
                    if (chunks.feed(rest, reply.body, used) == HttpChunkDecoder::Result::Done) {
                        received = rest.mid(used);
                        co_return reply;
                    }
                } else if (parser.head().contentLength) {
                    const qint64 length = *parser.head().contentLength;
                    // A body shorter than announced never satisfies this. If the server sends 4
                    // bytes of a promised 10 and closes, control falls through to the test of open
                    // below and the caller gets none, which failingHandler relies on.
                    if (rest.size() >= length) {
                        reply.body = rest.left(qsizetype(length));
                        received = rest.mid(qsizetype(length));
                        co_return reply;
                    }
                } else if (!open) { // the body ends with the connection
                    reply.body = rest;
                    received.clear();
                    co_return reply;
                }
            }
            if (!open)
                co_return std::nullopt;
            co_await tick();
        }
        co_return std::nullopt;
    }

    // Whether the server closes the connection (reading whatever comes first).
    QCoro::Task<bool> closed() {
        // Keeps adding to the received bytes while it waits, so a scenario can check afterwards
        // whether anything was sent before the close. False means the connection was still there
        // when patience ran out.
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            received += socket.readAll();
            if (socket.state() == QAbstractSocket::UnconnectedState)
                co_return true;
            co_await tick();
        }
        co_return false;
    }

    // Needed just where the socket itself must exist in its connected state; send() doesn't
    // require it. A refused connection isn't noticed early: the wait runs to its deadline and then
    // gives false.
    QCoro::Task<bool> connected() {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (socket.state() != QAbstractSocket::ConnectedState &&
               std::chrono::steady_clock::now() < deadline)
            co_await tick();
        co_return socket.state() == QAbstractSocket::ConnectedState;
    }

    QTcpSocket socket;
    // Bytes read from the socket but not yet taken by reply(), such as the second of two pipelined
    // answers.
    QByteArray received;
};

// The extra fields must each end in CRLF, because the blank line that closes the head is appended
// right after them. get("/last", "Connection: close\r\n") gives a request line, Host, Connection
// and the empty line.
QByteArray get(const QByteArray &target, const QByteArray &extra = {}) {
    return "GET " + target + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n";
}

// ---- handlers ----

// Answers with what it understood: method, path and the query items, and leaves any body unread.
QCoro::Task<> describe(std::shared_ptr<HttpRequest> request) {
    // Path and query come already decoded, so the answer shows what the parser made of them:
    // "/second?x=1&name=J%C3%B6rg+M" gives "GET /second x=1 name=Jörg M". It is also what
    // stillServes() expects for "/alive".
    QByteArray text = request->method() + ' ' + request->path().toUtf8();
    for (const HttpQuery::Item &item : request->query().items())
        text += ' ' + item.first.toUtf8() + '=' + item.second.toUtf8();
    HttpResponse &response = request->response();
    response.setHeader("Content-Type", "text/plain");
    co_await response.end(text);
}

// Sends its answer in three writes without announcing a length.
QCoro::Task<> streamPieces(std::shared_ptr<HttpRequest> request) {
    // Sets no framing, so the response layer picks one by the request. The tests expect chunks for
    // HTTP/1.1, a body that ends with the connection for HTTP/1.0, and no body at all for HEAD,
    // all from this same handler.
    HttpResponse &response = request->response();
    for (const char *piece : {"one,", "two,", "three"}) {
        const QByteArray bytes(piece);
        co_await response.write(bytes);
    }
    co_await response.close();
}

// Shared by a handler and its scenario to report what the handler saw. Both hold it by shared
// pointer, so either may finish first. Handlers set done after the other results, so a scenario
// that sees it true can read the rest.
struct Probe {
    bool done = false;
    bool timeout = false;
    QString error;
    qint64 bytes = 0;
    // Set by gatedDigest once it has asked for the first piece and stopped pulling; the scenario
    // starts measuring from there.
    bool open = false;
    // Holding the request here keeps it alive after its handler has returned, so that an answer
    // can still be written through it.
    std::shared_ptr<HttpRequest> held;
};

QCoro::Task<> readBodyInto(std::shared_ptr<HttpRequest> request, std::shared_ptr<Probe> probe,
                           qsizetype room = 0) {
    try {
        std::unique_ptr<ByteSource> body = request->body();
        char buffer[128];
        // The room must not exceed the 128 bytes of the buffer above; the test rows use 128 and 7.
        // As in digestOf, the loop on next() follows even after the buffered reads have come to a
        // clean end.
        if (room > 0) {
            while (const qsizetype n = co_await body->readInto(buffer, room))
                probe->bytes += n;
        }
        while (std::optional<QByteArray> piece = co_await body->next())
            probe->bytes += piece->size();
    } catch (const HttpTimeout &e) {
        // Timeouts are caught ahead of the general error so that the flag tells a peer that went
        // silent from one that closed the connection. bodyCutOff checks exactly this difference.
        probe->timeout = true;
        probe->error = e.message();
    } catch (const HttpError &e) {
        probe->error = e.message();
    }
    // Outside the try, so it is set whether the body ended well or broke off. The scenario waits
    // on it.
    probe->done = true;
}

// Writes a mebibyte at a time until the peer stops taking them.
QCoro::Task<> flood(std::shared_ptr<HttpRequest> request, std::shared_ptr<Probe> probe) {
    const QByteArray piece = pattern(0, 1 << 20);
    try {
        // Bounded at 1024 pieces of 1 MiB, 1 GiB in all, so the handler ends even if writing never
        // fails. Bytes are counted after each write has returned; the test demands a total below 1
        // GiB, which proves that a write was stopped.
        for (int i = 0; i < 1024; ++i) {
            co_await request->response().write(piece);
            probe->bytes += piece.size();
        }
    } catch (const HttpTimeout &e) {
        probe->timeout = true;
        probe->error = e.message();
    } catch (const HttpError &e) {
        probe->error = e.message();
    }
    probe->done = true;
}

QCoro::Task<> fail(std::shared_ptr<HttpRequest> request, QString mode) {
    HttpResponse &response = request->response();
    // "after head" writes first, so the head is already out when the exception is thrown. Any mode
    // not named here, such as "before head", goes straight to the throw with nothing sent, which
    // leaves the server free to answer 500.
    if (mode == u"after head") {
        const QByteArray bytes("partial");
        co_await response.write(bytes);
    } else if (mode == u"short body") {
        response.setContentLength(10);
        const QByteArray bytes("four");
        co_await response.write(bytes);
        co_return; // the server's own close finds the body short
    }
    throw std::runtime_error("handler failed");
}

// Keeps the request to answer later, as an event stream does.
QCoro::Task<> hold(std::shared_ptr<HttpRequest> request, std::shared_ptr<Probe> probe) {
    // Close-delimited framing suits a stream of unknown length: there is neither a length nor
    // chunks, and the end of the connection ends the body.
    request->response().setCloseDelimited();
    request->response().setHeader("Content-Type", "text/event-stream");
    co_await request->response().sendHeaders();
    // Stored after the head has been sent, since the scenario starts writing events as soon as it
    // sees the request here. Returning without close() leaves the response open.
    probe->held = request;
}

// Hashes the uploaded body as it comes, then answers with a generated body of the asked size
// and framing, and the upload's digest in a header.
QCoro::Task<> digestAndServe(std::shared_ptr<HttpRequest> request) {
    // The upload is read to its end before anything is written, because its digest goes into a
    // header and headers must be set before the first write sends the head.
    std::unique_ptr<ByteSource> body = request->body();
    // A missing or empty parameter becomes 0, which digestOf() takes as "read in pieces". The n
    // parameter below falls back to 0 in the same way, which means an empty answer.
    const qsizetype room =
        request->query().value(QStringLiteral("room")).value_or(QString()).toLongLong();
    Digest upload = co_await digestOf(std::move(body), room);
    HttpResponse &response = request->response();
    response.setHeader("x-upload-sha256", upload.hex);
    response.setHeader("x-upload-bytes", QByteArray::number(upload.bytes));
    const qint64 n = request->query().value(QStringLiteral("n")).value_or(QString()).toLongLong();
    const QString framing = request->query().value(QStringLiteral("framing")).value_or(QString());
    // Any other value, "chunked" included, sets nothing and leaves the choice to the response
    // layer, which uses chunks for an HTTP/1.1 request.
    if (framing == u"length")
        response.setContentLength(n);
    else if (framing == u"close")
        response.setCloseDelimited();
    // Each piece is cut by its absolute offset, so the client can check the whole against
    // patternDigest(n). For n = 6 MiB + 3 (6291459) there are 62 pieces of 100000 and one of
    // 91459. With n = 0 nothing is written, and close() alone has to produce the complete empty
    // answer.
    for (qint64 at = 0; at < n; at += 100000) {
        const QByteArray piece = pattern(at, qsizetype(std::min<qint64>(100000, n - at)));
        co_await response.write(piece);
    }
    co_await response.close();
}

// Answers at once and leaves the upload unread.
QCoro::Task<> refuseUpload(std::shared_ptr<HttpRequest> request) {
    // Never asks for the request's body. Whatever the client is still sending is left for the
    // server to drain, up to its limit, or cut off.
    request->response().setStatus(403);
    const QByteArray text("{\"error\":\"wrong length\"}");
    co_await request->response().end(text);
}

// Sends a head and a first piece, then dribbles more until the connection is gone.
QCoro::Task<> dribble(std::shared_ptr<HttpRequest> request, std::shared_ptr<Probe> probe) {
    try {
        // 2000 pieces at least one 5 ms tick apart take 10 s or more, far longer than the client
        // waits before it aborts. If the abort never reached the server, the loop would run out
        // with the error still empty, and abortScenario would report that.
        for (int i = 0; i < 2000; ++i) {
            const QByteArray piece(1000, 'd');
            co_await request->response().write(piece);
            co_await tick();
        }
    } catch (const HttpError &e) {
        probe->error = e.message();
    }
    probe->done = true;
}

// Opened by the scenario and polled by gatedDigest, which holds back its reading until then.
struct Gate {
    bool open = false;
};

// Pulls one piece, then waits for the gate before taking the rest; answers with the digest.
QCoro::Task<> gatedDigest(std::shared_ptr<HttpRequest> request, std::shared_ptr<Gate> gate,
                          std::shared_ptr<Probe> probe) {
    std::unique_ptr<ByteSource> body = request->body();
    Sha256 sha;
    // One piece is pulled first, so the body is known to be under way before reading stops. The
    // open flag is set afterwards even if the body was empty, so the scenario never waits for a
    // piece that can't come.
    std::optional<QByteArray> first = co_await body->next();
    if (first) {
        sha.add(*first);
        probe->bytes += first->size();
    }
    probe->open = true;
    while (!gate->open)
        co_await tick();
    while (std::optional<QByteArray> piece = co_await body->next()) {
        sha.add(*piece);
        probe->bytes += piece->size();
    }
    // The answer is the digest of everything pulled before and after the pause, so a byte lost
    // while the reader stood still shows up as a different digest.
    const QByteArray hex = sha.hex();
    co_await request->response().end(hex);
}

HttpServerLimits testLimits() {
    HttpServerLimits limits;
    // Generous, so that a slow machine (or valgrind) never trips them by accident; the tests of
    // the time-outs set their own short ones.
    limits.headerTimeout = 15s;
    // Three separate limits on one connection: time to receive a head, time without progress on a
    // body, and time a write may be stuck. The tests shorten one of them at a time, so that it is
    // clear which one fired.
    limits.readTimeout = 15s;
    limits.writeTimeout = 15s;
    return limits;
}

struct Served {
    // Starts a server on a free loopback port, with describe as its handler until a test installs
    // another. Port 0 lets the system choose, so the number is known only after listen(). A
    // constructor can't fail a test, so each test checks the listening flag itself.
    explicit Served(HttpServerLimits limits = testLimits()) {
        server.setLimits(limits);
        server.setHandler(describe);
        listening = server.listen(QHostAddress::LocalHost, 0);
        port = server.serverPort();
    }
    QUrl url(const QString &pathAndQuery) const {
        // The port is put in first and the path last, so percent escapes or even a "%1" inside the
        // path are not taken for placeholders. The path must already be encoded as it should go on
        // the wire.
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(pathAndQuery));
    }
    HttpServer server;
    bool listening = false;
    quint16 port = 0;
};

// Whether a fresh connection still gets a plain answer.
QCoro::Task<bool> stillServes(quint16 port) {
    // Used after something has gone wrong on another connection, to show that the damage stayed
    // there. It needs a handler that passes "/alive" to describe, which is why the tests' own
    // handlers send unknown paths there.
    RawPeer peer(port);
    peer.send(get("/alive"));
    std::optional<Reply> reply = co_await peer.reply();
    co_return reply && reply->status == 200 && reply->body == "GET /alive";
}

// ---- scenarios ----

struct KeepAliveResult {
    QList<Reply> replies;
    bool closedInBetween = false;
    bool closedAtEnd = false;
};

QCoro::Task<KeepAliveResult> keepAliveScenario(quint16 port) {
    KeepAliveResult result;
    RawPeer peer(port);
    // Four requests for one connection. If the ten unread body bytes of the first were not
    // drained, they would be parsed as the start of the second request line and the chain would
    // break there.
    const QList<QByteArray> requests = {
        // a body the handler leaves unread, drained before the next request
        "POST /first HTTP/1.1\r\nHost: test\r\nContent-Length: 10\r\n\r\n0123456789",
        get("/second?x=1&name=J%C3%B6rg+M"),
        get("/stream"),
        get("/last", "Connection: close\r\n"),
    };
    // The last two go out together (pipelined): each is answered in turn.
    for (int i = 0; i < requests.size(); ++i) {
        // The first two are sent one at a time, each after the previous answer. At i = 2 both
        // remaining requests go out in one write, and at i = 3 nothing is sent: that pass only
        // collects the answer to the request already queued at the server.
        if (i < 2)
            peer.send(requests[i]);
        else if (i == 2)
            peer.send(requests[2] + requests[3]);
        std::optional<Reply> reply = co_await peer.reply();
        if (!reply)
            break;
        result.replies.append(*reply);
        // Checked only for the first two answers, because the pipelined pair ends with
        // "Connection: close" and may already have closed the connection when the third answer is
        // read.
        if (i < 2 && peer.socket.state() != QAbstractSocket::ConnectedState)
            result.closedInBetween = true;
    }
    // The close is part of the expected result, as the last request asked for it.
    result.closedAtEnd = co_await peer.closed();
    co_return result;
}

struct FramingResult {
    std::optional<Reply> reply;
    bool closed = false;
};

QCoro::Task<FramingResult> framingScenario(quint16 port, QByteArray request, QByteArray body) {
    FramingResult result;
    RawPeer peer(port);
    peer.send(request);
    if (!body.isEmpty()) {
        // A peer that asked whether the body is wanted sends it once told so.
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        // Looks at bytesAvailable() without reading, so the interim head stays in the socket for
        // reply() to record. Sending the body straight away would make the test pass even if the
        // server never answered 100.
        while (peer.socket.bytesAvailable() == 0 && std::chrono::steady_clock::now() < deadline)
            co_await tick();
        peer.send(body);
    }
    // A response to HEAD may carry the framing headers of the full answer, so the peer has to be
    // told that no body will follow.
    result.reply = co_await peer.reply(request.startsWith("HEAD "));
    result.closed = co_await peer.closed();
    co_return result;
}

struct RefusalResult {
    std::optional<Reply> reply;
    bool closed = false;
    bool stillServes = false;
};

QCoro::Task<RefusalResult> refusalScenario(quint16 port, QByteArray request) {
    RefusalResult result;
    {
        // The inner block ends this peer's life before the server is tried again, so that the
        // second connection is judged on its own.
        RawPeer peer(port);
        peer.send(request);
        result.reply = co_await peer.reply();
        result.closed = co_await peer.closed();
    }
    result.stillServes = co_await stillServes(port);
    co_return result;
}

struct BackPressureResult {
    // -1 stands for "never measured" and fails the test's comparison, as happens when the
    // connection isn't made.
    qint64 unsentWhileStalled = -1;
    QByteArray digest;
    int status = 0;
};

QCoro::Task<BackPressureResult> backPressureScenario(quint16 port, QByteArray body,
                                                     std::shared_ptr<Gate> gate,
                                                     std::shared_ptr<Probe> probe) {
    BackPressureResult result;
    RawPeer peer(port);
    // The send buffer size below is an option of the real socket, so the connection has to exist
    // first.
    if (!(co_await peer.connected()))
        co_return result;
    // A small fixed send buffer keeps the kernel from absorbing the body on the sender's side.
    peer.socket.setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 64 * 1024);
    // QTcpSocket takes the whole 24 MiB into its own buffer at once. From then on, bytesToWrite()
    // tells how much has not yet been handed to the kernel, which is the quantity measured here.
    peer.send("POST /gated HTTP/1.1\r\nHost: test\r\nContent-Length: " +
              QByteArray::number(body.size()) + "\r\n\r\n" + body);
    while (!probe->open)
        co_await tick();
    // Wait until the sender makes no more headway: the server has stopped reading.
    qint64 last = -1;
    // Counts equal readings in a row, taken 20 ticks (at least 100 ms) apart. Since last starts at
    // -1, the first reading never counts as equal; five repeats mean at least half a second
    // without progress. Any movement sets the count back to 0, so a brief pause isn't mistaken for
    // a stall.
    int steady = 0;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (steady < 5 && std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < 20; ++i)
            co_await tick();
        const qint64 now = peer.socket.bytesToWrite();
        steady = now == last ? steady + 1 : 0;
        last = now;
    }
    // Measured before the gate opens; afterwards the handler drains the body and the figure falls
    // towards zero.
    result.unsentWhileStalled = peer.socket.bytesToWrite();
    gate->open = true;
    std::optional<Reply> reply = co_await peer.reply();
    if (reply) {
        result.status = reply->status;
        result.digest = reply->body;
    }
    co_return result;
}

struct CutOffResult {
    bool handlerDone = false;
    bool stillServes = false;
};

QCoro::Task<CutOffResult> cutOffScenario(quint16 port, QString mode, std::shared_ptr<Probe> probe) {
    CutOffResult result;
    {
        RawPeer peer(port);
        // Announces 1000 bytes and sends 300, so the server is left waiting for 700 that never
        // come.
        peer.send("POST /upload HTTP/1.1\r\nHost: test\r\nContent-Length: 1000\r\n\r\n" +
                  QByteArray(300, 'b'));
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        // The close waits until the handler has counted all 300 bytes, so the test shows data
        // first and then an error, not a race between the two. In the other mode nothing more is
        // done, and the server's read time-out has to end the wait.
        if (mode == u"closed") {
            while (probe->bytes < 300 && std::chrono::steady_clock::now() < deadline)
                co_await tick();
            peer.socket.disconnectFromHost();
        }
        while (!probe->done && std::chrono::steady_clock::now() < deadline)
            co_await tick();
        // Recorded while the peer still exists. Its destructor closes the connection, and in the
        // silent mode that would turn a time-out into a plain close.
        result.handlerDone = probe->done;
    }
    result.stillServes = co_await stillServes(port);
    co_return result;
}

struct NeverReadsResult {
    bool handlerDone = false;
    bool connectionsBack = false;
    bool stillServes = false;
};

QCoro::Task<NeverReadsResult> neverReadsScenario(HttpServer *server, std::shared_ptr<Probe> probe) {
    NeverReadsResult result;
    const quint16 port = server->serverPort();
    RawPeer peer(port);
    // The peer takes a few kilobytes and then nothing more.
    peer.socket.setReadBufferSize(4096);
    peer.send(get("/flood"));
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!probe->done && std::chrono::steady_clock::now() < deadline)
        co_await tick();
    result.handlerDone = probe->done;
    // The peer stays connected during this wait, so the count can only fall because the server
    // itself drops the connection. The deadline is shared with the wait above.
    while (server->connectionCount() > 0 && std::chrono::steady_clock::now() < deadline)
        co_await tick();
    result.connectionsBack = server->connectionCount() == 0;
    result.stillServes = co_await stillServes(port);
    co_return result;
}

struct SlowHeadResult {
    bool closed = false;
    QByteArray received;
};

QCoro::Task<SlowHeadResult> slowHeadScenario(quint16 port, QString mode) {
    SlowHeadResult result;
    RawPeer peer(port);
    if (mode == u"trickle") {
        // The head lacks its closing blank line, and each "x" sent below only lengthens a field
        // line that never ends. Bytes keep arriving well within any limit on silence, so what ends
        // this is a limit on the time for the whole head.
        peer.send("GET / HTTP/1.1\r\nHost: test\r\n");
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        // One byte every 50 ms: always moving, never done.
        while (peer.socket.state() == QAbstractSocket::ConnectedState &&
               peer.socket.bytesAvailable() == 0 && std::chrono::steady_clock::now() < deadline) {
            peer.send("x");
            for (int i = 0; i < 10; ++i)
                co_await tick();
        }
    }
    result.closed = co_await peer.closed();
    result.received = peer.received;
    co_return result;
}

struct BoundResult {
    bool firstTwoServed = false;
    bool thirdClosed = false;
    QByteArray thirdReceived;
    bool servedAfterOneLeft = false;
};

QCoro::Task<BoundResult> boundScenario(HttpServer *server) {
    BoundResult result;
    const quint16 port = server->serverPort();
    // Held by pointer so that it can be closed in the middle of the scenario while the second peer
    // stays connected.
    auto first = std::make_unique<RawPeer>(port);
    RawPeer second(port);
    first->send(get("/one"));
    second.send(get("/two"));
    const std::optional<Reply> one = co_await first->reply();
    const std::optional<Reply> two = co_await second.reply();
    // Both peers have their answers by now but remain connected. Idle kept-alive connections count
    // towards the bound too, and the third connection depends on that.
    result.firstTwoServed = one && two && one->status == 200 && two->status == 200;
    {
        // Sends nothing and just watches: the server is expected to close it without a byte of
        // answer.
        RawPeer third(port);
        result.thirdClosed = co_await third.closed();
        result.thirdReceived = third.received;
    }
    first.reset();
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    // The server learns of the close on a later turn of the loop. Without this wait the next
    // connection could arrive while the count is still 2 and be turned away like the third.
    while (server->connectionCount() > 1 && std::chrono::steady_clock::now() < deadline)
        co_await tick();
    result.servedAfterOneLeft = co_await stillServes(port);
    co_return result;
}

struct FailureResult {
    std::optional<Reply> reply;
    bool connectionKept = false;
    bool closed = false;
    bool stillServes = false;
};

QCoro::Task<FailureResult> failureScenario(quint16 port) {
    FailureResult result;
    {
        RawPeer peer(port);
        peer.send(get("/fail"));
        result.reply = co_await peer.reply();
        // The state alone isn't proof, since a close by the server may not have been noticed yet.
        // A second request on the same connection settles whether it was kept.
        if (result.reply && peer.socket.state() == QAbstractSocket::ConnectedState) {
            peer.send(get("/next"));
            const std::optional<Reply> next = co_await peer.reply();
            result.connectionKept = next && next->status == 200;
        } else {
            // Reached when no whole answer came or the connection is already down; closed() then
            // confirms that the server ended it and did not leave it hanging.
            result.closed = co_await peer.closed();
        }
    }
    result.stillServes = co_await stillServes(port);
    co_return result;
}

struct StreamResult {
    std::optional<Reply> reply;
    bool closed = false;
};

QCoro::Task<StreamResult> heldScenario(quint16 port, std::shared_ptr<Probe> probe) {
    StreamResult result;
    RawPeer peer(port);
    peer.send(get("/events"));
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!probe->held && std::chrono::steady_clock::now() < deadline)
        co_await tick();
    if (!probe->held)
        co_return result;
    // Written after the handler has ended, through the request it kept.
    std::shared_ptr<HttpRequest> request = std::exchange(probe->held, nullptr);
    for (const char *event : {"data: 1\n\n", "data: 2\n\n"}) {
        const QByteArray bytes(event);
        co_await request->response().write(bytes);
    }
    co_await request->response().close();
    request.reset();
    result.reply = co_await peer.reply();
    // No waiting is needed: a body without length or chunks is complete for reply() only once the
    // connection has ended.
    result.closed = peer.socket.state() == QAbstractSocket::UnconnectedState;
    co_return result;
}

struct ClientFailure {
    QString kind;
    QString message;
};

QCoro::Task<ClientFailure> clientFailure(QUrl url) {
    ClientFailure failure;
    HttpClient client;
    // Short on both counts, so that hanging peers fail quickly. Which of the two limits fires
    // decides the kind: failing to connect gives "unreachable", a connection without an answer
    // gives "timeout".
    client.setConnectTimeout(300ms);
    client.setResponseTimeout(300ms);
    try {
        std::unique_ptr<HttpClientResponse> response = co_await client.get(url);
        // An unexpected success is reported with its status, so a failed comparison shows what
        // came back.
        failure.kind = QStringLiteral("answer %1").arg(response->status());
    } catch (const HttpUnreachable &e) {
        failure.kind = QStringLiteral("unreachable");
        failure.message = e.message();
    } catch (const HttpTimeout &e) {
        failure.kind = QStringLiteral("timeout");
        failure.message = e.message();
    } catch (const HttpError &e) {
        failure.kind = QStringLiteral("error");
        failure.message = e.message();
    }
    co_return failure;
}

struct TransferResult {
    int status = 0;
    QByteArray uploadDigest;
    QByteArray uploadBytes;
    std::optional<qint64> contentLength;
    bool chunked = false;
    Digest download;
    QByteArray body;
    QString error;
};

QCoro::Task<TransferResult> transferScenario(QUrl url, qint64 upload, qsizetype room) {
    TransferResult result;
    HttpClient client;
    client.setConnectTimeout(5s);
    client.setResponseTimeout(30s);
    try {
        // The upload goes out in 70000-byte pieces while the server answers in pieces of 100000,
        // so neither side's cuts line up with the other's.
        HttpHeaders headers{{"Content-Type", "application/octet-stream"}};
        std::unique_ptr<ByteSource> body = std::make_unique<PatternSource>(upload, 70000);
        std::unique_ptr<HttpClientResponse> response =
            co_await client.post(url, std::move(body), upload, headers);
        result.status = response->status();
        result.uploadDigest = response->headers().value("x-upload-sha256");
        // Spelt with capitals here and in lower case by the server's handler, so the lookup also
        // has to ignore case.
        result.uploadBytes = response->headers().value("X-Upload-Bytes");
        result.contentLength = response->contentLength();
        result.chunked = response->headers().hasToken("transfer-encoding", "chunked");
        std::unique_ptr<ByteSource> download = response->body();
        // Read with the same room as the server uses for the upload, so one test row covers both
        // directions. An error in the middle of the download lands in the Digest, not in this
        // result's own error.
        result.download = co_await digestOf(std::move(download), room);
    } catch (const std::exception &e) {
        result.error = QString::fromUtf8(e.what());
    }
    // Outside the try, so the client is closed after a failure as well.
    client.close();
    co_return result;
}

QCoro::Task<TransferResult> getScenario(QUrl url) {
    TransferResult result;
    HttpClient client;
    try {
        std::unique_ptr<HttpClientResponse> response = co_await client.get(url);
        result.status = response->status();
        std::unique_ptr<ByteSource> body = response->body();
        // Collects the whole body in memory, which is fine for the short answers of the tests that
        // use this; large downloads go through digestOf() instead.
        result.body = co_await readAll(std::move(body));
    } catch (const std::exception &e) {
        result.error = QString::fromUtf8(e.what());
    }
    co_return result;
}

struct EarlyAnswerResult {
    int status = 0;
    QByteArray body;
    QString error;
};

QCoro::Task<EarlyAnswerResult> earlyAnswerScenario(QUrl url, qint64 upload) {
    EarlyAnswerResult result;
    HttpClient client;
    client.setResponseTimeout(10s);
    try {
        // The answer comes while most of this body is still unsent. The client has to notice it
        // during the upload and treat the broken-off sending as no error of its own.
        std::unique_ptr<ByteSource> body = std::make_unique<PatternSource>(upload, 65536);
        const HttpHeaders headers;
        std::unique_ptr<HttpClientResponse> response =
            co_await client.post(url, std::move(body), upload, headers);
        result.status = response->status();
        std::unique_ptr<ByteSource> answer = response->body();
        result.body = co_await readAll(std::move(answer));
    } catch (const std::exception &e) {
        result.error = QString::fromUtf8(e.what());
    }
    co_return result;
}

struct AbortResult {
    int status = 0;
    qint64 firstPiece = 0;
    QString error;
    bool serverSawIt = false;
};

QCoro::Task<AbortResult> abortScenario(QUrl url, std::shared_ptr<Probe> probe) {
    AbortResult result;
    HttpClient client;
    try {
        std::unique_ptr<HttpClientResponse> response = co_await client.get(url);
        result.status = response->status();
        std::unique_ptr<ByteSource> body = response->body();
        // Waiting for a first piece makes sure the abort strikes in the middle of a body and not
        // before the answer. A stream that ended at once is recorded as -1, which the test
        // rejects.
        std::optional<QByteArray> first = co_await body->next();
        result.firstPiece = first ? first->size() : -1;
        // The client is the timer's context object, so the call is dropped if the client is gone
        // before the 20 ms are up.
        QTimer::singleShot(20ms, &client, &HttpClient::abort);
        while (std::optional<QByteArray> piece = co_await body->next())
            Q_UNUSED(piece); // drained until the abort breaks the stream
    } catch (const HttpError &e) {
        result.error = e.message();
    }
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!probe->done && std::chrono::steady_clock::now() < deadline)
        co_await tick();
    // A handler that ran through all its pieces would be done too, but without an error. Only both
    // together show that the server noticed the lost connection.
    result.serverSawIt = probe->done && !probe->error.isEmpty();
    co_return result;
}

struct WebSocketResult {
    QString echoed;
    QString upgradePath;
    QString upgradeQuery;
    bool plainStillServed = false;
    std::optional<Reply> refused;
};

struct WebSocketSide {
    // Never listens on a port of its own. It receives connections that the HTTP server has already
    // accepted, through handleConnection().
    QWebSocketServer sockets{QStringLiteral("test"), QWebSocketServer::NonSecureMode};
    QString path;
    QString query;
};

QCoro::Task<> upgrade(std::shared_ptr<HttpRequest> request, WebSocketSide *side) {
    // Refusing is an ordinary HTTP answer on the same connection; the socket is never taken over.
    if (request->path() == u"/refuse") {
        request->response().setStatus(400);
        co_await request->response().close();
        co_return;
    }
    side->path = request->path();
    side->query = request->query().value(QStringLiteral("fromId")).value_or(QString());
    // From here the socket belongs to the taker, and handleConnection() passes it on to the
    // QWebSocketServer, which carries out the WebSocket handshake itself. The path and query are
    // therefore copied before the handover. A null socket is simply left alone.
    QTcpSocket *socket = request->takeSocket();
    if (socket)
        side->sockets.handleConnection(socket);
}

QCoro::Task<WebSocketResult> webSocketScenario(quint16 port) {
    WebSocketResult result;
    bool connected = false;
    QWebSocket client;
    client.setProxy(QNetworkProxy::NoProxy);
    // The lambdas refer to locals of this coroutine. Those are declared before the client and so
    // are destroyed after it, which means no signal can reach a dead variable.
    QObject::connect(&client, &QWebSocket::connected, [&connected] { connected = true; });
    QObject::connect(&client, &QWebSocket::textMessageReceived,
                     [&result](const QString &text) { result.echoed = text; });
    // arg() replaces the placeholder with the lowest number, here %1. The "%20" would count as
    // number 20 and is left as it is, so it reaches the server as an escaped space.
    client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/signal?fromId=abc%20d").arg(port)));
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!connected && std::chrono::steady_clock::now() < deadline)
        co_await tick();
    client.sendTextMessage(QStringLiteral("ping"));
    while (result.echoed.isEmpty() && std::chrono::steady_clock::now() < deadline)
        co_await tick();
    client.close();
    // Ordinary requests must still reach the normal handler when an upgrade handler is installed.
    result.plainStillServed = co_await stillServes(port);
    RawPeer peer(port);
    peer.send(get("/refuse", "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             "Sec-WebSocket-Version: 13\r\n"));
    result.refused = co_await peer.reply();
    co_return result;
}

struct UpgradedBoundResult {
    bool bothUpgraded = false;
    bool thirdClosed = false;
    QByteArray thirdReceived;
    bool servedAfterOneClosed = false;
};

// Two WebSockets taken over by the upgrade handler fill a bound of two connections for as long
// as they are open.
QCoro::Task<UpgradedBoundResult> upgradedBoundScenario(HttpServer *server) {
    UpgradedBoundResult result;
    const quint16 port = server->serverPort();
    // As in boundScenario, a pointer lets one of the two go while the other stays open.
    auto first = std::make_unique<QWebSocket>();
    QWebSocket second;
    for (QWebSocket *socket : {first.get(), &second}) {
        socket->setProxy(QNetworkProxy::NoProxy);
        socket->open(QUrl(QStringLiteral("ws://127.0.0.1:%1/signal").arg(port)));
    }
    const auto open = [&] {
        return first->state() == QAbstractSocket::ConnectedState &&
               second.state() == QAbstractSocket::ConnectedState;
    };
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!open() && std::chrono::steady_clock::now() < deadline)
        co_await tick();
    result.bothUpgraded = open();
    {
        RawPeer third(port);
        // Unlike the third peer in boundScenario, this one sends a full request, and it must still
        // be closed without any answer.
        third.send(get("/three"));
        result.thirdClosed = co_await third.closed();
        result.thirdReceived = third.received;
    }
    // Starts the closing handshake; the server's count drops only when the socket it handed over
    // is really gone, hence the wait below. The second WebSocket stays open, so the count settles
    // at 1.
    first->close();
    deadline = std::chrono::steady_clock::now() + kPatience;
    while (server->connectionCount() > 1 && std::chrono::steady_clock::now() < deadline)
        co_await tick();
    result.servedAfterOneClosed = co_await stillServes(port);
    co_return result;
}

QString joinQuery(const HttpQuery &query) {
    QStringList parts;
    // Keeps order and repeated names, so a comparison catches items that were merged or sorted:
    // "x=1&z&x=2" becomes "x=1|z=|x=2".
    for (const HttpQuery::Item &item : query.items())
        parts.append(item.first + u'=' + item.second);
    return parts.join(u'|');
}

// ---- a scripted server for the client's kept-alive connections ----

// Answers each request by its path, as a server of another make might: "/ok" keeps the
// connection; "/close" says "Connection: close"; "/old" answers as HTTP/1.0; "/until-close"
// ends its body with the connection; "/drop-idle" answers and then closes the idle connection;
// "/race" answers, and the next request on that connection is met by a close; "/cut" stops
// half-way through its body; "/big" sends a long body; "/slow" waits until two of them are
// waiting. Every body names the connection that carried it ("c1", "c2", ...).
class ScriptedServer : public QObject {
public:
    ScriptedServer() {
        listener.setProxy(QNetworkProxy::NoProxy);
        listener.listen(QHostAddress::LocalHost, 0);
        connect(&listener, &QTcpServer::newConnection, this, [this] {
            // One signal can stand for several waiting connections, so all of them are taken.
            while (QTcpSocket *socket = listener.nextPendingConnection()) {
                // Numbers are given in order of acceptance, starting at 1. The state is shared
                // into the lambda and lives as long as the signal connection, so no table of
                // connections is needed. The sockets become children of this object and die with
                // it.
                auto state = std::make_shared<Connection>(Connection{++connections, {}, false});
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, this,
                        [this, socket, state] { _serve(socket, state.get()); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QUrl url(const QString &path) const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(listener.serverPort()).arg(path));
    }

    QTcpServer listener;
    int connections = 0;
    int askedToClose = 0; // request heads that said "Connection: close"
    // Requests for "/slow" still without an answer: the socket and the number of its connection.
    QList<std::pair<QTcpSocket *, int>> slow;

private:
    struct Connection {
        int number;
        QByteArray received;
        // Set by "/race". The next complete request on this connection is met by a close in place
        // of an answer.
        bool closeOnNext;
    };
    void _answer(QTcpSocket *socket, int number, const QByteArray &status,
                 const QByteArray &extra = {}) {
        // The body is just the connection's number, for example "c2", and the extra fields must
        // each end in CRLF. Comparing bodies tells the tests which requests shared a connection.
        const QByteArray body = "c" + QByteArray::number(number);
        socket->write(status + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n" +
                      extra + "\r\n" + body);
    }
    void _serve(QTcpSocket *socket, Connection *state) {
        state->received += socket->readAll();
        // One readyRead may bring part of a request or several at once. The loop serves as many
        // whole ones as there are and leaves the remainder for the next signal.
        for (;;) {
            const qsizetype end = state->received.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QByteArray head = state->received.left(end);
            HttpRequestParser parser;
            parser.parse(state->received);
            const qint64 length = parser.head().contentLength.value_or(0);
            // The request is taken only when its body is there too. A POST with 10 bytes of body
            // needs the head, the 4 bytes of the blank line and 10 more; until then nothing is
            // removed from the buffer.
            if (state->received.size() < end + 4 + length)
                return;
            state->received.remove(0, end + 4 + length);
            // The search text starts with a line break, so it matches only at the start of a field
            // and not inside some other value.
            if (head.toLower().contains("\r\nconnection: close"))
                ++askedToClose;
            // Comes after the request has been consumed and before any byte of an answer. The
            // client sees a connection that looked usable close on it without a response.
            if (state->closeOnNext) {
                socket->disconnectFromHost();
                return;
            }
            const QByteArray path = head.split(' ').value(1);
            if (path == "/close") {
                _answer(socket, state->number, "HTTP/1.1 200 OK", "Connection: close\r\n");
                socket->disconnectFromHost();
                return;
            } else if (path == "/old") {
                // The server leaves this connection open. It is up to the client to see from the
                // version that it must not be used again.
                _answer(socket, state->number, "HTTP/1.0 200 OK");
            } else if (path == "/until-close") {
                socket->write("HTTP/1.1 200 OK\r\n\r\nc" + QByteArray::number(state->number));
                socket->disconnectFromHost();
                return;
            } else if (path == "/drop-idle") {
                // Nothing in the head warns of the close, so the client may put the connection
                // into its pool first and learn of the close later.
                _answer(socket, state->number, "HTTP/1.1 200 OK");
                socket->disconnectFromHost();
                return;
            } else if (path == "/race") {
                _answer(socket, state->number, "HTTP/1.1 200 OK");
                state->closeOnNext = true;
            } else if (path == "/cut") {
                // Promises 100 bytes and sends 10. As part of the answer has already arrived, the
                // client can't quietly ask again and has to report a loss.
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
                socket->disconnectFromHost();
                return;
            } else if (path == "/big") {
                // Large enough that a reader who stops after the first piece leaves most of it
                // behind on the connection.
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: 4000000\r\n\r\n" +
                              QByteArray(4000000, 'b'));
            } else if (path == "/slow") {
                slow.append({socket, state->number});
                // Neither is answered until both are here. If the second request were queued
                // behind the first on one connection, it would not be sent until the first was
                // answered, and both would wait in vain. The list is emptied before the answers go
                // out.
                if (slow.size() == 2) {
                    for (const auto &[waiting, number] : std::exchange(slow, {}))
                        _answer(waiting, number, "HTTP/1.1 200 OK");
                }
            } else {
                _answer(socket, state->number, "HTTP/1.1 200 OK");
            }
        }
    }
};

// One request through the pool: the body, or "lost"/"error: ..." for a failure. A step written
// "POST /x" sends a small body, "again /x" one that may be sent twice; "part /x" reads only the
// first piece of the body and lets go.
QCoro::Task<QString> pooledStep(std::shared_ptr<HttpConnectionPool> pool, ScriptedServer *server,
                                QString step) {
    // Each step has a client of its own and shares only the pool, so a connection used twice can
    // only have come from there.
    HttpClient client;
    client.setPool(pool);
    client.setConnectTimeout(5s);
    client.setResponseTimeout(kPatience);
    client.setIdleTimeout(kPatience);
    const bool post = step.startsWith(u"POST ");
    const bool again = step.startsWith(u"again ");
    const bool part = step.startsWith(u"part ");
    // The last word of the step is the path: "POST /ok" and "/ok" both give "/ok".
    const QString path = step.section(u' ', -1);
    try {
        // Not one conditional expression: GCC 12 mishandles co_await in both of its arms.
        std::unique_ptr<HttpClientResponse> response;
        if (post)
            response = co_await client.post(server->url(path), QByteArray("0123456789"));
        else if (again)
            response = co_await client.postRepeatable(server->url(path), QByteArray("0123456789"),
                                                      HttpHeaders());
        else
            response = co_await client.get(server->url(path));
        std::unique_ptr<ByteSource> body = response->body();
        if (part) {
            // Returning here destroys the body and the response with data still to come. Such a
            // connection must not go back to the pool, or the leftover bytes would be read as the
            // next answer.
            std::optional<QByteArray> first = co_await body->next();
            co_return first ? QStringLiteral("part") : QStringLiteral("nothing");
        }
        QByteArray all;
        while (std::optional<QByteArray> piece = co_await body->next())
            all += *piece;
        co_return QString::fromLatin1(all);
    } catch (const HttpConnectionLost &) {
        // Reported apart from other errors, since the "/cut" row expects exactly this kind.
        co_return QStringLiteral("lost");
    } catch (const HttpError &e) {
        co_return QStringLiteral("error: ") + e.message();
    }
}

QCoro::Task<QStringList> pooledScenario(ScriptedServer *server, QStringList steps) {
    // One pool for all the steps of a row; its idle connections carry over from each step to the
    // next.
    auto pool = std::make_shared<HttpConnectionPool>();
    QStringList out;
    for (const QString &step : std::as_const(steps)) {
        if (step == u"both slow") {
            // Two at once while one connection is idle: the second never queues behind the
            // first on it, it gets a connection of its own.
            QCoro::Task<QString> a = pooledStep(pool, server, QStringLiteral("/slow"));
            QCoro::Task<QString> b = pooledStep(pool, server, QStringLiteral("/slow"));
            const QString first = co_await std::move(a);
            const QString second = co_await std::move(b);
            out.append(first + QLatin1Char('+') + second);
            continue;
        }
        if (step == u"wait idle gone") {
            // The server's close reaches the pool on a later turn of the loop.
            const auto deadline = std::chrono::steady_clock::now() + kPatience;
            while (pool->idleCount() > 0 && std::chrono::steady_clock::now() < deadline)
                co_await tick();
            out.append(QStringLiteral("idle %1").arg(pool->idleCount()));
            continue;
        }
        // Named: GCC 12 mishandles temporaries that live across a co_await.
        QCoro::Task<QString> task = pooledStep(pool, server, step);
        const QString result = co_await std::move(task);
        out.append(result);
    }
    co_return out;
}

} // namespace

// Most tests follow one shape: a Served with limits suited to the case, a handler that shares a
// Probe or Gate with the scenario, one call of run(), then checks on the result in the test
// itself. Checks stay out of the coroutines because QVERIFY and QCOMPARE leave the function with a
// plain return, which a coroutine can't have.
class TestHttp : public QObject {
    Q_OBJECT

private slots:
    void parseRequest_data();
    void parseRequest();
    void parseResponse_data();
    void parseResponse();
    void queryRoundTrip();

    void keepAlive();
    void framing_data();
    void framing();
    void refusesMalformedHeads_data();
    void refusesMalformedHeads();
    void bodyBackPressure();
    void bodyCutOff_data();
    void bodyCutOff();
    void peerThatNeverReads();
    void slowHeads_data();
    void slowHeads();
    void connectionBound();
    void failingHandler_data();
    void failingHandler();
    void headerValuesAreChecked();
    void heldRequestStreams();
    void webSocketUpgrade();
    void upgradedSocketsCount();

    void clientQueryReachesServer();
    void clientFailures_data();
    void clientFailures();
    void streamedTransfer_data();
    void streamedTransfer();
    void earlyAnswerDuringUpload();
    void clientAbort();
    void pooledConnections_data();
    void pooledConnections();
    void pooledAgainstOurServer();
};

void TestHttp::parseRequest_data() {
    QTest::addColumn<QByteArray>("input");
    // For refused heads this is the status the server should answer with, and the remaining
    // columns are ignored.
    QTest::addColumn<int>("status"); // 0: accepted
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("query");
    QTest::addColumn<qint64>("length"); // -1: none
    QTest::addColumn<bool>("upgrade");

    const QByteArray host = "Host: a\r\n";
    // Connection is given as a list in which Upgrade is only one entry, so the parser has to look
    // for the token and not compare the whole value.
    const QByteArray ws = "Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    QTest::newRow("plain") << "GET / HTTP/1.1\r\n" + host + "\r\n"
                           << 0 << QByteArray("GET") << "/"
                           << "" << -1LL << false;
    // Plus means a space in the query but stays a plus in the path, while %2B is a real plus in
    // both: "y=a+b%2Bc" reads "a b+c". The empty item between the two ampersands vanishes, "z"
    // without an equals sign has an empty value, and both x items are kept in order.
    QTest::newRow("percent and plus")
        << "GET /a%20b/%C3%A9+?x=1&y=a+b%2Bc&&z&x=2&%C3%BC=%E2%82%AC HTTP/1.1\r\n" + host + "\r\n"
        << 0 << QByteArray("GET") << "/a b/é+"
        << "x=1|y=a b+c|z=|x=2|ü=€" << -1LL << false;
    // Covers three leniencies at once: lines ended by LF alone, blank lines before the request
    // line, and a field name in odd case.
    QTest::newRow("bare line feeds, stray blank lines")
        << QByteArray("\r\n\nPOST /m HTTP/1.1\ncontent-LENGTH: 5\nHost: a\n\n") << 0
        << QByteArray("POST") << "/m"
        << "" << 5LL << false;
    // The scheme and the authority are dropped; handlers see just the path and the query.
    QTest::newRow("absolute form") << "GET http://host:53530/p/q?a=b HTTP/1.1\r\n" + host + "\r\n"
                                   << 0 << QByteArray("GET") << "/p/q"
                                   << "a=b" << -1LL << false;
    QTest::newRow("HTTP/1.0 without Host")
        << QByteArray("GET /old HTTP/1.0\r\n\r\n") << 0 << QByteArray("GET") << "/old"
        << "" << -1LL << false;
    QTest::newRow("value white space trimmed")
        << "PUT /x HTTP/1.1\r\nContent-Length: \t 12 \t\r\n" + host + "\r\n"
        << 0 << QByteArray("PUT") << "/x"
        << "" << 12LL << false;
    QTest::newRow("websocket") << "GET /signal?fromId=1 HTTP/1.1\r\n" + host + ws +
                                      "Sec-WebSocket-Version: 13\r\n\r\n"
                               << 0 << QByteArray("GET") << "/signal"
                               << "fromId=1" << -1LL << true;
    // An upgrade that doesn't qualify is no error to the parser. This row and the next two are
    // accepted as ordinary requests with the upgrade flag off.
    QTest::newRow("websocket, other version")
        << "GET /signal HTTP/1.1\r\n" + host + ws + "Sec-WebSocket-Version: 8\r\n\r\n"
        << 0 << QByteArray("GET") << "/signal"
        << "" << -1LL << false;
    QTest::newRow("websocket, short key")
        << "GET /signal HTTP/1.1\r\n" + host +
               "Upgrade: websocket\r\nConnection: upgrade\r\nSec-WebSocket-Key: c2hvcnQ=\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n"
        << 0 << QByteArray("GET") << "/signal"
        << "" << -1LL << false;
    QTest::newRow("websocket by POST")
        << "POST /signal HTTP/1.1\r\n" + host + ws + "Sec-WebSocket-Version: 13\r\n\r\n"
        << 0 << QByteArray("POST") << "/signal"
        << "" << -1LL << false;

    // Fills the columns that a refused head never reaches, so a row needs just its input and the
    // expected status.
    const auto bad = [&](const char *name, const QByteArray &input, int status) {
        QTest::newRow(name) << input << status << QByteArray() << QString() << QString() << -1LL
                            << false;
    };
    bad("two spaces", "GET  / HTTP/1.1\r\n" + host + "\r\n", 400);
    bad("no version", "GET /\r\n" + host + "\r\n", 400);
    bad("trailing space", "GET / HTTP/1.1 \r\n" + host + "\r\n", 400);
    bad("method with a slash", "GE/T / HTTP/1.1\r\n" + host + "\r\n", 400);
    // A well-formed version that isn't supported gives 505, while the next row, which isn't HTTP
    // at all, gives 400.
    bad("version 2", "GET / HTTP/2.0\r\n" + host + "\r\n", 505);
    bad("not HTTP", "GET / HTTX/1.1\r\n" + host + "\r\n", 400);
    bad("relative target", "GET index.html HTTP/1.1\r\n" + host + "\r\n", 400);
    bad("raw UTF-8 in target", "GET /\xc3\xa9 HTTP/1.1\r\n" + host + "\r\n", 400);
    bad("fragment", "GET /a#b HTTP/1.1\r\n" + host + "\r\n", 400);
    bad("bad escape", "GET /%zz HTTP/1.1\r\n" + host + "\r\n", 400);
    bad("cut escape", "GET /a%4 HTTP/1.1\r\n" + host + "\r\n", 400);
    bad("escaped NUL", "GET /a%00b HTTP/1.1\r\n" + host + "\r\n", 400);
    bad("bad UTF-8 in query", "GET /?a=%C3 HTTP/1.1\r\n" + host + "\r\n", 400);
    bad("field without colon", "GET / HTTP/1.1\r\n" + host + "Broken\r\n\r\n", 400);
    bad("space before colon", "GET / HTTP/1.1\r\n" + host + "Name : v\r\n\r\n", 400);
    bad("folded line", "GET / HTTP/1.1\r\n" + host + "A: b\r\n c\r\n\r\n", 400);
    // The NUL is built as a one-byte array, because a string literal converted to QByteArray would
    // end at it.
    bad("NUL in value", "GET / HTTP/1.1\r\n" + host + "A: b" + QByteArray(1, '\0') + "c\r\n\r\n",
        400);
    bad("bare CR", "GET / HTTP/1.1\r\n" + host + "A: b\rc\r\n\r\n", 400);
    // Refused although both values agree: any repeated length counts as ambiguous framing, as does
    // the list "3, 3" below.
    bad("two equal lengths",
        "POST / HTTP/1.1\r\n" + host + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 400);
    bad("conflicting lengths",
        "POST / HTTP/1.1\r\n" + host + "Content-Length: 3\r\ncontent-length: 4\r\n\r\n", 400);
    bad("length list", "POST / HTTP/1.1\r\n" + host + "Content-Length: 3, 3\r\n\r\n", 400);
    bad("negative length", "POST / HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n", 400);
    bad("signed length", "POST / HTTP/1.1\r\n" + host + "Content-Length: +1\r\n\r\n", 400);
    // Twenty digits, beyond the largest signed 64-bit value of 9223372036854775807. It must be
    // refused and not wrapped or clamped.
    bad("overflowing length",
        "POST / HTTP/1.1\r\n" + host + "Content-Length: 99999999999999999999\r\n\r\n", 400);
    bad("empty length", "POST / HTTP/1.1\r\n" + host + "Content-Length:\r\n\r\n", 400);
    // A chunked upload alone is answered with 411, asking for a length. Together with a length it
    // is contradictory and becomes 400, so the parser can't decide on the first of the two fields.
    bad("chunked body", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", 411);
    bad("chunked and length",
        "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
        400);
    bad("no Host", "GET / HTTP/1.1\r\n\r\n", 400);
    bad("two Hosts", "GET / HTTP/1.1\r\n" + host + host + "\r\n", 400);
    bad("odd expectation", "POST / HTTP/1.1\r\n" + host + "Expect: magic\r\n\r\n", 417);
    // There is no Host field either, yet the answer is 414: the length of the request line is
    // judged before the fields.
    bad("request line too long", "GET /" + QByteArray(70000, 'a') + " HTTP/1.1\r\n\r\n", 414);
    bad("header block too large",
        "GET / HTTP/1.1\r\n" + host + "x-corvane-meta: " + QByteArray(70000, 'm') + "\r\n\r\n",
        431);
    // The 300 fields add up to less than 3 KB, far below any size limit tested here, so this row
    // can only fail on the number of fields.
    QByteArray many = "GET / HTTP/1.1\r\n" + host;
    for (int i = 0; i < 300; ++i)
        many += "X-" + QByteArray::number(i) + ": v\r\n";
    bad("too many fields", many + "\r\n", 431);
}

void TestHttp::parseRequest() {
    QFETCH(QByteArray, input);
    QFETCH(int, status);
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QString, query);
    QFETCH(qint64, length);
    QFETCH(bool, upgrade);

    HttpRequestParser whole;
    const auto result = whole.parse(input);
    if (status != 0) {
        QCOMPARE(result, HttpRequestParser::Result::Error);
        QCOMPARE(whole.errorStatus(), status);
    } else {
        QCOMPARE(result, HttpRequestParser::Result::Complete);
        const HttpRequestHead &head = whole.head();
        QCOMPARE(head.method, method);
        QCOMPARE(head.path, path);
        QCOMPARE(joinQuery(head.query), query);
        QCOMPARE(head.contentLength.value_or(-1), length);
        QCOMPARE(head.webSocketUpgrade, upgrade);
        // Whatever follows the head is left for the body.
        HttpRequestParser withBody;
        // The head size must point exactly behind the blank line; the server uses it to find where
        // the body begins.
        QCOMPARE(withBody.parse(input + "BODY"), HttpRequestParser::Result::Complete);
        QCOMPARE(withBody.headSize(), input.size());
    }

    // The same verdict when the bytes come one at a time.
    HttpRequestParser trickled;
    // Each call passes a longer prefix from the very beginning, not just the new byte. A verdict
    // must not come too early with another status: in the row with chunked and a length, answering
    // 411 as soon as Transfer-Encoding was seen would differ from the 400 for the whole head.
    auto step = HttpRequestParser::Result::NeedMore;
    for (qsizetype n = 1; n <= input.size() && step == HttpRequestParser::Result::NeedMore; ++n)
        step = trickled.parse(QByteArrayView(input).first(n));
    QCOMPARE(step, result);
    QCOMPARE(trickled.errorStatus(), whole.errorStatus());
    if (status == 0) {
        QCOMPARE(trickled.head().path, whole.head().path);
        QCOMPARE(trickled.head().query, whole.head().query);
        QCOMPARE(trickled.headSize(), whole.headSize());
    }
}

void TestHttp::parseResponse_data() {
    QTest::addColumn<QByteArray>("input");
    // Rows with a broken chunked body still have 200 here: the head is fine, and the fault shows
    // only in the decoder.
    QTest::addColumn<int>("status"); // 0: malformed head
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("bodyOk");

    QTest::newRow("length") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")
                            << 200 << QByteArray("hello") << true;
    QTest::newRow("no reason") << QByteArray("HTTP/1.1 204\r\n\r\n") << 204 << QByteArray() << true;
    // Sizes are hexadecimal: E is 14 bytes, among them two line breaks that belong to the data.
    // The extension after the semicolon and the trailer field are consumed without showing up in
    // the body.
    QTest::newRow("chunked with extension and trailer")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "4\r\nWiki\r\n5;name=x\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n"
                      "0\r\nTrailer: yes\r\n\r\n")
        << 200 << QByteArray("Wikipedia in\r\n\r\nchunks.") << true;
    QTest::newRow("chunk size not hex")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n")
        << 200 << QByteArray() << false;
    // After the 2 announced bytes, a "c" stands where the line break must be.
    QTest::newRow("chunk longer than its size")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n")
        << 200 << QByteArray() << false;
    // The digits exceed what a signed 64-bit size can hold, so the decoder must fail on the size
    // line itself and not wait for data.
    QTest::newRow("huge chunk size")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "fffffffffffffffff\r\n")
        << 200 << QByteArray() << false;
    QTest::newRow("two lengths") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n"
                                               "Content-Length: 2\r\n\r\nab")
                                 << 0 << QByteArray() << false;
    QTest::newRow("gzip coding") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n")
                                 << 0 << QByteArray() << false;
    QTest::newRow("status of two digits")
        << QByteArray("HTTP/1.1 20 OK\r\n\r\n") << 0 << QByteArray() << false;
    QTest::newRow("not HTTP") << QByteArray("ICY 200 OK\r\n\r\n") << 0 << QByteArray() << false;
}

void TestHttp::parseResponse() {
    QFETCH(QByteArray, input);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, bodyOk);

    HttpResponseParser parser;
    const auto result = parser.parse(input);
    if (status == 0) {
        QCOMPARE(result, HttpResponseParser::Result::Error);
        return;
    }
    QCOMPARE(result, HttpResponseParser::Result::Complete);
    QCOMPARE(parser.head().status, status);
    const QByteArray rest = input.mid(parser.headSize());
    if (!parser.head().chunked) {
        // A missing length counts as 0, which suits the 204 row.
        QCOMPARE(rest.left(qsizetype(parser.head().contentLength.value_or(0))), body);
        return;
    }
    // The chunk decoder, fed a byte at a time, agrees with one fed everything at once.
    QByteArray whole, trickled;
    HttpChunkDecoder all, single;
    qsizetype used = 0;
    const auto verdict = all.feed(rest, whole, used);
    auto step = HttpChunkDecoder::Result::NeedMore;
    // Unlike the head parsers, the decoder remembers where it was, so it gets each byte once and
    // not a growing prefix. The loop stops at the first verdict, and the two decoders have to
    // agree on it.
    for (qsizetype i = 0; i < rest.size() && step == HttpChunkDecoder::Result::NeedMore; ++i) {
        qsizetype one = 0;
        step = single.feed(QByteArrayView(rest).sliced(i, 1), trickled, one);
    }
    QCOMPARE(step, verdict);
    if (bodyOk) {
        QCOMPARE(verdict, HttpChunkDecoder::Result::Done);
        // All input is used up, including the trailer and the last blank line. A rest left over
        // would be taken for the start of the next response on a kept connection.
        QCOMPARE(used, rest.size());
        QCOMPARE(whole, body);
        QCOMPARE(trickled, body);
    } else {
        // What was decoded before the error is not compared; only the verdict counts for a broken
        // body.
        QCOMPARE(verdict, HttpChunkDecoder::Result::Error);
    }
}

void TestHttp::queryRoundTrip() {
    // What our side encodes, our side reads back the same, "+" and "&" included.
    const HttpQuery query{{"fromName", "Ana + Bo & Co = 100%"},
                          {"fromKey", "AbC-_9"},
                          {"empty", ""},
                          {"ümlaut", "日本"}};
    HttpRequestParser parser;
    const QByteArray head = "GET /p?" + query.toEncoded() + " HTTP/1.1\r\nHost: a\r\n\r\n";
    QCOMPARE(parser.parse(head), HttpRequestParser::Result::Complete);
    QCOMPARE(parser.head().query, query);
    // An item with an empty value is present, while a name that doesn't occur gives no value at
    // all. Callers can tell the two apart.
    QCOMPARE(parser.head().query.value("empty"), std::optional<QString>(QString()));
    QVERIFY(!parser.head().query.value("absent"));
}

void TestHttp::keepAlive() {
    Served served;
    QVERIFY(served.listening);
    served.server.setHandler([](std::shared_ptr<HttpRequest> request) {
        return request->path() == u"/stream" ? streamPieces(request) : describe(request);
    });
    const std::optional<KeepAliveResult> result = run(keepAliveScenario(served.port));
    QVERIFY(result);
    QCOMPARE(result->replies.size(), 4);
    QCOMPARE(result->replies[0].body, QByteArray("POST /first"));
    QCOMPARE(result->replies[1].body, QString("GET /second x=1 name=Jörg M").toUtf8());
    QCOMPARE(result->replies[2].body, QByteArray("one,two,three"));
    // The handler named no length, and the connection has to stay usable for the pipelined request
    // behind it, so the body needs chunks to mark its end.
    QVERIFY(result->replies[2].headers.hasToken("Transfer-Encoding", "chunked"));
    QCOMPARE(result->replies[3].body, QByteArray("GET /last"));
    QVERIFY(result->replies[3].headers.hasToken("connection", "close"));
    QVERIFY(!result->closedInBetween);
    QVERIFY(result->closedAtEnd);
}

void TestHttp::framing_data() {
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("upload"); // sent after an interim answer
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("uploaded");
    QTest::addColumn<bool>("continued");

    // Runs the same handler as the GET row, so the three writes must be swallowed without reaching
    // the wire.
    QTest::newRow("HEAD has no body")
        << QByteArray("HEAD /stream HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
        << QByteArray() << QByteArray() << QByteArray() << false;
    QTest::newRow("HTTP/1.0 ends with the connection")
        << QByteArray("GET /stream HTTP/1.0\r\n\r\n") << QByteArray() << QByteArray("one,two,three")
        << QByteArray() << false;
    // With n=0 and length framing the answer is an empty body of known length, and the digest
    // headers carry the proof that the 5 uploaded bytes arrived.
    QTest::newRow("100-continue")
        << QByteArray("POST /digest?n=0&framing=length HTTP/1.1\r\nHost: t\r\n"
                      "Expect: 100-continue\r\nContent-Length: 5\r\nConnection: close\r\n\r\n")
        << QByteArray("hello") << QByteArray() << QByteArray("5") << true;
}

void TestHttp::framing() {
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, upload);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, uploaded);
    QFETCH(bool, continued);
    Served served;
    QVERIFY(served.listening);
    served.server.setHandler([](std::shared_ptr<HttpRequest> request) {
        return request->path() == u"/stream" ? streamPieces(request) : digestAndServe(request);
    });
    const std::optional<FramingResult> result = run(framingScenario(served.port, request, upload));
    QVERIFY(result);
    QVERIFY(result->reply);
    QCOMPARE(result->reply->status, 200);
    QCOMPARE(result->reply->body, body);
    QCOMPARE(result->reply->headers.value("x-upload-bytes"),
             uploaded.isEmpty() ? QByteArray() : uploaded);
    // Compares the whole list, so both a missing 100 and a repeated one would fail, as would an
    // interim answer nobody asked for.
    QCOMPARE(result->reply->interim, continued ? QList<int>{100} : QList<int>{});
    QVERIFY(!result->reply->headers.contains("Transfer-Encoding"));
    QVERIFY(result->closed);
}

void TestHttp::refusesMalformedHeads_data() {
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::newRow("malformed request line")
        << QByteArray("GET  / HTTP/1.1\r\nHost: a\r\n\r\n") << 400;
    // Bytes that are no text but do end in a line break, so the parser gets a complete first line
    // and can refuse it at once.
    QTest::newRow("TLS hello") << QByteArray("\x16\x03\x01\x02\xa5\x01\x02\x02\xa1\x03\x03\r\n")
                               << 400;
    QTest::newRow("malformed field")
        << QByteArray("GET / HTTP/1.1\r\nHost: a\r\nNo colon\r\n\r\n") << 400;
    QTest::newRow("two lengths")
        << QByteArray("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nContent-Length: 3\r\n"
                      "\r\nabc")
        << 400;
    QTest::newRow("chunked upload")
        << QByteArray("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "3\r\nabc\r\n0\r\n\r\n")
        << 411;
    QTest::newRow("version 2") << QByteArray("GET / HTTP/2.0\r\nHost: a\r\n\r\n") << 505;
    // At 2 MiB the refusal comes while the peer is still sending. The answer has to reach it
    // nevertheless, so the server can't simply drop the connection with input unread.
    QTest::newRow("oversized header block")
        << "GET / HTTP/1.1\r\nHost: a\r\nx-corvane-meta: " + QByteArray(2 << 20, 'm') + "\r\n\r\n"
        << 431;
    // 20000 bytes is well below the 70000 used for oversized heads in the parser rows, and as an
    // upgrade request it is refused already.
    QTest::newRow("oversized upgrade")
        << "GET /signal HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
           "Cookie: " +
               QByteArray(20000, 'c') + "\r\n\r\n"
        << 431;
    // The line never ends, so it has to be refused on its length alone; waiting for the line break
    // would end in the header time-out instead.
    QTest::newRow("endless request line") << "POST /" + QByteArray(2 << 20, 'p') << 414;
}

void TestHttp::refusesMalformedHeads() {
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    Served served;
    QVERIFY(served.listening);
    const std::optional<RefusalResult> result = run(refusalScenario(served.port, request));
    QVERIFY(result);
    QVERIFY(result->reply);
    QCOMPARE(result->reply->status, status);
    QVERIFY(result->reply->headers.hasToken("Connection", "close"));
    QVERIFY(result->closed);
    QVERIFY(result->stillServes);
}

void TestHttp::bodyBackPressure() {
    HttpServerLimits limits = testLimits();
    // A small read buffer in the server, so that a stalled handler soon stops the reading from the
    // socket.
    limits.readBufferSize = 64 * 1024;
    Served served(limits);
    QVERIFY(served.listening);
    auto gate = std::make_shared<Gate>();
    auto probe = std::make_shared<Probe>();
    served.server.setHandler([gate, probe](std::shared_ptr<HttpRequest> request) {
        return gatedDigest(request, gate, probe);
    });
    // 24 MiB, so the check below asks for more than 12 MiB still unsent, well above what the
    // kernel's buffers can take in.
    const qint64 size = 24 * 1024 * 1024;
    const QByteArray body = pattern(0, qsizetype(size));
    const std::optional<BackPressureResult> result =
        run(backPressureScenario(served.port, body, gate, probe));
    QVERIFY(result);
    // While the handler does not pull, the server stops reading: most of the body is still with
    // the sender (network buffers hold some megabytes at most).
    QVERIFY2(result->unsentWhileStalled > size / 2,
             qPrintable(QString::number(result->unsentWhileStalled)));
    QCOMPARE(result->status, 200);
    QCOMPARE(result->digest, patternDigest(size));
}

void TestHttp::bodyCutOff_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<qsizetype>("room"); // read into a buffer of this size; 0: as pieces
    QTest::newRow("peer closes") << "closed" << qsizetype(0);
    QTest::newRow("peer goes silent") << "stalled" << qsizetype(0);
    QTest::newRow("peer closes, read into a buffer") << "closed" << qsizetype(128);
    // 300 isn't a multiple of 7 (42 reads of 7 leave 6), so at least one read must return less
    // than it was asked for. Those bytes have to be delivered before the error, or the count would
    // fall short of 300.
    QTest::newRow("peer goes silent, read into a buffer") << "stalled" << qsizetype(7);
}

void TestHttp::bodyCutOff() {
    QFETCH(QString, mode);
    QFETCH(qsizetype, room);
    HttpServerLimits limits = testLimits();
    limits.readTimeout = 300ms;
    Served served(limits);
    QVERIFY(served.listening);
    auto probe = std::make_shared<Probe>();
    served.server.setHandler([probe, room](std::shared_ptr<HttpRequest> request) {
        return request->path() == u"/upload" ? readBodyInto(request, probe, room)
                                             : describe(request);
    });
    const std::optional<CutOffResult> result = run(cutOffScenario(served.port, mode, probe));
    QVERIFY(result);
    QVERIFY(result->handlerDone);
    QCOMPARE(probe->bytes, 300);
    QVERIFY(!probe->error.isEmpty());
    // Both modes end in an error; only the silent peer may be reported as a time-out.
    QCOMPARE(probe->timeout, mode == u"stalled");
    QVERIFY(result->stillServes);
}

void TestHttp::peerThatNeverReads() {
    HttpServerLimits limits = testLimits();
    limits.writeTimeout = 300ms;
    Served served(limits);
    QVERIFY(served.listening);
    auto probe = std::make_shared<Probe>();
    served.server.setHandler([probe](std::shared_ptr<HttpRequest> request) {
        return request->path() == u"/flood" ? flood(request, probe) : describe(request);
    });
    const std::optional<NeverReadsResult> result = run(neverReadsScenario(&served.server, probe));
    QVERIFY(result);
    QVERIFY(result->handlerDone);
    // The write must fail through the write time-out and not through a closed connection, as the
    // peer is still there.
    QVERIFY2(probe->timeout, qPrintable(probe->error));
    QVERIFY(probe->bytes < 1024LL * 1024 * 1024);
    QVERIFY(result->connectionsBack);
    QVERIFY(result->stillServes);
}

void TestHttp::slowHeads_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QByteArray>("answer");
    // A connection that never sent anything is closed without a word, while one that had begun a
    // request is told 408.
    QTest::newRow("silent connection") << "silent" << QByteArray();
    QTest::newRow("head that trickles") << "trickle" << QByteArray("HTTP/1.1 408 ");
}

void TestHttp::slowHeads() {
    QFETCH(QString, mode);
    QFETCH(QByteArray, answer);
    HttpServerLimits limits = testLimits();
    limits.headerTimeout = 500ms;
    Served served(limits);
    QVERIFY(served.listening);
    const std::optional<SlowHeadResult> result = run(slowHeadScenario(served.port, mode));
    QVERIFY(result);
    QVERIFY(result->closed);
    if (answer.isEmpty())
        QCOMPARE(result->received, QByteArray());
    else
        QVERIFY2(result->received.startsWith(answer), result->received.constData());
    // The client sees the close as the server makes it; the server counts the connection gone
    // when its own socket reports the close, on a later turn of the loop.
    QTRY_COMPARE_WITH_TIMEOUT(served.server.connectionCount(), 0, 2000);
}

void TestHttp::connectionBound() {
    HttpServerLimits limits = testLimits();
    // The two kept connections use up the bound entirely, so the third is the first one over it.
    limits.maxConnections = 2;
    Served served(limits);
    QVERIFY(served.listening);
    const std::optional<BoundResult> result = run(boundScenario(&served.server));
    QVERIFY(result);
    QVERIFY(result->firstTwoServed);
    QVERIFY(result->thirdClosed);
    QCOMPARE(result->thirdReceived, QByteArray());
    QVERIFY(result->servedAfterOneLeft);
}

void TestHttp::failingHandler_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("status"); // 0: no whole answer
    QTest::newRow("throws before the head") << "before head" << 500;
    // Once the head is out, the status can't be changed any more. Cutting the connection is the
    // only way left to tell the peer that the body isn't whole.
    QTest::newRow("throws half-way through") << "after head" << 0;
    QTest::newRow("body shorter than its length") << "short body" << 0;
}

void TestHttp::failingHandler() {
    QFETCH(QString, mode);
    QFETCH(int, status);
    Served served;
    QVERIFY(served.listening);
    served.server.setHandler([mode](std::shared_ptr<HttpRequest> request) {
        return request->path() == u"/fail" ? fail(request, mode) : describe(request);
    });
    const std::optional<FailureResult> result = run(failureScenario(served.port));
    QVERIFY(result);
    if (status != 0) {
        QVERIFY(result->reply);
        QCOMPARE(result->reply->status, status);
        QCOMPARE(result->reply->body, QByteArray());
        // Since the 500 was sent as a complete answer, the connection is still in step and serves
        // the next request.
        QVERIFY(result->connectionKept);
    } else {
        QVERIFY(!result->reply); // the peer never takes a cut-off body for a whole one
        QVERIFY(result->closed);
    }
    QVERIFY(result->stillServes);
}

// Values often carry outside input: one with CR, LF or NUL is refused when it is set, so that it
// can neither add fields of its own nor cost the answer that was under way.
QCoro::Task<> setBadHeaders(std::shared_ptr<HttpRequest> request) {
    HttpResponse &response = request->response();
    int refused = 0;
    // Four bad values, each tried with setHeader() and addHeader(), so 8 refusals are expected.
    // The last one is given its length, because otherwise it would end at the NUL and be a
    // harmless "a".
    for (const QByteArray &value : {QByteArray("a\r\nSet-Cookie: x=1"), QByteArray("a\nb"),
                                    QByteArray("a\rb"), QByteArray("a\0b", 3)}) {
        try {
            response.setHeader("x-name", value);
        } catch (const HttpError &) {
            ++refused;
        }
        try {
            response.addHeader("x-name", value);
        } catch (const HttpError &) {
            ++refused;
        }
    }
    // A tab is allowed within a value, so this must not throw. It also shows that the response is
    // still usable after the refusals.
    response.setHeader("x-plain", "a\tb c");
    co_await response.end(QByteArray::number(refused));
}

void TestHttp::headerValuesAreChecked() {
    Served served;
    QVERIFY(served.listening);
    served.server.setHandler(setBadHeaders);
    const std::optional<TransferResult> result = run(getScenario(served.url("/")));
    QVERIFY(result);
    QVERIFY2(result->error.isEmpty(), qPrintable(result->error));
    QCOMPARE(result->status, 200);
    QCOMPARE(result->body, QByteArray("8"));
}

void TestHttp::heldRequestStreams() {
    Served served;
    QVERIFY(served.listening);
    auto probe = std::make_shared<Probe>();
    served.server.setHandler(
        [probe](std::shared_ptr<HttpRequest> request) { return hold(request, probe); });
    const std::optional<StreamResult> result = run(heldScenario(served.port, probe));
    QVERIFY(result);
    QVERIFY(result->reply);
    QCOMPARE(result->reply->status, 200);
    // Neither framing header may appear, since the body ends with the connection.
    QVERIFY(!result->reply->headers.contains("Content-Length"));
    QVERIFY(!result->reply->headers.contains("Transfer-Encoding"));
    QCOMPARE(result->reply->body, QByteArray("data: 1\n\ndata: 2\n\n"));
    QVERIFY(result->closed);
}

void TestHttp::webSocketUpgrade() {
    Served served;
    QVERIFY(served.listening);
    WebSocketSide side;
    QObject::connect(&side.sockets, &QWebSocketServer::newConnection, &side.sockets, [&side] {
        QWebSocket *socket = side.sockets.nextPendingConnection();
        // The added "!" proves that the text went through the server's side and isn't just the
        // client's own message.
        QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                         [socket](const QString &text) { socket->sendTextMessage(text + "!"); });
        QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    });
    served.server.setUpgradeHandler(
        [&side](std::shared_ptr<HttpRequest> request) { return upgrade(request, &side); });
    const std::optional<WebSocketResult> result = run(webSocketScenario(served.port));
    QVERIFY(result);
    QCOMPARE(side.path, QString("/signal"));
    QCOMPARE(side.query, QString("abc d"));
    QCOMPARE(result->echoed, QString("ping!"));
    QVERIFY(result->plainStillServed);
    QVERIFY(result->refused);
    QCOMPARE(result->refused->status, 400);
}

void TestHttp::upgradedSocketsCount() {
    HttpServerLimits limits = testLimits();
    limits.maxConnections = 2;
    Served served(limits);
    QVERIFY(served.listening);
    WebSocketSide side;
    QObject::connect(&side.sockets, &QWebSocketServer::newConnection, &side.sockets, [&side] {
        QWebSocket *socket = side.sockets.nextPendingConnection();
        QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    });
    served.server.setUpgradeHandler(
        [&side](std::shared_ptr<HttpRequest> request) { return upgrade(request, &side); });
    const std::optional<UpgradedBoundResult> result = run(upgradedBoundScenario(&served.server));
    QVERIFY(result);
    QVERIFY(result->bothUpgraded);
    QVERIFY(result->thirdClosed);
    QCOMPARE(result->thirdReceived, QByteArray());
    QVERIFY(result->servedAfterOneClosed);
}

void TestHttp::clientQueryReachesServer() {
    Served served;
    QVERIFY(served.listening);
    const HttpQuery query{{"fromName", "Ana + Bo & Co = 100%"}, {"fromPort", "53530"}};
    // httpUrl() is given the path and the query in decoded form. Reading the same text back from
    // the server shows that both ends agree on the escaping of spaces, plus, ampersand, equals and
    // percent signs.
    const QUrl url = httpUrl(QStringLiteral("127.0.0.1"), served.port, "/a b/ü", query);
    const std::optional<TransferResult> result = run(getScenario(url));
    QVERIFY(result);
    QVERIFY2(result->error.isEmpty(), qPrintable(result->error));
    QCOMPARE(result->status, 200);
    QCOMPARE(QString::fromUtf8(result->body),
             QString("GET /a b/ü fromName=Ana + Bo & Co = 100% fromPort=53530"));
}

void TestHttp::clientFailures_data() {
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QString>("kind");
    QTest::newRow("accepts and never answers") << "silent"
                                               << "timeout";
    QTest::newRow("nobody listens") << "closed"
                                    << "unreachable";
    QTest::newRow("connection never completes") << "backlog"
                                                << "unreachable";
}

void TestHttp::clientFailures() {
    QFETCH(QString, peer);
    QFETCH(QString, kind);
    QTcpServer silent;
    QList<int> descriptors;
    quint16 port = 0;
    if (peer == u"silent") {
        // Connections are completed, but nothing here ever reads or writes on them, so the client
        // waits for an answer in vain.
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        port = silent.serverPort();
    } else if (peer == u"closed") {
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        port = silent.serverPort();
        // Listening first and closing again yields a port number on which nobody answers now.
        silent.close();
    } else {
        // A listener that never accepts, its queue already full: new connections hang.
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port field is zero, so the system picks one; getsockname() below reads back which.
        QCOMPARE(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        QCOMPARE(::listen(listener, 0), 0);
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
        port = ntohs(address.sin_port);
        descriptors.append(listener);
        // Non-blocking, so that connect() returns at once even for a filler that is itself left
        // hanging. All descriptors must stay open until the client has failed, as closing one
        // could make room in the queue.
        for (int i = 0; i < 2; ++i) {
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof address);
            descriptors.append(filler);
        }
    }
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/").arg(port));
    const std::optional<ClientFailure> failure = run(clientFailure(url));
    // Closed before the checks, because a failing QVERIFY returns from the function at that point.
    for (const int descriptor : descriptors)
        ::close(descriptor);
    QVERIFY(failure);
    QCOMPARE(failure->kind, kind);
    if (kind == u"unreachable")
        QVERIFY2(failure->message.contains(u"unreachable"), qPrintable(failure->message));
}

void TestHttp::streamedTransfer_data() {
    QTest::addColumn<qint64>("upload");
    QTest::addColumn<qint64>("download");
    QTest::addColumn<QString>("framing");
    QTest::addColumn<qsizetype>("room"); // both bodies read into buffers of this size; 0: pieces
    // The odd 7 and 3 bytes make the last piece a short one in both directions.
    QTest::newRow("exact length") << qint64(8 << 20) + 7 << qint64(6 << 20) + 3 << "length"
                                  << qsizetype(0);
    QTest::newRow("chunked") << qint64(3 << 20) << qint64(5 << 20) + 1 << "chunked" << qsizetype(0);
    QTest::newRow("until close") << qint64(1) << qint64(2 << 20) << "close" << qsizetype(0);
    QTest::newRow("empty both ways") << qint64(0) << qint64(0) << "length" << qsizetype(0);
    QTest::newRow("exact length into buffers")
        << qint64(8 << 20) + 7 << qint64(6 << 20) + 3 << "length" << qsizetype(1 << 20);
    // 70001 is one byte more than the upload's pieces and doesn't divide the 100000 of the
    // download's, so buffer ends keep falling at other places within the pieces.
    QTest::newRow("chunked into odd buffers")
        << qint64(3 << 20) + 1 << qint64(1 << 20) + 5 << "chunked" << qsizetype(70001);
    QTest::newRow("empty into buffers") << qint64(0) << qint64(0) << "close" << qsizetype(4096);
}

void TestHttp::streamedTransfer() {
    QFETCH(qint64, upload);
    QFETCH(qint64, download);
    QFETCH(QString, framing);
    QFETCH(qsizetype, room);
    Served served;
    QVERIFY(served.listening);
    served.server.setHandler(digestAndServe);
    // The room goes to the server through the query and to the client as an argument, so both ends
    // read in the same way.
    const QUrl url = served.url(
        QStringLiteral("/transfer?n=%1&framing=%2&room=%3").arg(download).arg(framing).arg(room));
    const std::optional<TransferResult> result = run(transferScenario(url, upload, room));
    QVERIFY(result);
    QVERIFY2(result->error.isEmpty(), qPrintable(result->error));
    QCOMPARE(result->status, 200);
    QCOMPARE(result->uploadBytes, QByteArray::number(upload));
    QCOMPARE(result->uploadDigest, patternDigest(upload));
    QVERIFY2(result->download.error.isEmpty(), qPrintable(result->download.error));
    QCOMPARE(result->download.bytes, download);
    QCOMPARE(result->download.hex, patternDigest(download));
    // Together with the next line this pins down the framing: a length only for "length", chunks
    // only for "chunked", and neither for "close".
    QCOMPARE(result->contentLength.has_value(), framing == u"length");
    QCOMPARE(result->chunked, framing == u"chunked");
}

void TestHttp::earlyAnswerDuringUpload() {
    HttpServerLimits limits = testLimits();
    // The upload is 64 MiB, so the server will not read it to the end after its answer. The client
    // has to get the 403 even though its sending is cut short.
    limits.maxDrainBytes = 1024 * 1024;
    Served served(limits);
    QVERIFY(served.listening);
    served.server.setHandler(refuseUpload);
    const std::optional<EarlyAnswerResult> result =
        run(earlyAnswerScenario(served.url("/relay-file"), 64 << 20));
    QVERIFY(result);
    QVERIFY2(result->error.isEmpty(), qPrintable(result->error));
    QCOMPARE(result->status, 403);
    QCOMPARE(result->body, QByteArray("{\"error\":\"wrong length\"}"));
}

void TestHttp::clientAbort() {
    Served served;
    QVERIFY(served.listening);
    auto probe = std::make_shared<Probe>();
    served.server.setHandler(
        [probe](std::shared_ptr<HttpRequest> request) { return dribble(request, probe); });
    const std::optional<AbortResult> result = run(abortScenario(served.url("/dribble"), probe));
    QVERIFY(result);
    QCOMPARE(result->status, 200);
    QVERIFY(result->firstPiece > 0);
    // The client's own abort must be named as such, so that callers can tell it from a connection
    // lost by the other side.
    QVERIFY2(result->error.contains(u"aborted"), qPrintable(result->error));
    QVERIFY(result->serverSawIt);
}

void TestHttp::pooledConnections_data() {
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("results");
    QTest::newRow("kept and reused")
        << QStringList{"/ok", "/ok", "/ok"} << QStringList{"c1", "c1", "c1"};
    QTest::newRow("server says close")
        << QStringList{"/close", "/ok", "/ok"} << QStringList{"c1", "c2", "c2"};
    QTest::newRow("HTTP/1.0 answer") << QStringList{"/old", "/ok"} << QStringList{"c1", "c2"};
    QTest::newRow("body ends with the connection")
        << QStringList{"/until-close", "/ok"} << QStringList{"c1", "c2"};
    QTest::newRow("server closed the idle connection")
        << QStringList{"/drop-idle", "wait idle gone", "/ok"} << QStringList{"c1", "idle 0", "c2"};
    // The pooled connection is closed just as "/ok" is sent on it. A GET whose answer has not
    // begun is sent again on a new connection, and the step sees nothing of the failure.
    QTest::newRow("server closes as the next request comes")
        << QStringList{"/race", "/ok", "/ok"} << QStringList{"c1", "c2", "c2"};
    // Here the answer had already started, so it isn't repeated: the step reports "lost" and the
    // connection is not used again.
    QTest::newRow("server stops mid-response")
        << QStringList{"/ok", "/cut", "/ok"} << QStringList{"c1", "lost", "c2"};
    QTest::newRow("body not read to its end")
        << QStringList{"part /big", "/ok"} << QStringList{"part", "c2"};
    // A plain POST doesn't risk an idle connection that may be closing, because its body could not
    // be sent twice. It opens c2 although c1 is idle, and the "/ok" after it is expected on c2.
    QTest::newRow("a body goes on a new connection")
        << QStringList{"/ok", "POST /ok", "/ok"} << QStringList{"c1", "c2", "c2"};
    QTest::newRow("a body that may go twice is kept")
        << QStringList{"again /ok", "again /ok", "/ok"} << QStringList{"c1", "c1", "c1"};
    // A body marked as repeatable may use the pool, and when c1 closes without an answer the whole
    // request goes out again on c2.
    QTest::newRow("a body that may go twice goes again when the server closes")
        << QStringList{"again /race", "again /ok", "again /ok"} << QStringList{"c1", "c2", "c2"};
    QTest::newRow("no pipelining") << QStringList{"/ok", "both slow"} << QStringList{"c1", "c1+c2"};
}

void TestHttp::pooledConnections() {
    QFETCH(QStringList, steps);
    QFETCH(QStringList, results);
    ScriptedServer server;
    QVERIFY(server.listener.isListening());
    const std::optional<QStringList> got = run(pooledScenario(&server, steps));
    QVERIFY(got);
    QCOMPARE(*got, results);
    // A pooled request never asks the server to close.
    QCOMPARE(server.askedToClose, 0);
}

void TestHttp::pooledAgainstOurServer() {
    HttpServerLimits limits = testLimits();
    Served served(limits);
    QVERIFY(served.listening);
    // Each connection of the client has its own local port, so the size of this set is the number
    // of connections used.
    QSet<quint16> ports;
    QStringList closeAsked;
    served.server.setHandler([&](std::shared_ptr<HttpRequest> request) {
        ports.insert(request->remotePort());
        if (request->headers().hasToken("Connection", "close"))
            closeAsked.append(request->path());
        return describe(request);
    });
    auto pool = std::make_shared<HttpConnectionPool>();
    const auto fetch = [&](const QString &path, bool pooled) {
        // All that the coroutine needs comes in as parameters, which are copied into its frame.
        // Captures would belong to the lambda object, and that may be gone when the coroutine
        // resumes.
        return run([](QUrl url, std::shared_ptr<HttpConnectionPool> pool) -> QCoro::Task<QString> {
            HttpClient client;
            if (pool)
                client.setPool(pool);
            try {
                std::unique_ptr<HttpClientResponse> response = co_await client.get(url);
                std::unique_ptr<ByteSource> body = response->body();
                // The body has to be read to its end for the connection to return to the pool,
                // even though its content doesn't matter here.
                const Digest digest = co_await digestOf(std::move(body));
                Q_UNUSED(digest);
                co_return QString::number(response->status());
            } catch (const HttpError &e) {
                co_return e.message();
            }
        }(served.url(path), pooled ? pool : nullptr));
    };
    for (int i = 0; i < 5; ++i)
        QCOMPARE(fetch(QStringLiteral("/n%1").arg(i), true).value_or(""), QString("200"));
    QCOMPARE(ports.size(), 1);
    QCOMPARE(served.server.connectionCount(), 1);
    QCOMPARE(pool->idleCount(), 1);
    QVERIFY(closeAsked.isEmpty());
    // Without a pool every request still says "Connection: close", and the server honours it.
    QCOMPARE(fetch("/plain", false).value_or(""), QString("200"));
    QCOMPARE(closeAsked, QStringList{"/plain"});
    QCOMPARE(ports.size(), 2);
    // The server notices the client's close a little later, hence the retries. The one connection
    // that remains is the idle one in the pool.
    QTRY_COMPARE_WITH_TIMEOUT(served.server.connectionCount(), 1, 20000);

    // A kept connection that stays silent for the server's header time-out is dropped by the
    // server, whatever the pool would allow, and the pool lets it go; the next request opens a
    // new one.
    limits.headerTimeout = 300ms;
    Served strict(limits);
    QVERIFY(strict.listening);
    strict.server.setHandler(describe);
    // Lets idle connections stay for 600 s, so that within this test only the server's 300 ms
    // limit can end one.
    auto longPool = std::make_shared<HttpConnectionPool>(8, 600s);
    const auto strictFetch = [&] {
        return run([](QUrl url, std::shared_ptr<HttpConnectionPool> pool) -> QCoro::Task<int> {
            HttpClient client;
            client.setPool(pool);
            std::unique_ptr<HttpClientResponse> response = co_await client.get(url);
            std::unique_ptr<ByteSource> body = response->body();
            co_await digestOf(std::move(body));
            co_return response->status();
        }(strict.url("/strict"), longPool));
    };
    QCOMPARE(strictFetch().value_or(0), 200);
    QCOMPARE(longPool->idleCount(), 1);
    // First the server drops the silent connection, then the pool notices the close. The last
    // fetch is made after both and so can't be sent on the old connection.
    QTRY_COMPARE_WITH_TIMEOUT(strict.server.connectionCount(), 0, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(longPool->idleCount(), 0, 20000);
    QCOMPARE(strictFetch().value_or(0), 200);
}

// Runs the tests under a QCoreApplication, which sockets and timers need for their event loop,
// without any display. The moc include must follow the class, because it is declared with Q_OBJECT
// in this source file and has no header for moc to work on.
QTEST_GUILESS_MAIN(TestHttp)
#include "test_http.moc"
