// Browser access on a real device server over loopback: the gate and its Host check, the page
// and fonts, the API guards, pairing with its limits, sessions in a cookie and in the settings
// file, and the event stream with its coalesced pushes. Requests are written by hand, byte for
// byte, so that every header is exactly what the case says.
#include "browser/web_access.h"
#include "method_channel.h"
#include "raw_http.h"
#include "settings.h"
#include "test_devices.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QTcpSocket>

namespace {
// Reads the sessions from the settings and not from the running controller, so a test can tell
// what was saved from what is only in memory. A missing key reads as an empty list.
QJsonArray storedSessions(const Node &node) {
    const QString text =
        node.env.settings->string(QStringLiteral("web_sessions")).value_or(QStringLiteral("[]"));
    return QJsonDocument::fromJson(text.toUtf8()).array();
}

// Method and argument are taken by value because a coroutine keeps such parameters in its own
// frame; calls is a plain pointer, so the test's list must outlive the task. The method name is
// put into the argument's map, so one entry holds both it and the notice's fields.
QCoro::Task<QVariant> recordNotice(QList<QVariantMap> *calls, QString method, QVariant argument) {
    QVariantMap call = argument.toMap();
    call.insert("method", method);
    calls->append(call);
    co_return QVariant();
}

} // namespace

// Drives device servers with requests from several loopback addresses and checks replies,
// sessions, settings and notices. Qt Test runs the private slots in the order declared,
// initTestCase first and cleanupTestCase last, and feeds the rows of a _data slot to the slot it
// is named after. Cases that move time or restart the device make a Node of their own, so they
// cannot age or end the session that the others share through _node and _token.
class TestWebAccess : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void rawRequests_data();
    void rawRequests();
    void pairingAllowedAndDenied();
    void pairingNames_data();
    void pairingNames();
    void browserNames_data();
    void browserNames();
    void codeDigits();
    void busyAndPerAddressLimits();
    void fewAddressesCannotKeepTheDeviceBusy();
    void pairingLifeAndSessionLife();
    void sessionWritesAtMostOnceAMinute();
    void cookieRenewedOnceADayOfUse();
    void storedDigestsOnly();
    void pushesAreCoalesced();
    void turningOffClosesStreams();
    void removingClosesItsStream();
    void pairingNotices();
    void addresses_data();
    void addresses();

private:
    // Declared before _node, so it is destroyed after the node that was made on it.
    FakeDnsSdNetwork _network;
    std::unique_ptr<Node> _node;
    // Set once in initTestCase and sent as a cookie by later cases, so no case may end this
    // session: those after it would get 401.
    QByteArray _token; // a session of the shared device
};

void TestWebAccess::initTestCase() {
    // The angle brackets in the name let the rows tell escaped from raw text: the HTML page must
    // escape them, JSON keeps them as they are.
    _node = std::make_unique<Node>(_network, "a", "Ada <Lab>");
    // The arrow of the unique_ptr stops at the Node, so the controller is named through c. On a
    // Node reference, as in the other cases, Node's own arrow leads to it.
    await(_node->c->web().setEnabled(true));
    _token = pairBrowser(*_node);
    // pairBrowser() gives no token when pairing fails. Qt Test skips the other cases when this one
    // fails, so the cause shows here and not as a 401 in each of them.
    QCOMPARE(_token.size(), 43);
}

void TestWebAccess::cleanupTestCase() {
    _node.reset();
}

// Each row is one request and what its reply must show. Null and empty differ here: QByteArray()
// means no such part in the request, or no check of the body, while QByteArray("") means present
// but empty. An empty header column skips the header check. rawRequests() fills in PORT, TOKEN and
// DIGEST.
void TestWebAccess::rawRequests_data() {
    QTest::addColumn<bool>("on");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("host");  // "PORT" stands for the server's port; null: no Host
    QTest::addColumn<QByteArray>("extra"); // "TOKEN" stands for the session token
    QTest::addColumn<QByteArray>("body");  // null: no body
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contains"); // in the body ("" for an empty body)
    QTest::addColumn<QByteArray>("header");   // "name: value" that the reply carries

    const QByteArray local = "127.0.0.1:PORT";
    const QByteArray cookie = "Cookie: corvane_web=TOKEN\r\n";
    const QByteArray hint = "Open Tolvia by its address, like http://";
    // The return type is spelled out because plain auto would drop the reference, and a QTestData
    // cannot be copied; the chain of << has to fill the row itself.
    auto row = [](const char *name) -> QTestData & { return QTest::newRow(name); };

    // Which requests are a browser's.
    row("GET / asking for HTML gets the page")
        << true << QByteArray("GET") << QByteArray("/") << local
        << QByteArray("Accept: text/html,application/xhtml+xml\r\n") << QByteArray() << 200
        << QByteArray("<!doctype html>")
        << QByteArray("content-security-policy: default-src 'self'; img-src 'self' blob: data:; "
                      "media-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' "
                      "'unsafe-inline'; frame-ancestors 'none'");
    row("GET / asking for JSON reaches the device route")
        << true << QByteArray("GET") << QByteArray("/") << local
        << QByteArray("Accept: application/json\r\n") << QByteArray() << 200
        << QByteArray("\"app\":\"corvane\"")
        << QByteArray("content-type: application/json; charset=utf-8");
    // Accept decides what GET / means: a client has to ask for HTML to get the page, and others
    // get the JSON that names the app.
    row("GET / without Accept reaches the device route")
        << true << QByteArray("GET") << QByteArray("/") << local << QByteArray() << QByteArray()
        << 200 << QByteArray("\"app\":\"corvane\"") << QByteArray();
    // With HEAD the path is not taken as a browser's and the device routes answer 400. The body
    // stays unchecked, since a HEAD reply carries none.
    row("HEAD /web is no browser request")
        << true << QByteArray("HEAD") << QByteArray("/web") << local << QByteArray() << QByteArray()
        << 400 << QByteArray() << QByteArray();
    // A test for the bare prefix /web would take this path too; the key error shows that it went
    // to the device routes.
    row("GET /webby is no browser request")
        << true << QByteArray("GET") << QByteArray("/webby") << local << QByteArray()
        << QByteArray() << 400 << QByteArray("missing or wrong key") << QByteArray();
    row("every browser reply has the security headers")
        << true << QByteArray("GET") << QByteArray("/web") << local << QByteArray() << QByteArray()
        << 200 << QByteArray("<!doctype html>") << QByteArray("referrer-policy: no-referrer");
    row("the page is never cached")
        << true << QByteArray("GET") << QByteArray("/web") << local << QByteArray() << QByteArray()
        << 200 << QByteArray("<!doctype html>") << QByteArray("cache-control: no-store");
    // While off, the page still comes with status 200, so that a person can read why nothing
    // works. Unescaped, the brackets in the name would be read as a tag.
    row("off: the page says so, with the name as text")
        << false << QByteArray("GET") << QByteArray("/web") << local << QByteArray() << QByteArray()
        << 200 << QByteArray("Web access is off on Ada &lt;Lab&gt;.")
        << QByteArray("x-content-type-options: nosniff");

    // The Host check.
    row("host: localhost with port")
        << true << QByteArray("GET") << QByteArray("/web") << QByteArray("localhost:PORT")
        << QByteArray() << QByteArray() << 200 << QByteArray("<!doctype html>") << QByteArray();
    row("host: IPv6 in brackets with port")
        << true << QByteArray("GET") << QByteArray("/web") << QByteArray("[::1]:PORT")
        << QByteArray() << QByteArray() << 200 << QByteArray("<!doctype html>") << QByteArray();
    row("host: IPv4 without port")
        << true << QByteArray("GET") << QByteArray("/web") << QByteArray("192.168.1.20")
        << QByteArray() << QByteArray() << 200 << QByteArray("<!doctype html>") << QByteArray();
    // Near misses of the accepted forms: a trailing dot, a bracket left open, an empty value,
    // names other than localhost, IPv6 without brackets, an octet above 255 and a shortened IPv4.
    // Any web site's name can be made to resolve to this device, so a Host has to be an address or
    // localhost.
    for (const char *host : {"localhost.:PORT", "[::1", "[::1:PORT", "", "tolvia.lan:PORT", "::1",
                             "1.2.3.256:PORT", "127.1:PORT", "localhost.localdomain"}) {
        // These rows carry a valid cookie, so the 403 comes from the Host and not from a missing
        // session, which would be 401. addRow formats the host into the row's name, which tells
        // the rows apart in a failure report.
        QTest::addRow("host refused: \"%s\"", host)
            << true << QByteArray("GET") << QByteArray("/api/me") << QByteArray(host) << cookie
            << QByteArray() << 403 << hint << QByteArray("content-type: text/plain; charset=utf-8");
    }
    row("host refused: none at all (HTTP/1.0)")
        << true << QByteArray("GET") << QByteArray("/web/Inter-400.ttf") << QByteArray()
        << QByteArray() << QByteArray() << 403 << hint << QByteArray();

    // Fonts.
    row("font: Inter-400.ttf") << false << QByteArray("GET") << QByteArray("/web/Inter-400.ttf")
                               << local << QByteArray() << QByteArray() << 200 << QByteArray()
                               << QByteArray("cache-control: max-age=86400");
    // The body column is null, so only status and type are checked; in the rows that follow, an
    // empty but non-null value demands an empty body.
    row("font: SpaceGrotesk-600.ttf is TrueType")
        << true << QByteArray("GET") << QByteArray("/web/SpaceGrotesk-600.ttf") << local
        << QByteArray() << QByteArray() << 200 << QByteArray()
        << QByteArray("content-type: font/ttf");
    row("font: unknown name") << true << QByteArray("GET") << QByteArray("/web/Inter-700.ttf")
                              << local << QByteArray() << QByteArray() << 404 << QByteArray("")
                              << QByteArray("cache-control: no-store");
    // The path goes out exactly as written, where an ordinary HTTP client could resolve the dots
    // first. It must find nothing, although a font of that name is served under /web.
    row("font: a path out of the table")
        << true << QByteArray("GET") << QByteArray("/web/../fonts/Inter-400.ttf") << local
        << QByteArray() << QByteArray() << 404 << QByteArray("") << QByteArray();
    row("font: the old file name")
        << true << QByteArray("GET") << QByteArray("/web/SpaceGrotesk_500Medium.ttf") << local
        << QByteArray() << QByteArray() << 404 << QByteArray("") << QByteArray();

    // The API's guards, in their order.
    row("POST pair without the header, while off")
        << false << QByteArray("POST") << QByteArray("/api/pair") << local << QByteArray()
        << QByteArray("{}") << 403 << QByteArray("{\"error\":\"forbidden\"}") << QByteArray();
    // The header's presence is not enough, its value must be 1. A page of another origin can add
    // such a header only after a CORS preflight, so a plain form post arrives without it.
    row("POST pair with the header set to 2")
        << true << QByteArray("POST") << QByteArray("/api/pair") << local
        << QByteArray("x-corvane: 2\r\n") << QByteArray("{}") << 403
        << QByteArray("{\"error\":\"forbidden\"}") << QByteArray();
    // Here the reply is "off", while the POST without the header got "forbidden" in the same
    // state: the header is checked before the switch.
    row("pair-hint while off") << false << QByteArray("GET") << QByteArray("/api/pair-hint")
                               << local << QByteArray() << QByteArray() << 403
                               << QByteArray("{\"error\":\"off\"}") << QByteArray();
    // Needs neither a cookie nor the x-corvane header, since a browser asks this before it is
    // paired. The kind is worked out from the User-Agent alone.
    row("pair-hint names the device and the browser")
        << true << QByteArray("GET") << QByteArray("/api/pair-hint") << local << kFirefox
        << QByteArray() << 200
        << QByteArray("{\"device\":\"Ada <Lab>\",\"kind\":\"Firefox on Linux\"}")
        << QByteArray("content-type: application/json; charset=utf-8");
    row("POST from another page's origin")
        << true << QByteArray("POST") << QByteArray("/api/pair") << local
        << kApi + "Origin: http://evil.example\r\n"
        << QByteArray("{}") << 403 << QByteArray("{\"error\":\"forbidden\"}") << QByteArray();
    // An origin is scheme, host and port together, so port 1 on the same address is another site
    // although its host matches.
    row("POST from the page's own address but another port")
        << true << QByteArray("POST") << QByteArray("/api/pair") << local
        << kApi + "Origin: http://127.0.0.1:1\r\n"
        << QByteArray("{}") << 403 << QByteArray("{\"error\":\"forbidden\"}") << QByteArray();
    // Browsers send the word null for sandboxed frames, for example. It must not pass as a missing
    // Origin, which is accepted, as the 4 KiB row below shows.
    row("POST from an opaque origin")
        << true << QByteArray("POST") << QByteArray("/api/pair") << local
        << kApi + "Origin: null\r\n"
        << QByteArray("{}") << 403 << QByteArray("{\"error\":\"forbidden\"}") << QByteArray();
    // The same request as in the three rows before, now with the server's own port: the 200 shows
    // that the Origin alone caused those refusals.
    row("POST from the page itself")
        << true << QByteArray("POST") << QByteArray("/api/pair") << local
        << kApi + "Origin: http://127.0.0.1:PORT\r\n"
        << QByteArray("{}") << 200 << QByteArray("\"code\":\"") << QByteArray();
    // 4097 is one byte more than 4 x 1024. On a connection kept open, the unread bytes would be
    // taken for the next request, so the reply has to close it; rawRequests() checks that it
    // really did.
    row("a pair body over 4 KiB is refused unread")
        << true << QByteArray("POST") << QByteArray("/api/pair") << local << kApi
        << QByteArray(4097, 'x') << 400 << QByteArray("{\"error\":\"too large\"}")
        << QByteArray("connection: close");
    // Exactly at the limit. Blanks hold no JSON object, yet the pairing is made: an unreadable
    // body costs the browser only its name, as in pairingNames().
    row("a pair body of 4 KiB is read")
        << true << QByteArray("POST") << QByteArray("/api/pair") << local << kApi
        << QByteArray(4096, ' ') << 200 << QByteArray("\"device\":\"Ada <Lab>\"") << QByteArray();
    // An id that was never given out reads like one that has run out, so the answer does not tell
    // the two apart.
    row("a poll of an unknown pairing")
        << true << QByteArray("GET") << QByteArray("/api/pair?id=nothing") << local << QByteArray()
        << QByteArray() << 200 << QByteArray("{\"state\":\"expired\"}") << QByteArray();

    // Sessions.
    row("chats without a cookie") << true << QByteArray("GET") << QByteArray("/api/chats") << local
                                  << QByteArray() << QByteArray() << 401
                                  << QByteArray("{\"error\":\"not paired\"}") << QByteArray();
    row("chats with an unknown token")
        << true << QByteArray("GET") << QByteArray("/api/chats") << local
        << QByteArray("Cookie: corvane_web=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\r\n")
        << QByteArray() << 401 << QByteArray("{\"error\":\"not paired\"}") << QByteArray();
    // The token is found between other cookies, so the header has to be split into pairs and not
    // compared as a whole. The browser's name comes from kFirefox, which pairBrowser() sent when
    // _token was made.
    row("me with the cookie among others")
        << true << QByteArray("GET") << QByteArray("/api/me") << local
        << QByteArray("Cookie: theme=dark; corvane_web=TOKEN; lang=en\r\n") << QByteArray() << 200
        << QByteArray("\"browser\":\"Firefox on Linux\"") << QByteArray();
    // The settings hold digests, so a digest sent in place of the token must not open the session
    // it belongs to.
    row("me with the digest in place of the token")
        << true << QByteArray("GET") << QByteArray("/api/me") << local
        << QByteArray("Cookie: corvane_web=DIGEST\r\n") << QByteArray() << 401
        << QByteArray("{\"error\":\"not paired\"}") << QByteArray();
    row("me names the device") << true << QByteArray("GET") << QByteArray("/api/me") << local
                               << cookie << QByteArray() << 200
                               << QByteArray("\"name\":\"Ada <Lab>\",\"platform\":\"computer\"")
                               << QByteArray();
    // With a valid cookie an unknown path gives 404; the 401 of the rows above is for a missing or
    // unknown session.
    row("a route not in the table")
        << true << QByteArray("GET") << QByteArray("/api/nothing") << local << cookie
        << QByteArray() << 404 << QByteArray("{\"error\":\"not found\"}") << QByteArray();
    row("HEAD of a route with the header and a cookie")
        << true << QByteArray("HEAD") << QByteArray("/api/file") << local << kApi + cookie
        << QByteArray() << 404 << QByteArray() << QByteArray();
    // The method is part of the route: GET on the same path answers 200.
    row("POST me is no route") << true << QByteArray("POST") << QByteArray("/api/me") << local
                               << kApi + cookie << QByteArray("{}") << 404
                               << QByteArray("{\"error\":\"not found\"}") << QByteArray();
    // Being off outranks a valid session, and the reply differs from the 401 of an unpaired
    // browser.
    row("me while off, with a cookie")
        << false << QByteArray("GET") << QByteArray("/api/me") << local << cookie << QByteArray()
        << 403 << QByteArray("{\"error\":\"off\"}") << QByteArray();
}

void TestWebAccess::rawRequests() {
    QFETCH(bool, on);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, host);
    QFETCH(QByteArray, extra);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QByteArray, contains);
    QFETCH(QByteArray, header);

    Node &node = *_node;
    // Each case starts with no pairing waiting and nothing counted against an address.
    await(node->web().setEnabled(false));
    // The off step before this is what clears them, also for a row that wants access on;
    // fewAddressesCannotKeepTheDeviceBusy() checks that it does.
    await(node->web().setEnabled(on));
    const QByteArray port = QByteArray::number(node->port());
    host.replace("PORT", port);
    extra.replace("TOKEN", _token);
    // Computed from the shared token, so the row names the digest of a session that really exists.
    extra.replace("DIGEST", WebAccess::tokenDigest(QString::fromLatin1(_token)).toLatin1());
    extra.replace("PORT", port);
    QByteArray bytes = request(method, target, host, extra, body);
    // request() writes HTTP/1.1, which requires a Host. The row without one goes out as HTTP/1.0,
    // where leaving it out is allowed, so the refusal is not about a malformed request.
    if (host.isNull())
        bytes.replace(" HTTP/1.1\r\n", " HTTP/1.0\r\n");
    // A HEAD reply may state a Content-Length and still has no body, so the reader is told not to
    // wait for those bytes.
    const auto reply = ask(node->port(), bytes, QStringLiteral("127.0.0.1"), method == "HEAD");
    QVERIFY(reply);
    QCOMPARE(reply->status, status);
    // Three cases: empty but not null demands an empty body, null checks nothing, and other values
    // must occur somewhere in the body. A failure prints at most 300 bytes, which keeps a whole
    // page out of the log.
    if (contains.isEmpty() && !contains.isNull())
        QCOMPARE(reply->body, QByteArray());
    else if (!contains.isNull())
        QVERIFY2(reply->body.contains(contains), reply->body.left(300).constData());
    if (!header.isEmpty()) {
        const qsizetype colon = header.indexOf(':');
        // Split at the first colon: in "cache-control: no-store" it stands at 13, so the name is
        // the first 13 bytes and the value starts at 15, after the space. Later colons stay in the
        // value, which the content policy needs.
        QCOMPARE(reply->headers.value(header.left(colon)), header.mid(colon + 2));
        if (header.startsWith("connection"))
            QVERIFY(reply->closed);
    }
    // The length 4 is given because the literal starts with a zero byte, where a plain C string
    // would end.
    if (target.startsWith("/web/Inter-400") && status == 200)
        QVERIFY(reply->body.startsWith(QByteArray("\x00\x01\x00\x00", 4))); // TrueType outlines
}

// Follows one allowed and one denied pairing from the request through the answer to the polls. The
// browser's poll, not the answer on the device, brings the cookie, and each outcome is told once;
// after that the id reads as expired.
void TestWebAccess::pairingAllowedAndDenied() {
    Node &node = *_node;
    await(node->web().setEnabled(false));
    await(node->web().setEnabled(true));
    const int port = node->port();
    const QByteArray host = "127.0.0.1:" + QByteArray::number(port);
    // Earlier cases leave sessions on the shared device, so the checks below compare with this
    // count and not with a fixed number.
    const qsizetype sessionsBefore = node->web().sessions().size();

    // Allowed: the poll sets the cookie once; the next poll with the same id reads "expired".
    const auto asked =
        ask(port, request("POST", "/api/pair", host, kApi + kFirefox, "{}"), "127.0.0.7");
    QVERIFY(asked);
    QCOMPARE(asked->status, 200);
    const QJsonObject pairing = jsonOf(*asked);
    const QString id = pairing.value("id").toString();
    QCOMPARE(id.size(), 43);
    // toString() gives an empty string for a JSON number, so the match also shows that the code is
    // sent as text, which keeps its leading zeros.
    QVERIFY(QRegularExpression("^[0-9]{6}$").match(pairing.value("code").toString()).hasMatch());
    QCOMPARE(pairing.value("device").toString(), QStringLiteral("Ada <Lab>"));
    QVERIFY(node.logged("Firefox on Linux at 127.0.0.7 asks to use Tolvia (code " +
                        pairing.value("code").toString() + ")"));
    QCOMPARE(node->web().waiting().size(), 1);
    // No header of the request names this address; it is the one that the client's socket was
    // bound to.
    QCOMPARE(node->web().waiting().first().address, std::optional<QString>("127.0.0.7"));

    const QByteArray poll = request("GET", "/api/pair?id=" + id.toLatin1(), host);
    auto polled = ask(port, poll, "127.0.0.7");
    QVERIFY(polled);
    QCOMPARE(jsonOf(*polled).value("state").toString(), QStringLiteral("waiting"));
    QVERIFY(cookieLine(*polled).isEmpty());

    await(node->web().answer(id, true));
    QVERIFY(node.logged("Allowed Firefox on Linux to use Tolvia here"));
    QVERIFY(node->web().waiting().isEmpty());
    polled = ask(port, poll, "127.0.0.7");
    QVERIFY(polled);
    QCOMPARE(jsonOf(*polled).value("state").toString(), QStringLiteral("allowed"));
    const QByteArray line = cookieLine(*polled);
    // 12 bytes of "corvane_web=" and 43 of the token put the attributes at 55. A Max-Age of
    // 2592000 seconds is 30 days of 86400.
    QCOMPARE(line.size(),
             12 + 43 + QByteArray("; Max-Age=2592000; Path=/; HttpOnly; SameSite=Strict").size());
    QCOMPARE(line.mid(55), QByteArray("; Max-Age=2592000; Path=/; HttpOnly; SameSite=Strict"));
    QCOMPARE(node->web().sessions().size(), sessionsBefore + 1);
    // Sessions are keyed by the digest of the token, so the token from the cookie is digested
    // before the look-up.
    const QString digest = WebAccess::tokenDigest(QString::fromLatin1(tokenOf(line)));
    QVERIFY(node->web().sessions().contains(digest));
    QCOMPARE(node->web().sessions().value(digest).address, std::optional<QString>("127.0.0.7"));

    // The id has done its work once the cookie is delivered; a second delivery would give the same
    // session to another reader of the id.
    polled = ask(port, poll, "127.0.0.7");
    QVERIFY(polled);
    QCOMPARE(jsonOf(*polled).value("state").toString(), QStringLiteral("expired"));
    QVERIFY(cookieLine(*polled).isEmpty());

    const auto me =
        ask(port, request("GET", "/api/me", host, "Cookie: corvane_web=" + tokenOf(line) + "\r\n"),
            "127.0.0.7");
    QVERIFY(me);
    QCOMPARE(me->status, 200);
    QCOMPARE(jsonOf(*me).value("id").toString(), node.id());

    // Denied: once "denied", then "expired", and no session.
    const auto second = ask(port, request("POST", "/api/pair", host, kApi, "{}"), "127.0.0.8");
    QVERIFY(second);
    const QString other = jsonOf(*second).value("id").toString();
    await(node->web().answer(other, false));
    const QByteArray poll2 = request("GET", "/api/pair?id=" + other.toLatin1(), host);
    polled = ask(port, poll2, "127.0.0.8");
    QCOMPARE(jsonOf(*polled).value("state").toString(), QStringLiteral("denied"));
    QVERIFY(cookieLine(*polled).isEmpty());
    polled = ask(port, poll2, "127.0.0.8");
    QCOMPARE(jsonOf(*polled).value("state").toString(), QStringLiteral("expired"));
    QCOMPARE(node->web().sessions().size(), sessionsBefore + 1);
}

void TestWebAccess::pairingNames_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("name");
    QTest::newRow("two words, a tab, spaces around")
        << QByteArray("{\"name\":\"  Work\\tlaptop  \"}") << "Work laptop";
    QTest::newRow("a number") << QByteArray("{\"name\":5}") << "Firefox on Linux";
    QTest::newRow("no body") << QByteArray() << "Firefox on Linux";
    QTest::newRow("not JSON") << QByteArray("name=Work") << "Firefox on Linux";
    // Both control characters, U+0001 and U+007F, are removed, and the empty name that is left
    // counts as none.
    QTest::newRow("only control characters")
        << QByteArray("{\"name\":\"\\u0001\\u007f\"}") << "Firefox on Linux";
    // 39 letters, a space and 5 letters make 45 characters. The expected name has 39: the b's are
    // gone, and so is the space that would otherwise stand at the end.
    QTest::newRow("45 characters")
        << QByteArray("{\"name\":\"" + QByteArray(39, 'a') + " bbbbb\"}") << QString(39, 'a');
    // U+00A0 and U+3000 are no ASCII blanks, yet the two together become one plain space, like the
    // tab in the first row.
    QTest::newRow("no-break and ideographic spaces")
        << QByteArray("{\"name\":\"Mac\\u00a0\\u3000mini\"}") << "Mac mini";
}

// A missing or unusable name does not refuse the pairing: the kind, worked out from the user
// agent, takes its place. Switching off and on first leaves exactly one pairing waiting, so
// first() is the one made here.
void TestWebAccess::pairingNames() {
    QFETCH(QByteArray, body);
    QFETCH(QString, name);
    Node &node = *_node;
    await(node->web().setEnabled(false));
    await(node->web().setEnabled(true));
    const QByteArray host = "127.0.0.1:" + QByteArray::number(node->port());
    // An empty column is passed on as a null array, for which request() writes no Content-Length
    // at all.
    const auto asked = ask(node->port(), request("POST", "/api/pair", host, kApi + kFirefox,
                                                 body.isEmpty() ? QByteArray() : body));
    QVERIFY(asked);
    QCOMPARE(asked->status, 200);
    QCOMPARE(node->web().waiting().size(), 1);
    QCOMPARE(node->web().waiting().first().name, name);
    QCOMPARE(node->web().waiting().first().kind, QStringLiteral("Firefox on Linux"));
}

// Agent strings also name browsers and systems that they only resemble, so the order in which
// _browserName() looks decides the result. Edge's string contains Chrome and Safari, and Android's
// contains Linux.
void TestWebAccess::browserNames_data() {
    QTest::addColumn<QString>("agent");
    QTest::addColumn<QString>("name");
    QTest::newRow("Edge before Chrome")
        << "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
           "Chrome/126.0 Safari/537.36 Edg/126.0"
        << "Edge on Windows";
    QTest::newRow("Android before Linux")
        << "Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36 Chrome/126.0 Mobile Safari/537.36"
        << "Chrome on Android";
    // The string says "like Mac OS X", so the iPad has to be recognised before the Mac.
    QTest::newRow("Safari on iPad") << "Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X) "
                                       "AppleWebKit/605.1.15 Version/17.0 Safari/604.1"
                                    << "Safari on iOS";
    // Chrome and Safari both occur here; only the OPR mark tells that it is Opera.
    QTest::newRow("Opera on Mac") << "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) Chrome/126 "
                                     "Safari/537.36 OPR/111.0"
                                  << "Opera on Mac";
    QTest::newRow("empty") << ""
                           << "A browser";
    QTest::newRow("curl") << "curl/7.88.1"
                          << "A browser";
}

void TestWebAccess::browserNames() {
    QFETCH(QString, agent);
    QFETCH(QString, name);
    QCOMPARE(WebAccess::_browserName(agent), name);
}

void TestWebAccess::codeDigits() {
    // Bytes of 250 and more would make 0 to 5 likelier than 6 to 9; they are drawn again.
    const QList<unsigned char> bytes{255, 250, 249, 0, 9, 10, 253, 123, 7, 42};
    int next = 0;
    // Each digit is a byte modulo 10: 255 and 250 are dropped, 249 gives 9, 0 gives 0, 9 gives 9,
    // 10 gives 0, 253 is dropped, 123 gives 3 and 7 gives 7. The values 0 to 249 contain each
    // digit 25 times, which makes the digits equally likely.
    QCOMPARE(WebAccess::_codeFrom([&] { return bytes[next++]; }), QStringLiteral("909037"));
    // Six digits took nine bytes, three of them dropped; the 42 is never asked for, so drawing
    // stops at the sixth digit.
    QCOMPARE(next, 9);
    // Leading zeros stay.
    next = 0;
    const QList<unsigned char> zeros{0, 100, 200, 1, 2, 3};
    // 0, 100 and 200 each give the digit 0; a code kept as a number would come out as 123.
    QCOMPARE(WebAccess::_codeFrom([&] { return zeros[next++]; }), QStringLiteral("000123"));
    const QString drawn = WebAccess::_newCode();
    // _newCode() draws at random, so only the form of its result can be checked.
    QVERIFY(QRegularExpression("^[0-9]{6}$").match(drawn).hasMatch());
}

// Two limits share the reply 429 "busy": three pairings waiting on the device, and five requests
// from one address within ten minutes. The node reads its time through the pointer to clock, so
// the test moves time by hand. Eight pairings are made before the long jump at the end, which
// stays below the ten that the next case finds for the device as a whole.
void TestWebAccess::busyAndPerAddressLimits() {
    qint64 clock = QDateTime::currentMSecsSinceEpoch();
    FakeDnsSdNetwork network;
    Node node(network, "b", "Bea", &clock);
    await(node->web().setEnabled(true));
    const int port = node->port();
    const QByteArray host = "127.0.0.1:" + QByteArray::number(port);
    const QByteArray pair = request("POST", "/api/pair", host, kApi, "{}");
    auto idOf = [](const std::optional<RawReply> &r) {
        return r ? jsonOf(*r).value("id").toString() : QString();
    };

    // Three computers wait; a fourth is told the device is busy and nothing is made.
    QStringList ids;
    for (const char *from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        const auto r = ask(port, pair, from);
        QVERIFY(r);
        QCOMPARE(r->status, 200);
        ids.append(idOf(r));
    }
    auto fourth = ask(port, pair, "127.0.0.5");
    QVERIFY(fourth);
    QCOMPARE(fourth->status, 429);
    QCOMPARE(jsonOf(*fourth), QJsonObject({{"error", "busy"}}));
    QCOMPARE(node->web().waiting().size(), 3);
    // One is denied: the fourth is taken.
    await(node->web().answer(ids[1], false));
    fourth = ask(port, pair, "127.0.0.5");
    QCOMPARE(fourth->status, 200);

    // A computer asking again replaces its own waiting pairing rather than taking a second place.
    clock += 1000;
    // The three places are taken at this point, by .2, .4 and .5, so a 200 is possible only if the
    // older pairing of .2 gives way.
    const auto again = ask(port, pair, "127.0.0.2");
    QCOMPARE(again->status, 200);
    QCOMPARE(node->web().waiting().size(), 3);
    const auto old =
        ask(port, request("GET", "/api/pair?id=" + ids[0].toLatin1(), host), "127.0.0.2");
    QCOMPARE(jsonOf(*old).value("state").toString(), QStringLiteral("expired"));
    QVERIFY(node->web().pairings().contains(idOf(again)));

    // At most five in ten minutes from one address; the sixth waits for the first to age out.
    for (int i = 0; i < 3; ++i) {
        clock += 1000;
        QCOMPARE(ask(port, pair, "127.0.0.2")->status, 200);
    }
    clock += 1000;
    const auto sixth = ask(port, pair, "127.0.0.2");
    QCOMPARE(sixth->status, 429);
    QCOMPARE(jsonOf(*sixth), QJsonObject({{"error", "busy"}}));
    QCOMPARE(ask(port, pair, "127.0.0.9")->status, 429); // three still wait, from .2, .4 and .5
    // The newest accepted request was made one second before the refused one, so a full pairing
    // life added here puts each earlier request and pairing beyond that age, and both limits are
    // free again.
    clock += WebAccess::kPairingLifeMs;
    QCOMPARE(ask(port, pair, "127.0.0.2")->status, 200);
}

// Checks the limit of the device as a whole, which has to hold even when no single address goes
// over its own. The host end of the link records each call, so the test can count the notices a
// person would have seen.
void TestWebAccess::fewAddressesCannotKeepTheDeviceBusy() {
    MessengerLink link;
    QList<QVariantMap> calls;
    // The handler is no coroutine itself: it only passes its arguments on, so the task does not
    // depend on the lambda or its capture once recordNotice() has started.
    MethodChannel(Background::kChannel, &link.host)
        .setMethodCallHandler([&calls](QString method, QVariant argument) {
            return recordNotice(&calls, std::move(method), std::move(argument));
        });
    Background::attach(&link.app);
    qint64 clock = QDateTime::currentMSecsSinceEpoch();
    FakeDnsSdNetwork network;
    Node node(network, "f", "Fay", &clock);
    await(node->web().setEnabled(true));
    const int port = node->port();
    const QByteArray host = "127.0.0.1:" + QByteArray::number(port);
    const QByteArray pair = request("POST", "/api/pair", host, kApi, "{}");
    auto notices = [&] {
        // Other calls, such as cancel, land in the same list, so entries are picked by their
        // method.
        return std::count_if(calls.cbegin(), calls.cend(), [](const QVariantMap &call) {
            return call.value("method") == "notify";
        });
    };

    // Three computers take turns asking, each within its own limit: the device as a whole makes
    // ten pairings and ten notices, and then says it is busy.
    QList<int> statuses;
    for (int round = 0; round < 5; ++round) {
        for (const char *from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
            // One second per request keeps all 15 within a quarter of a minute, so nothing ages
            // out of either limit during the loop.
            clock += 1000;
            const auto reply = ask(port, pair, from);
            QVERIFY(reply);
            statuses.append(reply->status);
        }
    }
    // The tenth request is that of .2 in the fourth round, so .2 has made four pairings and the
    // others three each. The eleventh, from .3, is refused below its own limit of five and with a
    // waiting pairing of its own to replace, which leaves the device-wide limit as the cause.
    QCOMPARE(statuses, QList<int>({200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 429, 429, 429,
                                   429, 429}));
    // Ten pairings were made but three wait, because each repeat replaced the earlier one of the
    // same computer.
    QCOMPARE(node->web().waiting().size(), 3);

    // Turning access off and on starts clean: no place is taken and the counts begin again.
    await(node->web().setEnabled(false));
    await(node->web().setEnabled(true));
    QVERIFY(node->web().pairings().isEmpty());
    clock += 1000;
    const auto fresh = ask(port, request("POST", "/api/pair", host, kApi, "{}"), "127.0.0.9");
    QCOMPARE(fresh->status, 200);
    const QString code = jsonOf(*fresh).value("code").toString();
    // Its notice comes after every earlier one: no other was sent.
    QVERIFY(eventually([&] {
        return !calls.isEmpty() &&
               calls.last().value("body").toString() == "Open Tolvia to allow it. Code " + code;
    }));
    // Ten from the loop and one for the pairing just made; the five refused requests added none.
    QCOMPARE(notices(), 11);
    // This address was refused in the last round of the loop, and it is taken again as well.
    QCOMPARE(ask(port, pair, "127.0.0.2")->status, 200);
    // Background was given the address of a local object, so it is detached before link goes out
    // of scope.
    Background::attach(nullptr);
}

// Moves clock to check two lives. A pairing is counted from its request and not from its answer:
// it can be answered after 9 minutes and is over after 11. A session is counted from its last use:
// 29 idle days are accepted, 31 are not.
void TestWebAccess::pairingLifeAndSessionLife() {
    qint64 clock = QDateTime::currentMSecsSinceEpoch();
    FakeDnsSdNetwork network;
    Node node(network, "c", "Cy", &clock);
    await(node->web().setEnabled(true));
    const int port = node->port();
    const QByteArray host = "127.0.0.1:" + QByteArray::number(port);
    constexpr qint64 minute = 60000, day = 86400000;

    // Allowed after 9 minutes, polled after 11: expired, and no session.
    const auto asked = ask(port, request("POST", "/api/pair", host, kApi, "{}"));
    const QString id = jsonOf(*asked).value("id").toString();
    clock += 9 * minute;
    await(node->web().answer(id, true));
    // The answer is taken and kept in the pairing. The poll below still comes too late, 11 minutes
    // after the request, although only 2 after the answer.
    QCOMPARE(node->web().pairings().value(id).allowed, std::optional<bool>(true));
    clock += 2 * minute;
    const auto late = ask(port, request("GET", "/api/pair?id=" + id.toLatin1(), host));
    QCOMPARE(jsonOf(*late).value("state").toString(), QStringLiteral("expired"));
    QVERIFY(cookieLine(*late).isEmpty());
    // Allowing alone makes no session, so a browser that does not come back in time leaves no
    // entry behind.
    QVERIFY(node->web().sessions().isEmpty());

    // A session used 29 days ago works and its last use moves to now; after 31 days it is gone.
    const QByteArray token = pairBrowser(node);
    QCOMPARE(token.size(), 43);
    const QByteArray me = request("GET", "/api/me", host, "Cookie: corvane_web=" + token + "\r\n");
    const QString digest = WebAccess::tokenDigest(QString::fromLatin1(token));
    clock += 29 * day;
    QCOMPARE(ask(port, me)->status, 200);
    // The last use moves by 29 days to the present, so the 31 days added below count from here and
    // not from the pairing, which is then 60 days old.
    QCOMPARE(node->web().sessions().value(digest).lastUsed, clock);
    // JSON numbers are read as doubles, which hold milliseconds since 1970 exactly, so an exact
    // comparison is fair after the cast.
    QCOMPARE(qint64(storedSessions(node).at(0).toObject().value("lastUsed").toDouble()), clock);
    clock += 31 * day;
    const auto gone = ask(port, me);
    QCOMPARE(gone->status, 401);
    QCOMPARE(jsonOf(*gone), QJsonObject({{"error", "not paired"}}));
    // The expired session is not merely refused: by the time the reply is in, it is gone from
    // memory and, as the next line checks, from the settings.
    QVERIFY(node->web().sessions().isEmpty());
    QVERIFY(storedSessions(node).isEmpty());
}

// Each use of a session moves its last use, but the settings are written only when the address
// changed or more than a minute has passed since the last write. The stored time may therefore lag
// behind the one in memory.
void TestWebAccess::sessionWritesAtMostOnceAMinute() {
    qint64 clock = QDateTime::currentMSecsSinceEpoch();
    FakeDnsSdNetwork network;
    Node node(network, "d", "Dee", &clock);
    await(node->web().setEnabled(true));
    const int port = node->port();
    const QByteArray host = "127.0.0.1:" + QByteArray::number(port);
    const QByteArray token = pairBrowser(node, "127.0.0.3");
    const QByteArray me = request("GET", "/api/me", host, "Cookie: corvane_web=" + token + "\r\n");
    // This is the time saved at the pairing; stored() has to keep showing it for as long as later
    // uses are not written.
    const qint64 paired = clock;
    auto stored = [&] {
        const QJsonObject s = storedSessions(node).at(0).toObject();
        return std::pair{qint64(s.value("lastUsed").toDouble()), s.value("address").toString()};
    };

    clock += 10000;
    QCOMPARE(ask(port, me, "127.0.0.3")->status, 200);
    // Ten seconds after the pairing the request is served but not saved; the same holds at twenty
    // seconds below.
    QCOMPARE(stored(), std::pair(paired, QStringLiteral("127.0.0.3")));
    clock += 10000;
    QCOMPARE(ask(port, me, "127.0.0.3")->status, 200);
    QCOMPARE(stored(), std::pair(paired, QStringLiteral("127.0.0.3")));
    // From a new address, each request writes.
    clock += 1000;
    QCOMPARE(ask(port, me, "127.0.0.4")->status, 200);
    // Only 21 seconds have passed since the pairing, so it is the new address that forces the
    // write. Going back to .3 a second later writes again, because the comparison is with the
    // latest address and not with all that were seen.
    QCOMPARE(stored(), std::pair(clock, QStringLiteral("127.0.0.4")));
    clock += 1000;
    QCOMPARE(ask(port, me, "127.0.0.3")->status, 200);
    QCOMPARE(stored(), std::pair(clock, QStringLiteral("127.0.0.3")));
    // A minute on, from the same address, it writes again.
    const qint64 last = clock;
    clock += 60000;
    QCOMPARE(ask(port, me, "127.0.0.3")->status, 200);
    // Exactly 60000 ms after the last write is still too early; one millisecond more and the use
    // is saved. The limit is strictly more than a minute.
    QCOMPARE(stored(), std::pair(last, QStringLiteral("127.0.0.3")));
    clock += 1;
    QCOMPARE(ask(port, me, "127.0.0.3")->status, 200);
    QCOMPARE(stored(), std::pair(clock, QStringLiteral("127.0.0.3")));
}

// A browser drops a cookie 30 days after it was set, however often it is used, so the device has
// to send it again while the session is in use. It does so when a full day has passed since it
// last sent it, and replies in between carry no cookie.
void TestWebAccess::cookieRenewedOnceADayOfUse() {
    qint64 clock = QDateTime::currentMSecsSinceEpoch();
    FakeDnsSdNetwork network;
    Node node(network, "g", "Gus", &clock);
    await(node->web().setEnabled(true));
    const int port = node->port();
    const QByteArray host = "127.0.0.1:" + QByteArray::number(port);
    const QByteArray token = pairBrowser(node, "127.0.0.3");
    QCOMPARE(token.size(), 43);
    const QByteArray me = request("GET", "/api/me", host, "Cookie: corvane_web=" + token + "\r\n");
    const QByteArray renewed =
        "corvane_web=" + token + "; Max-Age=2592000; Path=/; HttpOnly; SameSite=Strict";
    constexpr qint64 minute = 60000, day = 86400000;

    // Used every day for longer than the cookie's life: the first request of each day carries
    // the cookie again, later ones of that day (which still refresh the last use) do not.
    QCOMPARE(cookieLine(*ask(port, me, "127.0.0.3")), QByteArray());
    // Forty days are more than the 30 of Max-Age: a cookie set only at the pairing would have
    // ended in the browser before this loop does.
    qint64 day0 = clock;
    for (int d = 1; d <= 40; ++d) {
        day0 += day;
        // 23 hours and 50 minutes after the last cookie it is too early; at day0 it is exactly 24
        // hours and the cookie comes; two minutes later it does not. Each renewal falls on day0,
        // so the distance between them stays one day.
        clock = day0 - 10 * minute;
        const auto first = ask(port, me, "127.0.0.3");
        QCOMPARE(first->status, 200);
        // The message gives the number of the day, which a plain QVERIFY inside a loop would not
        // show.
        QVERIFY2(cookieLine(*first).isEmpty(), qPrintable(QString::number(d)));
        clock = day0;
        const auto next = ask(port, me, "127.0.0.3");
        QCOMPARE(next->status, 200);
        QCOMPARE(cookieLine(*next), renewed);
        clock = day0 + 2 * minute;
        const auto later = ask(port, me, "127.0.0.3");
        QCOMPARE(later->status, 200);
        QCOMPARE(cookieLine(*later), QByteArray());
    }

    // After a start the device does not know when the browser got its cookie: the first use
    // renews it. Signing out in that very request leaves only the cookie that ends it.
    node.restart();
    // The last cookie was sent only four minutes before this request, so the renewal is due to the
    // restart and not to the passing of a day.
    clock += 2 * minute;
    const auto again = ask(node->port(), me, "127.0.0.3");
    QCOMPARE(cookieLine(*again), renewed);
    node.restart();
    clock += 2 * minute;
    // The empty string is not null, so request() sends a Content-Length of 0. After the second
    // restart a renewal would be due here too. Comparing the whole list of cookie lines shows that
    // there is just the ending one; a renewal beside it could bring the session's cookie back.
    const auto out =
        ask(node->port(),
            request("POST", "/api/logout", "127.0.0.1:" + QByteArray::number(node->port()),
                    kApi + "Cookie: corvane_web=" + token + "\r\n", ""),
            "127.0.0.3");
    QCOMPARE(out->status, 200);
    QCOMPARE(out->headers.values("set-cookie"),
             QList<QByteArray>({"corvane_web=; Max-Age=0; Path=/; HttpOnly; SameSite=Strict"}));
}

// Puts a list of six sessions straight into the settings and restarts the device to see how it is
// read. Two survive: the first, whose raw token becomes a digest, and the fourth, whose null
// address is accepted. The second is 31 days old, the third has no token, and the fifth has a
// number for a name, which ends the reading before the sixth.
void TestWebAccess::storedDigestsOnly() {
    FakeDnsSdNetwork network;
    Node node(network, "e", "Eve");
    const QString token = WebAccess::_newToken();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QJsonArray list{
        // From before tokens were kept as digests.
        QJsonObject{{"token", token},
                    {"name", "Old laptop"},
                    {"created", double(now)},
                    {"lastUsed", double(now - 1000)}},
        // Too old, and one that is no session at all: both left out.
        QJsonObject{{"token", WebAccess::_newToken()}, {"lastUsed", double(now - 31 * 86400000LL)}},
        QJsonObject{{"name", "no token"}},
        QJsonObject{{"token", WebAccess::tokenDigest("x")},
                    {"name", "Kept"},
                    {"address", QJsonValue()},
                    {"lastUsed", double(now)}},
        // A field of the wrong type: reading stops here.
        QJsonObject{{"token", WebAccess::tokenDigest("y")}, {"name", 7}},
        QJsonObject{{"token", WebAccess::tokenDigest("z")}, {"name", "After"}}};
    // Both settings are written before restart(), since the restarted device takes its sessions
    // and its switch from them.
    node.env.settings->setString(
        "web_sessions", QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact)));
    node.env.settings->setBool("web_enabled", true);
    node.restart();
    QCOMPARE(node->web().sessions().size(), 2);
    QVERIFY(node->web().sessions().contains(WebAccess::tokenDigest(token)));
    // In an entry with a raw token, the name is read as the browser's kind; in one with a digest
    // it stays the name, as "Kept" shows.
    QCOMPARE(node->web().sessions().value(WebAccess::tokenDigest(token)).kind,
             QStringLiteral("Old laptop"));
    QCOMPARE(node->web().sessions().value(WebAccess::tokenDigest("x")).name,
             QStringLiteral("Kept"));

    // The old token still opens its session, and the next save holds digests only.
    const QByteArray host = "127.0.0.1:" + QByteArray::number(node->port());
    const auto me = ask(node->port(), request("GET", "/api/me", host,
                                              "Cookie: corvane_web=" + token.toLatin1() + "\r\n"));
    QCOMPARE(me->status, 200);
    QCOMPARE(jsonOf(*me).value("browser").toString(), QStringLiteral("Old laptop"));
    const QJsonArray stored = storedSessions(node);
    QCOMPARE(stored.size(), 2);
    for (const QJsonValue &entry : stored) {
        const QString t = entry.toObject().value("token").toString();
        // Each stored token must be 64 lower-case hex digits. The check after the loop searches
        // the whole text, so the raw token cannot remain in another field either.
        QVERIFY(QRegularExpression("^[0-9a-f]{64}$").match(t).hasMatch());
    }
    QVERIFY(!node.env.settings->string("web_sessions")->contains(token));
}

// A burst of changes has to reach the browser as one event. waitFor() returns how many copies it
// has seen, not just success, so comparing with 1 and later with 2 also fails when too many have
// come.
void TestWebAccess::pushesAreCoalesced() {
    Node &node = *_node;
    await(node->web().setEnabled(false));
    await(node->web().setEnabled(true));
    const QByteArray host = "127.0.0.1:" + QByteArray::number(node->port());
    RawClient stream(node->port());
    stream.send(request("GET", "/api/events", host, "Cookie: corvane_web=" + _token + "\r\n"));
    QCOMPARE(stream.waitFor("retry: 3000\n\n", 1), 1);
    QVERIFY(stream.received.contains("content-type: text/event-stream"));
    QVERIFY(stream.received.contains("x-accel-buffering: no"));
    const QString digest = WebAccess::tokenDigest(QString::fromLatin1(_token));
    // Pushes go to open streams, so the test waits until the device counts this one as open before
    // it makes a change.
    QVERIFY(eventually([&] { return node->web().isOpen(digest); }));

    // Three changes at once: one push.
    node->_notify();
    node->_notify();
    node->_notify();
    QCOMPARE(stream.waitFor("data: change\n\n", 1), 1);
    // The next change after it is a push of its own, and only then is there a second.
    node->_notify();
    // The fourth change is made only after the first push was read; made earlier, it could be
    // merged into that push. A total of 2 shows that the first three changes gave exactly one.
    QCOMPARE(stream.waitFor("data: change\n\n", 2), 2);
    // abort() drops the connection at once, and the device has to notice that by itself and stop
    // counting the browser as open.
    stream.socket.abort();
    QVERIFY(eventually([&] { return !node->web().isOpen(digest); }));
}

// Turning access off has to end the streams already running, not only refuse new requests. The
// sessions stay, so a browser needs no second pairing when access comes back.
void TestWebAccess::turningOffClosesStreams() {
    Node &node = *_node;
    await(node->web().setEnabled(true));
    const QByteArray host = "127.0.0.1:" + QByteArray::number(node->port());
    const QByteArray events =
        request("GET", "/api/events", host, "Cookie: corvane_web=" + _token + "\r\n");
    RawClient first(node->port()), second(node->port());
    first.send(events);
    second.send(events);
    // Both streams must be running before the switch: one that was still connecting would merely
    // be refused and would say nothing about closing.
    QCOMPARE(first.waitFor("retry: 3000", 1), 1);
    QCOMPARE(second.waitFor("retry: 3000", 1), 1);
    await(node->web().setEnabled(false));
    QVERIFY(first.waitClosed());
    QVERIFY(second.waitClosed());
    QVERIFY(!node->web().isOpen(WebAccess::tokenDigest(QString::fromLatin1(_token))));
    // The browser comes back: refused while off, its session kept for when access is on again.
    auto again = ask(node->port(), events);
    QCOMPARE(again->status, 403);
    QCOMPARE(jsonOf(*again), QJsonObject({{"error", "off"}}));
    await(node->web().setEnabled(true));
    // The request is reused unchanged, so it is the old token that opens this stream.
    RawClient third(node->port());
    third.send(events);
    QCOMPARE(third.waitFor("retry: 3000", 1), 1);
}

// Removes one of two sessions whose streams are open and checks both sides: the removed browser is
// cut off and its token refused, while the other one keeps its stream.
void TestWebAccess::removingClosesItsStream() {
    Node &node = *_node;
    await(node->web().setEnabled(true));
    const QByteArray token = pairBrowser(node, "127.0.0.6");
    const QString digest = WebAccess::tokenDigest(QString::fromLatin1(token));
    const QByteArray host = "127.0.0.1:" + QByteArray::number(node->port());
    RawClient mine(node->port(), "127.0.0.6"), other(node->port());
    mine.send(request("GET", "/api/events", host, "Cookie: corvane_web=" + token + "\r\n"));
    other.send(request("GET", "/api/events", host, "Cookie: corvane_web=" + _token + "\r\n"));
    QCOMPARE(mine.waitFor("retry: 3000", 1), 1);
    QCOMPARE(other.waitFor("retry: 3000", 1), 1);
    QVERIFY(eventually([&] { return node->web().isOpen(digest); }));
    await(node->web().remove(digest));
    // Waiting for this end first gives the device time to act, so a stream of the other browser
    // that was closed by mistake would show in the checks below.
    QVERIFY(mine.waitClosed());
    QVERIFY(!node->web().isOpen(digest));
    QVERIFY(node->web().isOpen(WebAccess::tokenDigest(QString::fromLatin1(_token))));
    QCOMPARE(other.socket.state(), QAbstractSocket::ConnectedState);
    const auto me =
        ask(node->port(), request("GET", "/api/me", host, "Cookie: corvane_web=" + token + "\r\n"));
    QCOMPARE(me->status, 401);
    other.socket.abort();
}

// Follows the notice through its life: each pairing request calls notify, and cancel follows once
// no pairing waits any more. The calls are not tied to the HTTP reply, so the checks wait for them
// with eventually().
void TestWebAccess::pairingNotices() {
    // The host program as far as the app can tell: it records the notices it is asked for.
    MessengerLink link;
    QList<QVariantMap> calls;
    MethodChannel(Background::kChannel, &link.host)
        .setMethodCallHandler([&calls](QString method, QVariant argument) {
            return recordNotice(&calls, std::move(method), std::move(argument));
        });
    Background::attach(&link.app);
    Node &node = *_node;
    await(node->web().setEnabled(false));
    await(node->web().setEnabled(true));
    const QByteArray host = "127.0.0.1:" + QByteArray::number(node->port());
    const QByteArray pair = request("POST", "/api/pair", host, kApi + kFirefox, "{}");
    const QString first = jsonOf(*ask(node->port(), pair, "127.0.0.2")).value("id").toString();
    const auto second = ask(node->port(), pair, "127.0.0.3");
    // The same code goes to the browser and into the notice, so a person can compare the two
    // before allowing.
    const QString code = jsonOf(*second).value("code").toString();
    const QString other = jsonOf(*second).value("id").toString();
    // last() is the notice of the second request only once both have arrived.
    QVERIFY(eventually([&] { return calls.size() >= 2; }));
    QCOMPARE(calls.last().value("method").toString(), QStringLiteral("notify"));
    QCOMPARE(calls.last().value("conversation").toString(), QStringLiteral("web-access"));
    QCOMPARE(calls.last().value("title").toString(),
             QStringLiteral("\"Firefox on Linux\" wants to use Tolvia"));
    QCOMPARE(calls.last().value("body").toString(), "Open Tolvia to allow it. Code " + code);

    // Allowing one of two leaves the notice; denying the last one takes it away.
    calls.clear();
    await(node->web().answer(first, true));
    // There is nothing to wait for when nothing should happen, so the event loop simply runs for
    // 100 ms, in which a wrong cancel would arrive.
    QTest::qWait(100);
    QVERIFY(calls.isEmpty());
    await(node->web().answer(other, false));
    QVERIFY(eventually([&] { return !calls.isEmpty(); }));
    QCOMPARE(calls.first().value("method").toString(), QStringLiteral("cancel"));
    // Cancel names the same conversation as notify did, which ties it to the notice it takes away.
    QCOMPARE(calls.first().value("conversation").toString(), QStringLiteral("web-access"));

    // A name that would turn the rest of the title around is shown as it was written.
    calls.clear();
    // The raw literal keeps the backslash, so the JSON parser and not the C++ compiler turns the
    // escape into U+202E, the right-to-left override. Left in the title, it would make "fdp.exe"
    // display as "exe.pdf".
    const QByteArray named =
        request("POST", "/api/pair", host, kApi + kFirefox, R"({"name": "invoice\u202Efdp.exe"})");
    QCOMPARE(ask(node->port(), named, "127.0.0.4")->status, 200);
    QVERIFY(eventually([&] { return !calls.isEmpty(); }));
    QCOMPARE(calls.last().value("title").toString(),
             QStringLiteral("\"invoicefdp.exe\" wants to use Tolvia"));
    // As in the other case with a link: the local object must not be used by Background after this
    // function returns.
    Background::attach(nullptr);
}

void TestWebAccess::addresses_data() {
    QTest::addColumn<QStringList>("addresses");
    QTest::addColumn<int>("port");
    QTest::addColumn<QStringList>("urls");
    QTest::newRow("the usual port")
        << QStringList{"192.168.1.20", "10.0.0.7"} << 53530
        << QStringList{"http://192.168.1.20:53530", "http://10.0.0.7:53530"};
    // 80 is the default port of http, so the address works without it and is shorter to type.
    QTest::newRow("port 80 is left out")
        << QStringList{"192.168.1.20"} << 80 << QStringList{"http://192.168.1.20"};
    // Without addresses the list is empty, rather than holding a URL that has no host.
    QTest::newRow("no network") << QStringList{} << 53530 << QStringList{};
}

// _urlsFor() gets plain values, so no server has to listen on port 80, which often needs special
// rights. Comparing whole lists also fixes the order: the URLs come in the order of the addresses.
void TestWebAccess::addresses() {
    QFETCH(QStringList, addresses);
    QFETCH(int, port);
    QFETCH(QStringList, urls);
    QCOMPARE(WebAccess::_urlsFor(addresses, port), urls);
}

// Runs the cases under a QCoreApplication: sockets and timers get their event loop, and no display
// is needed.
QTEST_GUILESS_MAIN(TestWebAccess)
#include "test_web_access.moc"
