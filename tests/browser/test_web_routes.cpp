// The browser's chat, file, share and outbox routes on real devices over loopback: texts and
// uploads that reach the other device, files served under a policy that lets nothing in them
// run, byte ranges, the device's shares, the outbox per session and across a restart, renaming
// and signing out. Requests are written by hand where a header or a cut-off body matters.
#include "browser/web_access.h"
#include "raw_http.h"
#include "settings.h"
#include "sharing/shares.h"
#include "test_devices.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <sys/socket.h>

namespace {

// Gives a whole header line with its CRLF, so callers can join it to other header lines as it is.
// Where a request takes HttpHeaders instead, the cookie is written there without the line end.
QByteArray cookie(const QByteArray &token) {
    return "Cookie: corvane_web=" + token + "\r\n";
}

// Holds the bare value without "Host: " or a line end, because it is used three ways: as an
// argument to request(), inside heads written by hand, and as the "host" entry of HttpHeaders.
QByteArray hostOf(const Node &node) {
    return "127.0.0.1:" + QByteArray::number(node->port());
}

// Creates missing parent folders too and replaces the content of an existing file. The QFile is
// closed when it goes out of scope, so its buffer is flushed by the time the caller has the path
// and the file can be sent or shared at once.
QString writeFile(const QString &folder, const QString &name, const QByteArray &bytes) {
    QDir().mkpath(folder);
    const QString path = folder + QLatin1Char('/') + name;
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    return path;
}

// Counts hidden files as well, so a leftover whose name starts with a dot would not go unnoticed.
// Subfolders are left out, and a folder that does not exist gives an empty list, just like an
// empty one.
QStringList filesIn(const QString &folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden);
}

// A GET of the browser API with the session, as raw bytes.
std::optional<RawReply> get(const Node &node, const QByteArray &token, const QByteArray &target,
                            const QByteArray &extra = {}) {
    // extra follows the cookie line directly, so it must be made of complete header lines, each
    // with its CRLF, such as "Range: bytes=0-\r\n".
    return ask(node->port(), request("GET", "/api/" + target, hostOf(node), cookie(token) + extra));
}

// Like get(), but kApi is put in front of the cookie and a body is sent. The target carries its
// own query, as in "send?conv=...", and is not encoded here.
std::optional<RawReply> postTo(const Node &node, const QByteArray &token, const QByteArray &target,
                               const QByteArray &body) {
    return ask(node->port(),
               request("POST", "/api/" + target, hostOf(node), kApi + cookie(token), body));
}

// Encodes the UTF-8 bytes, so "Grüße.txt" becomes "Gr%C3%BC%C3%9Fe.txt". A slash is encoded as
// well: "zed/.git" travels as "zed%2F.git", and the route sees the path only after decoding the
// query.
QByteArray percent(const QString &text) {
    return QUrl::toPercentEncoding(text);
}

} // namespace

// Qt Test runs the private slots in the order declared here, and a slot ending in _data fills the
// table for the test of the same name. The order matters: A and B live through the whole run, and
// chatsAndTexts() expects them to have no conversation yet, then exactly three messages. A test
// that sends something between A and B has to come after it. Shares and outbox entries are removed
// by the tests that add them.
class TestWebRoutes : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void safeNames_data();
    void safeNames();
    void dispositions_data();
    void dispositions();
    void ranges_data();
    void ranges();
    void fileTypes_data();
    void fileTypes();
    void chatsAndTexts();
    void uploads();
    void filesNeverRunInTheDevicesOrigin();
    void attachmentRanges();
    void shares();
    void outboxPerSessionAndLogout();
    void outboxAcrossARestart();
    void renaming();

private:
    // Declared before the nodes that are built on it: members are destroyed in reverse order, so
    // the network outlives both nodes.
    FakeDnsSdNetwork _network;
    std::unique_ptr<Node> _a, _b;
    QByteArray _token; // a browser of A
};

// The web side is switched on for A alone; B is just the peer. The nodes meet first, so that B is
// already nearby when the first test asks for A's chats. If a check fails here, Qt Test runs none
// of the tests, so they can rely on _token.
void TestWebRoutes::initTestCase() {
    _a = std::make_unique<Node>(_network, "a", "Ada");
    _b = std::make_unique<Node>(_network, "b", "Bea");
    meet({_a.get(), _b.get()});
    await(_a->c->web().setEnabled(true));
    _token = pairBrowser(*_a);
    QCOMPARE(_token.size(), 43);
}

void TestWebRoutes::cleanupTestCase() {
    _a.reset();
    _b.reset();
}

// The rows also pin the order of the steps: replace characters, trim spaces, drop leading dots,
// fall back to "file" when nothing is left, and cut to 180 characters.
void TestWebRoutes::safeNames_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("safe");
    const QString longStem(196, u'x');
    QTest::newRow("plain") << "photo.jpg"
                           << "photo.jpg";
    QTest::newRow("reserved characters") << "a\\b/c:d*e?f\"g<h>i|j.txt"
                                         << "a_b_c_d_e_f_g_h_i_j.txt";
    // The literal is split after \x01 because a hex escape takes in as many hex digits as follow:
    // "\x01b" would be the single character 0x1B and the letter b would be lost.
    QTest::newRow("control characters") << QString("a\x01"
                                                   "b\tc.txt")
                                        << "a_b_c.txt";
    QTest::newRow("spaces trimmed") << "  name.txt  "
                                    << "name.txt";
    // All three dots count as leading dots. That leaves an empty name, which turns into "file"
    // just as an empty input does.
    QTest::newRow("only dots") << "..."
                               << "file";
    // Trimming finds nothing to do, since the name starts with a dot. Removing the dot then
    // uncovers a space, which stays, so a result may start with a space.
    QTest::newRow("dot, space, letter: no second trim") << ". a"
                                                        << " a";
    QTest::newRow("leading dots go") << "..hidden"
                                     << "hidden";
    QTest::newRow("empty") << ""
                           << "file";
    QTest::newRow("200 characters keep their extension")
        << longStem + ".txt" << QString(176, u'x') + ".txt";
    // The extension with its dot is 200 characters, more than the 180 allowed, so there is no room
    // for a stem. The name is then simply cut from the right, leaving "a." and 178 letters.
    QTest::newRow("an extension that takes the whole room")
        << "a." + QString(199, u'e') << ("a." + QString(199, u'e')).left(180);
    QTest::newRow("letters outside ASCII stay") << "Grüße 日本.txt"
                                                << "Grüße 日本.txt";
}

// The second check holds each row to the upper bound, whatever its expected value says. The size
// is in UTF-16 units, as QString counts.
void TestWebRoutes::safeNames() {
    QFETCH(QString, name);
    QFETCH(QString, safe);
    QCOMPARE(WebAccess::_safeName(name), safe);
    QVERIFY(WebAccess::_safeName(name).size() <= 180);
}

// Each value gives the name twice: filename= in plain ASCII for clients that know nothing else,
// and filename*= with the full name as percent-encoded UTF-8. The flag decides only between
// "inline" and "attachment".
void TestWebRoutes::dispositions_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("download");
    QTest::addColumn<QString>("value");
    QTest::newRow("inline") << "a.txt" << false
                            << "inline; filename=\"a.txt\"; filename*=UTF-8''a.txt";
    QTest::newRow("attachment") << "a b.txt" << true
                                << "attachment; filename=\"a b.txt\"; filename*=UTF-8''a%20b.txt";
    // ü and ß are one character each and become one _ each in the ASCII form, though each takes
    // two bytes in the encoded form: C3 BC and C3 9F.
    QTest::newRow("letters outside ASCII")
        << "Grüße.txt" << true
        << "attachment; filename=\"Gr__e.txt\"; filename*=UTF-8''Gr%C3%BC%C3%9Fe.txt";
    // QString stores this character as two UTF-16 units, a surrogate pair. Replacing unit by unit
    // would give "__.png"; the pair has to be handled as one character.
    QTest::newRow("a character beyond 16 bits is one _")
        << QString::fromUtf8("\xF0\x9F\x98\x80.png") << false
        << "inline; filename=\"_.png\"; filename*=UTF-8''%F0%9F%98%80.png";
    // A raw quote would end the quoted string early and a backslash would escape the character
    // after it, so both become _ there. The encoded form keeps them as %22 and %5C.
    QTest::newRow("quotes and backslashes")
        << "a\"b\\c.txt" << true
        << "attachment; filename=\"a_b_c.txt\"; filename*=UTF-8''a%22b%5Cc.txt";
    // QUrl::toPercentEncoding encodes ( ) ! * and ' unless they are named as exceptions, so
    // leaving them as they are takes more than the default call.
    QTest::newRow("marks kept as they are")
        << "(x)!~*'-_.txt" << false
        << "inline; filename=\"(x)!~*'-_.txt\"; filename*=UTF-8''(x)!~*'-_.txt";
}

void TestWebRoutes::dispositions() {
    QFETCH(QString, name);
    QFETCH(bool, download);
    QFETCH(QString, value);
    QCOMPARE(WebAccess::_disposition(name, download), value);
}

// start and end are both inclusive, as in the header itself. satisfiable stands for whether _range
// returns a value at all; partial tells a served range from a header that is ignored. Where
// satisfiable is false the last three columns are fillers that ranges() does not read.
void TestWebRoutes::ranges_data() {
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<qint64>("length");
    QTest::addColumn<bool>("satisfiable");
    QTest::addColumn<qint64>("start");
    QTest::addColumn<qint64>("end");
    QTest::addColumn<bool>("partial");
    QTest::newRow("no header") << QByteArray() << qint64(50) << true << qint64(0) << qint64(49)
                               << false;
    QTest::newRow("from 0, open end")
        << QByteArray("bytes=0-") << qint64(50) << true << qint64(0) << qint64(49) << true;
    QTest::newRow("a middle piece")
        << QByteArray("bytes=10-19") << qint64(50) << true << qint64(10) << qint64(19) << true;
    // An end past the last byte is not an error: it is pulled back to length - 1, here from 999 to
    // 49.
    QTest::newRow("end beyond the file")
        << QByteArray("bytes=10-999") << qint64(50) << true << qint64(10) << qint64(49) << true;
    QTest::newRow("suffix larger than the file")
        << QByteArray("bytes=-100") << qint64(50) << true << qint64(0) << qint64(49) << true;
    // The last 10 of 50 bytes start at 50 - 10 = 40. In the row above, 50 - 100 would be negative
    // and is raised to 0.
    QTest::newRow("suffix") << QByteArray("bytes=-10") << qint64(50) << true << qint64(40)
                            << qint64(49) << true;
    // With both numbers missing the result covers all 50 bytes but still counts as partial, unlike
    // the headers further down that are ignored.
    QTest::newRow("neither number")
        << QByteArray("bytes=-") << qint64(50) << true << qint64(0) << qint64(49) << true;
    QTest::newRow("start beyond the file")
        << QByteArray("bytes=60-70") << qint64(50) << false << qint64(0) << qint64(0) << false;
    QTest::newRow("end before start")
        << QByteArray("bytes=20-10") << qint64(50) << false << qint64(0) << qint64(0) << false;
    // Lists of ranges are not supported. The header is ignored instead of refused, so partial is
    // false and the client gets everything.
    QTest::newRow("two ranges: the whole file")
        << QByteArray("bytes=0-1,5-6") << qint64(50) << true << qint64(0) << qint64(49) << false;
    QTest::newRow("spaces: the whole file")
        << QByteArray("bytes= 0-1") << qint64(50) << true << qint64(0) << qint64(49) << false;
    QTest::newRow("another unit: the whole file")
        << QByteArray("items=0-1") << qint64(50) << true << qint64(0) << qint64(49) << false;
    // No byte exists to point at, so the header is dropped even though 5 lies past the end. The
    // end of -1 is length - 1 and keeps end - start + 1 at 0, the right number of bytes to send.
    QTest::newRow("empty file: whole, whatever asked")
        << QByteArray("bytes=5-9") << qint64(0) << true << qint64(0) << qint64(-1) << false;
    // A number too large for qint64 must not turn into 0 or a negative value. As an end it acts
    // like any number past the file and is pulled back to 49; as a start, in the next row, it
    // makes the range unsatisfiable.
    QTest::newRow("numbers beyond 64 bits")
        << QByteArray("bytes=0-99999999999999999999999") << qint64(50) << true << qint64(0)
        << qint64(49) << true;
    QTest::newRow("start beyond 64 bits") << QByteArray("bytes=99999999999999999999999-")
                                          << qint64(50) << false << qint64(0) << qint64(0) << false;
}

void TestWebRoutes::ranges() {
    QFETCH(QByteArray, header);
    QFETCH(qint64, length);
    QFETCH(bool, satisfiable);
    const auto range = WebAccess::_range(header, length);
    QCOMPARE(range.has_value(), satisfiable);
    // An expected refusal ends here. The comparison above has already returned if the presence of
    // a value was not what the row expects, and an empty optional must not be dereferenced below.
    if (!range)
        return;
    QFETCH(qint64, start);
    QFETCH(qint64, end);
    QFETCH(bool, partial);
    QCOMPARE(range->start, start);
    QCOMPARE(range->end, end);
    QCOMPARE(range->partial, partial);
}

// Two decisions are tested together: whether a type is plain, meaning one type and one subtype
// without parameters, and whether a plain type may show in the browser. A type that is not plain
// is never shown.
void TestWebRoutes::fileTypes_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("plain"); // "" for none
    QTest::addColumn<bool>("shown");
    QTest::newRow("png") << "image/png"
                         << "image/png" << true;
    QTest::newRow("upper case") << "Image/JPEG"
                                << "image/jpeg" << true;
    // SVG is well formed as a type and keeps its name, but it is a document that can hold script,
    // so being an image is not enough to be shown.
    QTest::newRow("svg runs script") << "image/svg+xml"
                                     << "image/svg+xml" << false;
    QTest::newRow("html") << "text/html"
                          << "text/html" << false;
    QTest::newRow("plain text") << "text/plain"
                                << "text/plain" << true;
    QTest::newRow("video") << "video/mp4"
                           << "video/mp4" << true;
    QTest::newRow("audio") << "audio/mp4"
                           << "audio/mp4" << true;
    // Plain and yet not shown: the two answers are independent, and an application type goes to
    // the browser as a download.
    QTest::newRow("pdf") << "application/pdf"
                         << "application/pdf" << false;
    QTest::newRow("xhtml") << "application/xhtml+xml"
                           << "application/xhtml+xml" << false;
    QTest::newRow("parameters") << "text/plain; charset=utf-8"
                                << "" << false;
    QTest::newRow("no subtype") << "image/"
                                << "" << false;
    QTest::newRow("no slash") << "image"
                              << "" << false;
    QTest::newRow("two slashes") << "image/png/x"
                                 << "" << false;
    // Copied into Content-Type, this value would end the header line and start a header named x-a,
    // so it must yield no type at all.
    QTest::newRow("line break") << "image/png\r\nx-a: b"
                                << "" << false;
    QTest::newRow("letters outside ASCII") << "image/pñg"
                                           << "" << false;
}

void TestWebRoutes::fileTypes() {
    QFETCH(QString, type);
    QFETCH(QString, plain);
    QFETCH(bool, shown);
    const auto got = WebAccess::_plainType(type);
    QCOMPARE(got.value_or(QString()), plain);
    // The && keeps _showsInline from being asked when there is no plain type, where *got would
    // have no value to read.
    QCOMPARE(got && WebAccess::_showsInline(*got), shown);
}

// Runs against a fresh pair: B must be nearby with no messages exchanged. The refused texts must
// leave nothing in the thread, because the messages are counted further down.
void TestWebRoutes::chatsAndTexts() {
    // On a Node reference, a-> goes through Node's own operator to the object inside, while a.id()
    // asks the Node itself. On the unique_ptr, _a-> reaches only the Node, which is why
    // initTestCase() writes _a->c->web().
    Node &a = *_a, &b = *_b;
    const QByteArray to = "conv=" + b.id().toLatin1();

    // A device nearby without a conversation is listed once, as nearby.
    auto chats = get(a, _token, "chats");
    QCOMPARE(chats->status, 200);
    QJsonArray rows = QJsonDocument::fromJson(chats->body).array();
    int seen = 0;
    for (const QJsonValue &row : rows)
        if (row.toObject().value("id").toString() == b.id()) {
            ++seen;
            QCOMPARE(row.toObject().value("nearby").toBool(), true);
            QCOMPARE(row.toObject().value("title").toString(), QStringLiteral("Bea"));
        }
    QCOMPARE(seen, 1);

    // Texts: trimmed, bounded, into a known chat only.
    QCOMPARE(postTo(a, _token, "send?" + to, R"({"text":"   "})")->status, 400);
    // A body that does not parse gets an error of its own; the next line sends valid JSON whose
    // text is a number, and that is refused with 400 as well.
    QCOMPARE(jsonOf(*postTo(a, _token, "send?" + to, "not json")),
             QJsonObject({{"error", "bad request"}}));
    QCOMPARE(postTo(a, _token, "send?" + to, R"({"text":5})")->status, 400);
    // One character over the limit. The 20,000 characters sent further down are accepted, so the
    // two requests together fix the bound as inclusive.
    const QByteArray tooLong = "{\"text\":\"" + QByteArray(20001, 'x') + "\"}";
    QCOMPARE(postTo(a, _token, "send?" + to, tooLong)->status, 400);
    const auto unknown =
        postTo(a, _token, "send?conv=0123456789abcdef0123456789abcdef", R"({"text":"hi"})");
    QCOMPARE(unknown->status, 404);
    QCOMPARE(jsonOf(*unknown), QJsonObject({{"error", "no such chat"}}));
    const auto sent = postTo(a, _token, "send?" + to, R"({"text":"  hello from the browser  "})");
    QCOMPARE(sent->status, 200);
    QCOMPARE(jsonOf(*sent), QJsonObject({{"ok", true}}));
    // B gets the text without the two spaces on either side. Delivery runs apart from the answer
    // to the browser, so the test has to wait for it.
    QVERIFY(eventually([&] { return b.texts(a.id()).contains("hello from the browser"); }));
    const QByteArray longest = "{\"text\":\"" + QByteArray(20000, 'y') + "\"}";
    QCOMPARE(postTo(a, _token, "send?" + to, longest)->status, 200);

    // The reply, and the conversation as the browser reads it.
    await(b->sendText(a.id(), "hello, browser"));
    // A must have received the reply before the thread is fetched, or only the two texts sent from
    // the browser would be in it.
    QVERIFY(eventually([&] { return a.texts(b.id()).contains("hello, browser"); }));
    const auto thread = get(a, _token, "messages?" + to);
    const QJsonObject conv = jsonOf(*thread);
    QCOMPARE(conv.value("title").toString(), QStringLiteral("Bea"));
    QCOMPARE(conv.value("canSend").toBool(), true);
    QCOMPARE(conv.value("group").toBool(), false);
    const QJsonArray messages = conv.value("messages").toArray();
    // The greeting, the text of 20,000 characters and the reply, in that order. None of the
    // refused texts was stored.
    QCOMPARE(messages.size(), 3);
    const QJsonObject first = messages.at(0).toObject();
    QCOMPARE(first.value("out").toBool(), true);
    // An outgoing message names no sender and has a null here. For an incoming one it is the other
    // way round: from is filled and status is null.
    QCOMPARE(first.value("from"), QJsonValue(QJsonValue::Null));
    QCOMPARE(first.value("kind").toString(), QStringLiteral("text"));
    QCOMPARE(first.value("text").toString(), QStringLiteral("hello from the browser"));
    const QJsonObject reply = messages.at(2).toObject();
    QCOMPARE(reply.value("out").toBool(), false);
    QCOMPARE(reply.value("from").toString(), QStringLiteral("Bea"));
    QCOMPARE(reply.value("status"), QJsonValue(QJsonValue::Null));
    // Counting the keys catches any that slips in. A new field on text messages means raising this
    // number.
    QCOMPARE(QStringList(reply.keys()).size(), 9); // no "file" for a text

    // Now a chat, listed with its last message and unread count; reading clears it.
    rows = QJsonDocument::fromJson(get(a, _token, "chats")->body).array();
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const QJsonValue &r) {
        return r.toObject().value("id").toString() == b.id();
    });
    QVERIFY(row != rows.end());
    QCOMPARE(row->toObject().value("last").toString(), QStringLiteral("hello, browser"));
    // Still 1 after the thread was fetched above: reading messages over GET does not mark them as
    // read. That takes the POST to read below. A's own two texts are not counted.
    QCOMPARE(row->toObject().value("unread").toInt(), 1);
    QVERIFY(!row->toObject().contains("nearby"));
    QCOMPARE(jsonOf(*postTo(a, _token, "read?" + to, {})), QJsonObject({{"ok", true}}));
    QCOMPARE(a->unread(b.id()), 0);
    // Unlike send, which answers 404 for an unknown chat, read answers ok even when there is
    // nothing to clear.
    QCOMPARE(jsonOf(*postTo(a, _token, "read?conv=nobody", {})), QJsonObject({{"ok", true}}));

    // A conversation id of neither kind cannot be written to.
    QCOMPARE(jsonOf(*get(a, _token, "messages?conv=short")).value("canSend").toBool(), false);
}

// Each outcome, whether cut off, sent, refused or saved, has to leave the incoming folder empty,
// so it is checked again after each group of uploads.
void TestWebRoutes::uploads() {
    Node &a = *_a, &b = *_b;
    const QString incoming = a->store->filesDir() + "/incoming";

    // No length: refused before a byte is read. The server itself refuses a chunked body.
    const auto chunked =
        ask(a->port(), "POST /api/upload?name=x.bin HTTP/1.1\r\nHost: " + hostOf(a) + "\r\n" +
                           kApi + cookie(_token) +
                           "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                           "5\r\nhello\r\n0\r\n\r\n");
    QCOMPARE(chunked->status, 411);
    // With neither Content-Length nor Transfer-Encoding, the request gets as far as the upload
    // route, so here the JSON error is checked too, while the chunked one is checked by status
    // alone.
    const auto lengthless =
        ask(a->port(), "POST /api/upload?name=x.bin HTTP/1.1\r\nHost: " + hostOf(a) + "\r\n" +
                           kApi + cookie(_token) + "Connection: close\r\n\r\n");
    QCOMPARE(lengthless->status, 411);
    QCOMPARE(jsonOf(*lengthless), QJsonObject({{"error", "size needed"}}));

    // 600 of 1,000 bytes and the browser's side closed: cut off, and nothing left behind.
    {
        RawClient client(a->port());
        client.send("POST /api/upload?name=cut.bin HTTP/1.1\r\nHost: " + hostOf(a) + "\r\n" + kApi +
                    cookie(_token) + "Content-Length: 1000\r\nConnection: close\r\n\r\n" +
                    QByteArray(600, 'c'));
        // The bytes have to leave Qt's buffer before the shutdown below, since nothing can be sent
        // after SHUT_WR. waitForBytesWritten also returns false when nothing is left to write,
        // hence the second condition. SHUT_WR closes just the sending half, so an answer can still
        // be read.
        QVERIFY(client.socket.waitForBytesWritten(5000) || client.socket.bytesToWrite() == 0);
        ::shutdown(int(client.socket.socketDescriptor()), SHUT_WR);
        // The server lets go of a connection whose body ended early; where the answer still
        // gets out, it is the refusal.
        const auto cut = client.reply();
        if (cut) {
            QCOMPARE(cut->status, 400);
            QCOMPARE(jsonOf(*cut), QJsonObject({{"error", "cut off"}}));
        }
        QVERIFY(client.waitClosed());
    }
    // Clearing up may come slightly after the connection closes, so the folder is polled instead
    // of being looked at once.
    QVERIFY(eventually([&] { return filesIn(incoming).isEmpty(); }));
    QVERIFY(filesIn(incoming).isEmpty());

    // Into a chat: the file reaches B byte for byte.
    const QByteArray bytes = seededBytes(300000, 7);
    const auto into = post(
        a->port(), "/api/upload", HttpQuery{{"name", "notes.bin"}, {"conv", b.id()}}, bytes,
        HttpHeaders{{"host", hostOf(a)}, {"x-corvane", "1"}, {"cookie", "corvane_web=" + _token}});
    QCOMPARE(into.status, 200);
    QCOMPARE(into.json(), QJsonObject({{"ok", true}}));
    std::shared_ptr<Message> arrived;
    // The message can be in B's thread before its file is, so the loop also waits for a file path.
    // The shared_ptr keeps the message found for the checks after the lambda.
    QVERIFY(eventually([&] {
        for (const auto &m : b->thread(a.id()))
            if (m->fileName() == QStringLiteral("notes.bin") && m->filePath())
                arrived = m;
        return arrived != nullptr;
    }));
    QFile got(*arrived->filePath());
    QVERIFY(got.open(QIODevice::ReadOnly));
    QCOMPARE(got.readAll(), bytes);
    QVERIFY(filesIn(incoming).isEmpty());
    // Into a chat that does not exist: nothing is kept.
    const auto nowhere = post(
        a->port(), "/api/upload", HttpQuery{{"name", "n.bin"}, {"conv", "g_nothing"}}, "abc",
        HttpHeaders{{"host", hostOf(a)}, {"x-corvane", "1"}, {"cookie", "corvane_web=" + _token}});
    QCOMPARE(nowhere.status, 404);
    QCOMPARE(nowhere.json(), QJsonObject({{"error", "no such chat"}}));

    // Onto the device: cleaned, and with a counter when the name is taken.
    const HttpHeaders headers{
        {"host", hostOf(a)}, {"x-corvane", "1"}, {"cookie", "corvane_web=" + _token}};
    const auto saved =
        post(a->port(), "/api/upload", HttpQuery{{"name", "a/b:c.txt"}}, "one", headers);
    QCOMPARE(saved.json(), QJsonObject({{"ok", true}, {"name", "a_b_c.txt"}}));
    const auto again =
        post(a->port(), "/api/upload", HttpQuery{{"name", "a/b:c.txt"}}, "two", headers);
    // The counter starts at 2 and goes before the extension, so the file keeps its type. It is
    // applied to the cleaned name, where both uploads collide.
    QCOMPARE(again.json(), QJsonObject({{"ok", true}, {"name", "a_b_c (2).txt"}}));
    QFile second(a.env.downloadsDir + "/a_b_c (2).txt");
    QVERIFY(second.open(QIODevice::ReadOnly));
    QCOMPARE(second.readAll(), QByteArray("two"));
    QVERIFY(a.logged("Saved a_b_c.txt from a browser to "));
    QVERIFY(filesIn(incoming).isEmpty());
}

void TestWebRoutes::filesNeverRunInTheDevicesOrigin() {
    Node &a = *_a, &b = *_b;
    QTemporaryDir dir;
    // Sent unchanged under each of the names below. If it ran as a page of the device, its fetch
    // would go out with the browser's session cookie and could send messages.
    const QByteArray script = "<script>fetch('/api/send?conv=x',{method:'POST'})</script>";
    // name and mime are what B sends along; type is the exact Content-Type expected from A, and
    // disposition is just the start of that header.
    struct Case {
        QString name;
        QString mime; // as the peer tells it
        QByteArray type;
        QByteArray disposition;
    };
    const QList<Case> cases{
        {"evil.html", "text/html", "application/octet-stream", "attachment"},
        {"evil.svg", "image/svg+xml", "application/octet-stream", "attachment"},
        // A type that is not plain is not believed: the name decides, and it says HTML.
        {"sly.html", "image/png; x", "application/octet-stream", "attachment"},
        // A peer that calls HTML a picture: its type is plain, and a picture may show.
        {"photo.png", "image/png", "image/png", "inline"},
        {"notes.txt", "text/plain", "text/plain", "inline"},
    };
    for (const Case &c : cases) {
        const QString path = writeFile(dir.path(), c.name, script);
        await(b->sendFile(a.id(), path, c.name, c.mime));
    }
    QHash<QString, QString> ids;
    // A file counts once it has been received in full and exists on disk, as serving it earlier
    // would fail. The map is keyed by name, so the names of the cases must differ. Counting is
    // enough because no earlier test has B send a file to A.
    QVERIFY(eventually([&] {
        for (const auto &m : a->thread(b.id()))
            if (!m->outgoing && m->fileName() && m->filePath() && !m->receiving &&
                QFileInfo::exists(*m->filePath()))
                ids.insert(*m->fileName(), m->id);
        return ids.size() >= cases.size();
    }));
    for (const Case &c : cases) {
        const auto reply = get(a, _token, "file?id=" + ids.value(c.name).toLatin1());
        QVERIFY(reply);
        QCOMPARE(reply->status, 200);
        QCOMPARE(reply->headers.value("content-type"), c.type);
        QVERIFY2(reply->headers.value("content-disposition").startsWith(c.disposition),
                 qPrintable(c.name));
        // Sent with the files shown inline too. "sandbox" without further words puts the content
        // in an origin of its own and turns scripts off, and "default-src 'none'" stops it from
        // loading anything.
        QCOMPARE(reply->headers.value("content-security-policy"),
                 QByteArray("default-src 'none'; sandbox"));
        // Keeps a browser from guessing: without it the HTML served as text/plain or image/png
        // might be taken for what it looks like.
        QCOMPARE(reply->headers.value("x-content-type-options"), QByteArray("nosniff"));
        // The bytes arrive as they were sent. The protection lies in the headers alone, and the
        // content is not rewritten.
        QCOMPARE(reply->body, script);
    }
    // The name a browser puts in the query of a share file is held to the same rule.
    const QString folder = dir.path() + "/shared";
    writeFile(folder, "page.bin", script);
    const auto share = await(a->shares().shareFolder(folder));
    const auto html =
        get(a, _token, "share-file?share=" + share->id.toLatin1() + "&id=page.bin&name=page.html");
    QCOMPARE(html->headers.value("content-type"), QByteArray("application/octet-stream"));
    QVERIFY(html->headers.value("content-disposition").startsWith("attachment"));
    QCOMPARE(html->headers.value("content-security-policy"),
             QByteArray("default-src 'none'; sandbox"));
    await(a->shares().stopSharing(share));
}

// Checks over HTTP what ranges() checks on the parser: a partial result becomes 206, an ignored
// header 200 and an unsatisfiable one 416. The files are A's own outgoing ones, so there is no
// need to wait for B.
void TestWebRoutes::attachmentRanges() {
    Node &a = *_a, &b = *_b;
    QTemporaryDir dir;
    const QByteArray bytes = seededBytes(50, 3);
    await(a->sendFile(b.id(), writeFile(dir.path(), "fifty.txt", bytes)));
    await(a->sendFile(b.id(), writeFile(dir.path(), "empty.txt", {})));
    QString fifty, empty;
    for (const auto &m : a->thread(b.id())) {
        if (m->fileName() == QStringLiteral("fifty.txt"))
            fifty = m->id;
        if (m->fileName() == QStringLiteral("empty.txt"))
            empty = m->id;
    }
    const QByteArray file = "file?id=" + fifty.toLatin1();
    const auto whole = get(a, _token, file);
    QCOMPARE(whole->status, 200);
    QCOMPARE(whole->headers.value("accept-ranges"), QByteArray("bytes"));
    QCOMPARE(whole->body, bytes);
    // The body is the same as without the header, but a range was asked for and understood, so the
    // answer is 206 with its Content-Range.
    const auto open = get(a, _token, file, "Range: bytes=0-\r\n");
    QCOMPARE(open->status, 206);
    QCOMPARE(open->headers.value("content-range"), QByteArray("bytes 0-49/50"));
    QCOMPARE(open->body, bytes);
    const auto suffix = get(a, _token, file, "Range: bytes=-100\r\n");
    QCOMPARE(suffix->status, 206);
    QCOMPARE(suffix->body, bytes);
    const auto middle = get(a, _token, file, "Range: bytes=10-19\r\n");
    QCOMPARE(middle->status, 206);
    // Both ends are inclusive, so 10-19 is ten bytes, not nine.
    QCOMPARE(middle->body, bytes.mid(10, 10));
    const auto beyond = get(a, _token, file, "Range: bytes=60-70\r\n");
    QCOMPARE(beyond->status, 416);
    // The star stands for "no range", and the 50 tells the client how long the file is so that it
    // can ask again. The body stays empty, with no JSON error in it.
    QCOMPARE(beyond->headers.value("content-range"), QByteArray("bytes */50"));
    QVERIFY(beyond->body.isEmpty());
    QCOMPARE(get(a, _token, file, "Range: bytes=20-10\r\n")->status, 416);
    const auto two = get(a, _token, file, "Range: bytes=0-1,5-6\r\n");
    QCOMPARE(two->status, 200);
    QCOMPARE(two->body, bytes);
    const auto nothing = get(a, _token, "file?id=" + empty.toLatin1(), "Range: bytes=5-9\r\n");
    QCOMPARE(nothing->status, 200);
    QCOMPARE(nothing->headers.value("content-length"), QByteArray("0"));
    // Without dl=1 a text file would be shown inline, as notes.txt is in the test before; the
    // parameter forces the download.
    QCOMPARE(get(a, _token, file + "&dl=1")->headers.value("content-disposition"),
             QByteArray("attachment; filename=\"fifty.txt\"; filename*=UTF-8''fifty.txt"));

    // Deleted for everyone: gone for the browser too.
    await(a->deleteForEveryone(a->messageById(fifty)));
    const auto deleted = get(a, _token, file);
    QCOMPARE(deleted->status, 404);
    QCOMPARE(jsonOf(*deleted), QJsonObject({{"error", "not found"}}));
    QCOMPARE(get(a, _token, "file?id=nothing")->status, 404);
    // B has no picture set, and that is a 404 with an error text of its own, not the "not found"
    // used for files.
    const auto picture = get(a, _token, "avatar?id=" + b.id().toLatin1());
    QCOMPARE(picture->status, 404);
    QCOMPARE(jsonOf(*picture), QJsonObject({{"error", "none"}}));
}

void TestWebRoutes::shares() {
    Node &a = *_a;
    QTemporaryDir dir;
    const QString folder = dir.path() + "/Photos";
    writeFile(folder, "b.txt", "bee");
    writeFile(folder, "A.txt", "ay");
    writeFile(folder, "empty.bin", {});
    writeFile(folder, "Grüße.txt", "hallo");
    writeFile(folder + "/zed", "inner.txt", "in");
    writeFile(folder + "/Alpha", "x.txt", "x");
    const auto share = await(a->shares().shareFolder(folder));
    const QString loose = writeFile(dir.path(), "loose.txt", "loose");
    // A share made of chosen files has no folder to name them by, so its files are addressed by
    // position: further down, id=0 fetches this one.
    const auto files = await(a->shares().shareFiles({ShareHub::ChosenFile{"loose.txt", loose}}));
    const QByteArray id = share->id.toLatin1();

    // Every own share, shared with nobody or not.
    const QJsonArray list = QJsonDocument::fromJson(get(a, _token, "shares")->body).array();
    QJsonObject folderRow, filesRow;
    for (const QJsonValue &v : list) {
        if (v.toObject().value("id").toString() == share->id)
            folderRow = v.toObject();
        if (v.toObject().value("id").toString() == files->id)
            filesRow = v.toObject();
    }
    // Compares the whole object, so an extra key in the row would fail here as well.
    QCOMPARE(folderRow, QJsonObject({{"id", share->id}, {"name", "Photos"}, {"folder", true}}));
    QCOMPARE(filesRow.value("folder").toBool(), false);

    // Folders first, then names without regard to case.
    const QJsonObject listing = jsonOf(*get(a, _token, "share-list?share=" + id));
    QCOMPARE(listing.value("name").toString(), QStringLiteral("Photos"));
    QStringList names;
    for (const QJsonValue &e : listing.value("entries").toArray())
        names.append(e.toObject().value("name").toString());
    QCOMPARE(names, QStringList({"Alpha", "zed", "A.txt", "b.txt", "empty.bin", "Grüße.txt"}));
    const QJsonObject inner = jsonOf(*get(a, _token, "share-list?share=" + id + "&dir=zed"));
    // An entry's id is its path from the top of the share, not from the folder listed, so it can
    // be passed to share-file as it stands.
    QCOMPARE(inner.value("entries").toArray().at(0).toObject().value("id").toString(),
             QStringLiteral("zed/inner.txt"));
    QCOMPARE(jsonOf(*get(a, _token, "share-list?share=nope")),
             QJsonObject({{"error", "no share"}}));
    QCOMPARE(jsonOf(*get(a, _token, "share-list?share=" + id + "&dir=missing")),
             QJsonObject({{"error", "not found"}}));
    QCOMPARE(get(a, _token, "share-list?share=" + id + "&dir=..")->status, 404);

    // Files, with ranges and names.
    const auto bee =
        get(a, _token, "share-file?share=" + id + "&id=b.txt&name=b.txt", "Range: bytes=1-\r\n");
    QCOMPARE(bee->status, 206);
    QCOMPARE(bee->body, QByteArray("ee"));
    // "bee" has 3 bytes, so an open range from 1 ends at byte 2.
    QCOMPARE(bee->headers.value("content-range"), QByteArray("bytes 1-2/3"));
    QCOMPARE(bee->headers.value("content-type"), QByteArray("text/plain"));
    const auto zero =
        get(a, _token, "share-file?share=" + id + "&id=empty.bin", "Range: bytes=0-10\r\n");
    QCOMPARE(zero->status, 200);
    QCOMPARE(zero->headers.value("content-length"), QByteArray("0"));
    // No name was given in the query, so the fallback "file" is used even though the id is
    // empty.bin. With no type to show, it is sent as a download.
    QCOMPARE(zero->headers.value("content-disposition"),
             QByteArray("attachment; filename=\"file\"; filename*=UTF-8''file"));
    const auto greeting = get(a, _token,
                              "share-file?share=" + id + "&id=" + percent("Grüße.txt") +
                                  "&name=" + percent("Grüße.txt") + "&dl=1");
    QCOMPARE(greeting->body, QByteArray("hallo"));
    QCOMPARE(
        greeting->headers.value("content-disposition"),
        QByteArray("attachment; filename=\"Gr__e.txt\"; filename*=UTF-8''Gr%C3%BC%C3%9Fe.txt"));
    QCOMPARE(jsonOf(*get(a, _token, "share-file?share=nope&id=b.txt")),
             QJsonObject({{"error", "no share"}}));
    QCOMPARE(jsonOf(*get(a, _token, "share-file?share=" + id + "&id=../secret")),
             QJsonObject({{"error", "not found"}}));
    QCOMPARE(get(a, _token, "share-file?share=" + files->id.toLatin1() + "&id=0")->body,
             QByteArray("loose"));

    // What the listing hides is not served either, whether named, below a hidden folder or
    // reached through a link into one: the answer is the one for a name that is not there.
    writeFile(folder, ".env", "SECRET=1");
    writeFile(folder + "/.ssh", "id_test", "PRIVATE KEY");
    writeFile(folder + "/zed/.git", "config", "[core]");
    writeFile(folder, "desktop.ini", "d");
    // The links have to exist for the checks below to mean anything: a missing link would get the
    // very same 404 and pass. One leads into a hidden folder, the other straight to a hidden file.
    QVERIFY(QFile::link(folder + "/.ssh", folder + "/keys"));
    QVERIFY(QFile::link(folder + "/.env", folder + "/env.txt"));
    // Taken as the pattern for the hidden folders. Status and body are compared with it, so that
    // an answer does not reveal whether a hidden name exists.
    const QByteArray missingFolder =
        get(a, _token, "share-list?share=" + id + "&dir=missing")->body;
    for (const QByteArray hidden : {".ssh", "keys", "zed/.git", "zed/../.ssh"}) {
        const auto r = get(a, _token, "share-list?share=" + id + "&dir=" + percent(hidden));
        QVERIFY2(r->status == 404 && r->body == missingFolder, hidden.constData());
    }
    const QByteArray missingFile = get(a, _token, "share-file?share=" + id + "&id=missing")->body;
    for (const QByteArray hidden :
         {".env", ".ssh/id_test", "keys/id_test", "env.txt", "zed/.git/config", "desktop.ini"}) {
        const auto r = get(a, _token, "share-file?share=" + id + "&id=" + percent(hidden));
        QVERIFY2(r->status == 404 && r->body == missingFile, hidden.constData());
    }
    names.clear();
    for (const QJsonValue &e :
         jsonOf(*get(a, _token, "share-list?share=" + id)).value("entries").toArray())
        names.append(e.toObject().value("name").toString());
    // The same list as before, although five more names now lie at the top of the folder: .env,
    // .ssh, desktop.ini and the two links.
    QCOMPARE(names, QStringList({"Alpha", "zed", "A.txt", "b.txt", "empty.bin", "Grüße.txt"}));
    await(a->shares().stopSharing(share));
    await(a->shares().stopSharing(files));
}

void TestWebRoutes::outboxPerSessionAndLogout() {
    Node &a = *_a;
    QTemporaryDir dir;
    const QByteArray other = pairBrowser(a, "127.0.0.9");
    // Sessions are keyed by the digest of the token, not by the token, and the same digest names
    // the one browser an entry is meant for.
    const QString mine = WebAccess::tokenDigest(QString::fromLatin1(other));
    const QString forAll = writeFile(dir.path(), "all.txt", "for everyone");
    const QString forOne = writeFile(dir.path(), "one.txt", "for one browser");
    await(a->web().sendToBrowsers({forAll}));
    // The list gives a display name for each file, in place of one.txt, and the last argument
    // limits the entry to one session. The call above leaves both out and so reaches all browsers.
    await(a->web().sendToBrowsers({forOne}, QList<std::optional<QString>>{QString("Für dich.txt")},
                                  mine));
    QCOMPARE(a->web().outbox().size(), 2);
    QCOMPARE(a->web().outbox().first().name, QString("Für dich.txt"));
    const QString outbox = a->web()._outboxDir();
    // Each entry has its own copy in this folder, so counting files here shows later whether
    // copies go together with their entries.
    QCOMPARE(filesIn(outbox).size(), 2);

    // Newest first; the entry for one browser is that browser's only.
    const auto listOf = [&](const QByteArray &token, const QString &from) {
        const auto reply =
            ask(a->port(), request("GET", "/api/outbox", hostOf(a), cookie(token)), from);
        QStringList names;
        for (const QJsonValue &v : QJsonDocument::fromJson(reply->body).array())
            names.append(v.toObject().value("name").toString());
        return names;
    };
    QCOMPARE(listOf(other, "127.0.0.9"), QStringList({"Für dich.txt", "all.txt"}));
    QCOMPARE(listOf(_token, "127.0.0.1"), QStringList({"all.txt"}));
    const QByteArray personal = a->web().outbox().first().id.toLatin1();
    // Another browser's entry is answered like one that does not exist, even when its id is known.
    QCOMPARE(get(a, _token, "outbox-file?id=" + personal)->status, 404);
    const auto fetched = ask(
        a->port(), request("GET", "/api/outbox-file?dl=1&id=" + personal, hostOf(a), cookie(other)),
        "127.0.0.9");
    QCOMPARE(fetched->status, 200);
    QCOMPARE(fetched->body, QByteArray("for one browser"));
    QVERIFY(fetched->headers.value("content-disposition")
                .startsWith("attachment; filename=\"F_r dich.txt\""));
    QCOMPARE(fetched->headers.value("content-security-policy"),
             QByteArray("default-src 'none'; sandbox"));
    // Outbox files are sent whole and do not offer ranges, unlike attachments.
    QVERIFY(!fetched->headers.contains("accept-ranges"));

    // Signing out ends the session, its own entries and their copies, and the cookie.
    const auto out =
        ask(a->port(), request("POST", "/api/logout", hostOf(a), kApi + cookie(other), ""),
            "127.0.0.9");
    QCOMPARE(out->status, 200);
    QCOMPARE(jsonOf(*out), QJsonObject({{"ok", true}}));
    // An empty value together with Max-Age=0 makes the browser drop its cookie at once.
    QVERIFY(cookieLine(*out).startsWith("corvane_web=;"));
    QVERIFY(cookieLine(*out).contains("Max-Age=0"));
    QVERIFY(!a->web().sessions().contains(mine));
    // What is left is all.txt: it belongs to no session, so signing out does not touch it.
    QCOMPARE(a->web().outbox().size(), 1);
    QCOMPARE(filesIn(outbox).size(), 1);
    const auto after =
        ask(a->port(), request("GET", "/api/outbox", hostOf(a), cookie(other)), "127.0.0.9");
    // The old token no longer opens anything, even for a client that kept the cookie.
    QCOMPARE(after->status, 401);
    await(a->web().removeFromOutbox(a->web().outbox().first().id));
    QVERIFY(filesIn(outbox).isEmpty());
}

// Uses its own network and node, as it moves the clock and restarts, which the shared pair should
// not go through. The clock is passed by address and must outlive the node, so it is declared
// first.
void TestWebRoutes::outboxAcrossARestart() {
    qint64 clock = QDateTime::currentMSecsSinceEpoch();
    FakeDnsSdNetwork network;
    Node node(network, "c", "Cy", &clock);
    await(node->web().setEnabled(true));
    QTemporaryDir dir;
    constexpr qint64 hour = 3600000;
    await(node->web().sendToBrowsers({writeFile(dir.path(), "old.txt", "old")}));
    // Remembered now, because the entry will be gone after the restart and its path could not be
    // asked for any more.
    const QString oldCopy = node->web().outbox().first().path;
    clock += 2 * hour;
    await(node->web().sendToBrowsers({writeFile(dir.path(), "recent.txt", "recent")}));
    const QString outbox = node->web()._outboxDir();
    // A copy no entry names, and an entry that names a file outside the outbox.
    writeFile(outbox, "stray_left.txt", "stray");
    const QString outside = writeFile(dir.path(), "precious.txt", "keep me");
    QJsonArray stored =
        QJsonDocument::fromJson(node.env.settings->string("web_outbox")->toUtf8()).array();
    // A copy of a stored entry with just the id and path changed, so the rest keeps the form in
    // which entries are saved.
    QJsonObject foreign = stored.at(0).toObject();
    foreign["id"] = "ffffffffffffffff";
    foreign["path"] = outside;
    stored.append(foreign);
    node.env.settings->setString(
        "web_outbox", QString::fromUtf8(QJsonDocument(stored).toJson(QJsonDocument::Compact)));

    // 25 hours after the first and 23 after the second.
    clock += 23 * hour;
    // The restart reads the changed setting back. The entry 25 hours old is dropped with its copy,
    // the one 23 hours old stays, so the limit lies between the two.
    node.restart();
    QCOMPARE(node->web().outbox().size(), 1);
    QCOMPARE(node->web().outbox().first().name, QStringLiteral("recent.txt"));
    QVERIFY(!QFileInfo::exists(oldCopy));
    // One file is left, the copy of recent.txt. The stray file went because no entry names it.
    QCOMPARE(filesIn(outbox),
             QStringList({QFileInfo(node->web().outbox().first().path).fileName()}));
    // Dropping an entry deletes a file only within the outbox. An entry whose path leads elsewhere
    // is discarded and the file it names is left alone, or a changed setting could delete
    // anything.
    QVERIFY(QFileInfo::exists(outside));
    // What is kept is served, to every browser.
    const QByteArray token = pairBrowser(node);
    const auto reply =
        get(node, token, "outbox-file?id=" + node->web().outbox().first().id.toLatin1());
    QCOMPARE(reply->body, QByteArray("recent"));
    QCOMPARE(reply->headers.value("content-type"), QByteArray("text/plain"));
    // The entry must not be reachable by its id either, or it would serve a file from outside the
    // outbox.
    QCOMPARE(get(node, token, "outbox-file?id=ffffffffffffffff")->status, 404);
}

void TestWebRoutes::renaming() {
    Node &a = *_a;
    QCOMPARE(jsonOf(*postTo(a, _token, "rename", R"({"name":""})")),
             QJsonObject({{"error", "bad name"}}));
    QCOMPARE(jsonOf(*postTo(a, _token, "rename", "nope")), QJsonObject({{"error", "bad request"}}));
    // An array is valid JSON, so it passes the parser and fails for want of a name, whereas "nope"
    // above does not parse at all.
    QCOMPARE(jsonOf(*postTo(a, _token, "rename", "[1]")), QJsonObject({{"error", "bad name"}}));
    const QString fifty(50, u'n');
    const auto named = postTo(a, _token, "rename", "{\"name\":\"" + fifty.toLatin1() + "\"}");
    // 50 letters are cut to 40 instead of being refused. The answer carries the name as stored, so
    // the page can show what was really kept.
    QCOMPARE(jsonOf(*named), QJsonObject({{"name", fifty.left(40)}}));
    QCOMPARE(a->web().sessions().value(WebAccess::tokenDigest(QString::fromLatin1(_token))).name,
             fifty.left(40));
}

// The guiless main sets up a QCoreApplication, which gives the sockets an event loop without
// needing a display. The .moc file is included below because the Q_OBJECT class is defined in this
// source file and not in a header.
QTEST_GUILESS_MAIN(TestWebRoutes)
#include "test_web_routes.moc"
