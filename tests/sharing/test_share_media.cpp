// Media of shares between real devices in one process: the loopback proxy answering byte ranges
// from an owner's sealed file stream, the player seeking through it, previews fetched three at a
// time, and previews made for others from own images.
#include "async.h"
#include "fake_owner.h"
#include "sharing/share_media.h"
#include "sharing/shares.h"
#include "sharing/shares_view.h"
#include "test_devices.h"

#include <QAudioOutput>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QMediaPlayer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QVideoSink>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>

namespace {
void writeFile(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

QByteArray pattern(qint64 n) {
    QByteArray out(n, Qt::Uninitialized);
    for (qint64 i = 0; i < n; ++i)
        out[i] = char((i * 7 + i / 251) & 0xff);
    return out;
}

QByteArray jpeg(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, qRgb(x % 256, y % 256, (x + y) % 256));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 85);
    return bytes;
}

// A mono WAV of `seconds` at 48 kHz, 16 bits: long enough that the player does not hold all of
// it at once.
QByteArray wav(int seconds) {
    const quint32 rate = 48000;
    const quint32 data = rate * 2 * seconds;
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    s.setByteOrder(QDataStream::LittleEndian);
    s.writeRawData("RIFF", 4);
    s << quint32(36 + data);
    s.writeRawData("WAVEfmt ", 8);
    s << quint32(16) << quint16(1) << quint16(1) << rate << quint32(rate * 2) << quint16(2)
      << quint16(16);
    s.writeRawData("data", 4);
    s << data;
    for (quint32 i = 0; i < data / 2; ++i)
        s << qint16((i % 40) * 400 - 8000);
    return out;
}

struct ProxyReply {
    int status = 0;
    HttpHeaders headers;
    QByteArray body;
    bool complete = true;
};

QCoro::Task<ProxyReply> fetch(QByteArray method, QUrl url, QByteArray range) {
    HttpClient client;
    HttpHeaders headers;
    if (!range.isEmpty())
        headers.add("range", range);
    ProxyReply r;
    try {
        std::unique_ptr<HttpClientResponse> response =
            co_await client.send(method, url, headers, nullptr, 0);
        r.status = response->status();
        r.headers = response->headers();
        std::unique_ptr<ByteSource> body = response->body();
        while (std::optional<QByteArray> piece = co_await body->next())
            r.body += *piece;
    } catch (const HttpError &) {
        r.complete = false;
    }
    co_return r;
}

QByteArray pngOf(const QImage &image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QByteArray pngChunk(const char *type, const QByteArray &data) {
    QByteArray body = QByteArray(type, 4) + data;
    quint32 crc = 0xffffffffu;
    for (const char c : std::as_const(body)) {
        crc ^= quint8(c);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xffffffffu;
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    s << quint32(data.size());
    s.writeRawData(body.constData(), int(body.size()));
    s << crc;
    return out;
}

// A PNG of one bit a pixel whose header says it is side × side, holding the first rows only: a
// few hundred bytes that a decoder without limits would make a picture of side² pixels from.
QByteArray pngBomb(quint32 side) {
    QByteArray header;
    QDataStream h(&header, QIODevice::WriteOnly);
    h << side << side << quint8(1) << quint8(0) << quint8(0) << quint8(0) << quint8(0);
    QByteArray rows(64 * (1 + (side + 7) / 8), '\0');
    const QByteArray packed = qCompress(rows, 9).mid(4); // the zlib stream without Qt's length
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) +
           pngChunk("IDAT", packed) + pngChunk("IEND", {});
}

ProxyReply get(const QUrl &url, const QByteArray &range = {}, const QByteArray &method = "GET") {
    return await(fetch(method, url, range));
}
} // namespace

class TestShareMedia : public QObject {
    Q_OBJECT

    FakeDnsSdNetwork network;

    struct Pair {
        Node alice;
        Node bob;
        QTemporaryDir files;
        std::shared_ptr<FolderShare> docs;
        explicit Pair(FakeDnsSdNetwork &net) : alice(net, "a", "Alice"), bob(net, "b", "Bob") {
            meet({&alice, &bob});
            const QString folder = files.path() + "/Docs";
            QDir().mkpath(folder);
            docs = await(alice->shares().shareFolder(folder));
            await(alice->shares().setAccess(docs, ShareLevel::view, {}));
        }
        QString root() const { return *docs->source; }
        RemoteShare remote() {
            await(bob->shares().refreshPeer(alice.id()));
            for (const auto &s : bob->shares().nearby.value(alice.id()))
                if (s.id == docs->id)
                    return s;
            return {};
        }
        ShareEntry entry(const QString &name) {
            for (const ShareEntry &e : await(bob->shares().browse(alice.id(), docs->id, "")))
                if (e.name == name)
                    return e;
            return {};
        }
    };

private slots:
    void names_data();
    void names();
    void ranges_data();
    void ranges();
    void proxyServesRanges();
    void proxyServesNothingHidden();
    void proxyFetchesFromTheChunkAndFails();
    void playerSeeksThroughTheProxy_data();
    void playerSeeksThroughTheProxy();
    void thumbnailsWaitTheirTurnAndShareFetches();
    void previewsForOthers();
    void previewCacheKeepsToItsCap();
    void previewsFromPeersKeepToTheirBounds_data();
    void previewsFromPeersKeepToTheirBounds();
    void previewsKeptInMemoryKeepToTheirBytes();
};

void TestShareMedia::names_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("streamable");
    QTest::addColumn<bool>("previewable");
    QTest::newRow("video") << "Holiday.MP4" << true << false;
    QTest::newRow("audio") << "song.flac" << true << false;
    QTest::newRow("photo") << "IMG_1.jpeg" << false << true;
    QTest::newRow("heic") << "a.b.HEIC" << false << true;
    QTest::newRow("only a dot name") << ".mp4" << false << false;
    QTest::newRow("no extension") << "README" << false << false;
    QTest::newRow("document") << "notes.pdf" << false << false;
    QTest::newRow("avi is shown, not played") << "old.avi" << false << false;
}

void TestShareMedia::names() {
    QFETCH(QString, name);
    QFETCH(bool, streamable);
    QFETCH(bool, previewable);
    QCOMPARE(isStreamable(name), streamable);
    QCOMPARE(isPreviewable(name), previewable);
}

void TestShareMedia::ranges_data() {
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("status");
    QTest::addColumn<qint64>("start");
    QTest::addColumn<qint64>("end");
    const qint64 m = 1000000;
    QTest::newRow("no header") << QByteArray() << m << 200 << qint64(0) << m - 1;
    QTest::newRow("open end") << QByteArray("bytes=100000-") << m << 206 << qint64(100000) << m - 1;
    QTest::newRow("closed") << QByteArray("bytes=10-19") << m << 206 << qint64(10) << qint64(19);
    QTest::newRow("suffix") << QByteArray("bytes=-500") << m << 206 << qint64(999500) << m - 1;
    QTest::newRow("suffix longer than the file")
        << QByteArray("bytes=-2000000") << m << 206 << qint64(0) << m - 1;
    QTest::newRow("empty suffix") << QByteArray("bytes=-0") << m << 416 << qint64(0) << qint64(0);
    QTest::newRow("end past the file")
        << QByteArray("bytes=999990-5000000") << m << 206 << qint64(999990) << m - 1;
    QTest::newRow("start at the end")
        << QByteArray("bytes=1000000-") << m << 416 << qint64(0) << qint64(0);
    QTest::newRow("start past the end")
        << QByteArray("bytes=2000000-3000000") << m << 416 << qint64(0) << qint64(0);
    QTest::newRow("end before start")
        << QByteArray("bytes=50-10") << m << 416 << qint64(0) << qint64(0);
    QTest::newRow("several ranges: the first")
        << QByteArray("bytes=0-99,200-299") << m << 206 << qint64(0) << qint64(99);
    QTest::newRow("both empty") << QByteArray("bytes=-") << m << 206 << qint64(0) << m - 1;
    QTest::newRow("huge number") << QByteArray("bytes=99999999999999999999-") << m << 416
                                 << qint64(0) << qint64(0);
    QTest::newRow("other unit") << QByteArray("items=0-5") << m << 200 << qint64(0) << m - 1;
    QTest::newRow("zero bytes, no header")
        << QByteArray() << qint64(0) << 416 << qint64(0) << qint64(0);
    QTest::newRow("zero bytes, a range")
        << QByteArray("bytes=0-") << qint64(0) << 416 << qint64(0) << qint64(0);
    QTest::newRow("one byte") << QByteArray("bytes=0-") << qint64(1) << 206 << qint64(0)
                              << qint64(0);
}

void TestShareMedia::ranges() {
    QFETCH(QByteArray, header);
    QFETCH(qint64, size);
    QFETCH(int, status);
    QFETCH(qint64, start);
    QFETCH(qint64, end);
    const StreamRange r = streamRange(header, size);
    QCOMPARE(r.status, status);
    if (status != 416) {
        QCOMPARE(r.start, start);
        QCOMPARE(r.end, end);
        QCOMPARE(r.ranged, status == 206);
    }
}

void TestShareMedia::proxyServesRanges() {
    Pair p(network);
    const QByteArray bytes = pattern(1000000);
    writeFile(p.root() + "/clip.mp4", bytes);
    writeFile(p.root() + "/empty.mp3", {});
    writeFile(p.root() + "/tiny.mp3", bytes.left(100));
    const RemoteShare share = p.remote();
    const ShareEntry clip = p.entry("clip.mp4");
    ShareMedia &media = p.bob->shares().media();
    const QUrl url = await(media.streamUrl(share, clip));
    QCOMPARE(url.host(), QString("127.0.0.1"));
    QVERIFY(url.path().endsWith(".mp4"));

    ProxyReply r = get(url, "bytes=100000-");
    QCOMPARE(r.status, 206);
    QCOMPARE(r.headers.value("content-length"), QByteArray("900000"));
    QCOMPARE(r.headers.value("content-range"), QByteArray("bytes 100000-999999/1000000"));
    QCOMPARE(r.headers.value("accept-ranges"), QByteArray("bytes"));
    QCOMPARE(r.headers.value("content-type"), QByteArray("video/mp4"));
    QVERIFY(r.body == bytes.mid(100000));

    r = get(url, "bytes=-500");
    QCOMPARE(r.status, 206);
    QVERIFY(r.body == bytes.right(500));

    // Inside one chunk, across a chunk boundary, and cut at the end.
    r = get(url, "bytes=70000-70009");
    QVERIFY(r.body == bytes.mid(70000, 10));
    r = get(url, "bytes=65530-65545");
    QVERIFY(r.body == bytes.mid(65530, 16));
    r = get(url, "bytes=999000-2000000");
    QCOMPARE(r.headers.value("content-range"), QByteArray("bytes 999000-999999/1000000"));
    QVERIFY(r.body == bytes.mid(999000));

    r = get(url);
    QCOMPARE(r.status, 200);
    QVERIFY(!r.headers.contains("content-range"));
    QVERIFY(r.body == bytes);

    r = get(url, "bytes=1000000-");
    QCOMPARE(r.status, 416);
    QCOMPARE(r.headers.value("content-range"), QByteArray("bytes */1000000"));
    QVERIFY(r.body.isEmpty());

    r = get(url, "bytes=0-99", "HEAD");
    QCOMPARE(r.status, 206);
    QCOMPARE(r.headers.value("content-length"), QByteArray("100"));
    QVERIFY(r.body.isEmpty());

    // Two addresses for one entry: both work, and neither's secret opens the other.
    const QUrl again = await(media.streamUrl(share, clip));
    QVERIFY(again != url);
    QVERIFY(get(again, "bytes=0-9").body == bytes.left(10));
    const QString token = url.path().section('/', 1, 1);
    const QString index = again.path().section('/', 2, 2);
    QUrl crossed = url;
    crossed.setPath("/" + token + "/" + index);
    QCOMPARE(get(crossed).status, 404);
    QUrl bare = url;
    bare.setPath("/" + token);
    QCOMPARE(get(bare).status, 404);
    QUrl past = url;
    past.setPath("/" + token + "/99.mp4");
    QCOMPARE(get(past).status, 404);
    QUrl wrong = url;
    wrong.setPath("/000000000000000000000000/" + url.path().section('/', 2, 2));
    QCOMPARE(get(wrong).status, 404);

    // A file of less than one chunk: its first chunk is its last.
    const QUrl tiny = await(media.streamUrl(share, p.entry("tiny.mp3")));
    r = get(tiny, "bytes=10-");
    QCOMPARE(r.status, 206);
    QVERIFY(r.body == bytes.mid(10, 90));

    const QUrl empty = await(media.streamUrl(share, p.entry("empty.mp3")));
    r = get(empty);
    QCOMPARE(r.status, 416);
    QCOMPARE(r.headers.value("content-range"), QByteArray("bytes */0"));
}

// The proxy serves what the owner serves: an entry of a hidden name, which no listing gives but
// a hostile page or a stale entry could, breaks off with nothing of the file.
void TestShareMedia::proxyServesNothingHidden() {
    Pair p(network);
    const QByteArray secret = pattern(5000);
    writeFile(p.root() + "/.hidden/clip.mp4", secret);
    writeFile(p.root() + "/.clip.mp4", secret);
    QVERIFY(QFile::link(p.root() + "/.hidden", p.root() + "/media"));
    const RemoteShare share = p.remote();
    ShareMedia &media = p.bob->shares().media();
    for (const QString id : {".hidden/clip.mp4", ".clip.mp4", "media/clip.mp4"}) {
        const ShareEntry entry{id, "clip.mp4", false, secret.size(), 0};
        const ProxyReply r = get(await(media.streamUrl(share, entry)), "bytes=0-");
        QVERIFY2(!r.complete && r.body.isEmpty(), qPrintable(id));
    }
}

void TestShareMedia::proxyFetchesFromTheChunkAndFails() {
    Node bob(network, "b2", "Bob");
    FakeOwner owner;
    await(bob->addByAddress("127.0.0.1", owner.port()));
    const QByteArray bytes = pattern(1000000);
    owner.files["f"] = bytes;
    const RemoteShare share{owner.id(), "s1", "S", "folder", true, {}, false};
    const ShareEntry f{"f", "f.webm", false, 1000000, 0};
    ShareMedia &media = bob->shares().media();
    const QUrl url = await(media.streamUrl(share, f));

    // The range starts in the second chunk: the owner is asked from it, and the rest of the
    // chunk before the range is skipped.
    const ProxyReply r = get(url, "bytes=100000-");
    QCOMPARE(owner.fileOffsets.last(), qint64(65536));
    QCOMPARE(r.headers.value("content-length"), QByteArray("900000"));
    QVERIFY(r.body == bytes.mid(100000));

    // An owner that refuses: the reply breaks off, before its head or after it.
    owner.fileStatus = 500;
    const ProxyReply refused = get(url, "bytes=0-");
    QVERIFY(!refused.complete);
    QVERIFY(refused.body.isEmpty());

    // An owner nobody knows the address of.
    const RemoteShare lost{
        "ffffffffffffffffffffffffffffffff", "s1", "S", "folder", true, {}, false};
    const QUrl nowhere = await(media.streamUrl(lost, f));
    QCOMPARE(get(nowhere).status, 502);
}

// A 20-second video as phones write it when they do not rewrite the file after recording:
// the index (the "moov" box) after the media, so that a player must ask for the end of the file
// before it can play from the start.
static QByteArray videoWithIndexAtTheEnd(const QString &folder) {
    const QString gst = QStandardPaths::findExecutable("gst-launch-1.0");
    if (gst.isEmpty())
        return {};
    const QString path = folder + "/made.mp4";
    QProcess make;
    make.start(gst, {"-q", "-e", "videotestsrc", "pattern=snow", "num-buffers=300", "!",
                     "video/x-raw,width=320,height=180,framerate=15/1", "!", "openh264enc",
                     "bitrate=1500000", "rate-control=bitrate", "!", "h264parse", "!", "mp4mux",
                     "!", "filesink", "location=" + path});
    if (!make.waitForFinished(60000) || make.exitCode() != 0)
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

void TestShareMedia::playerSeeksThroughTheProxy_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("sound") << "tone.wav";
    QTest::newRow("video with its index at the end") << "clip.mp4";
}

void TestShareMedia::playerSeeksThroughTheProxy() {
    QFETCH(QString, name);
    Pair p(network);
    QTemporaryDir work;
    const QByteArray bytes = name.endsWith(".wav") ? wav(120) : videoWithIndexAtTheEnd(work.path());
    QVERIFY2(!bytes.isEmpty(), "gst-launch-1.0 could not make the video");
    if (name.endsWith(".mp4")) {
        // The index follows the media.
        QVERIFY(bytes.indexOf("moov") > bytes.indexOf("mdat"));
    }
    writeFile(p.root() + "/" + name, bytes);
    const RemoteShare share = p.remote();
    ShareMedia &media = p.bob->shares().media();
    const QUrl url = await(media.streamUrl(share, p.entry(name)));

    // Sound goes to GStreamer's fake sink (the test runs without a sound server), pictures to a
    // sink of our own.
    QMediaPlayer player;
    QAudioOutput output;
    output.setVolume(0);
    player.setAudioOutput(&output);
    QVideoSink pictures;
    player.setVideoSink(&pictures);
    player.setSource(url);
    player.play();
    // The player knows whether it can seek only once it has the stream's start in hand, which
    // with its buffering is after playing begins.
    const auto state = [&] {
        return QStringLiteral("status %1, error \"%2\", seekable %3, position %4 of %5, ranges %6")
            .arg(player.mediaStatus())
            .arg(player.errorString())
            .arg(player.isSeekable())
            .arg(player.position())
            .arg(player.duration())
            .arg(media.rangeStarts().size());
    };
    QVERIFY2(eventually([&] {
                 return player.isSeekable() && player.duration() > 0 && player.position() > 0;
             }),
             qPrintable(state()));
    const qint64 duration = player.duration();
    QVERIFY2(std::abs(duration - (name.endsWith(".wav") ? 120000 : 20000)) < 1000,
             qPrintable(state()));

    // Half way: the proxy is asked for a range from the middle of the file, and the player plays
    // on from there.
    const qsizetype before = media.rangeStarts().size();
    player.setPosition(duration / 2);
    const auto middle = [&] {
        for (qsizetype i = before; i < media.rangeStarts().size(); ++i) {
            const qint64 start = media.rangeStarts().at(i);
            if (start > bytes.size() / 4 && start < bytes.size() * 3 / 4)
                return true;
        }
        return false;
    };
    QVERIFY2(eventually(middle), qPrintable(state()));
    QVERIFY2(eventually([&] { return player.position() > duration / 2 + 500; }),
             qPrintable(state()));
    QCOMPARE(player.error(), QMediaPlayer::NoError);
    player.stop();
}

void TestShareMedia::thumbnailsWaitTheirTurnAndShareFetches() {
    Node bob(network, "b4", "Bob");
    FakeOwner owner;
    await(bob->addByAddress("127.0.0.1", owner.port()));
    owner.holdThumbs = true;
    QByteArray png;
    {
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        QImage(8, 8, QImage::Format_RGB32).save(&buffer, "PNG");
    }
    for (const QString id : {"a", "b", "c", "d"})
        owner.thumbs[id] = png;
    const RemoteShare share{owner.id(), "s1", "S", "folder", true, {}, false};
    ShareMedia &media = bob->shares().media();
    auto entry = [](const QString &id) { return ShareEntry{id, id + ".jpg", false, 100, 5}; };
    QList<std::shared_ptr<PendingThumb>> asked;
    for (const QString id : {"a", "b", "c", "d"})
        asked.append(media.thumbnail(share, entry(id)));
    QVERIFY(eventually([&] { return owner.heldThumbs.size() == 3; }));
    QCOMPARE(media.thumbsRunning(), 3);
    QCOMPARE(media.thumbsWaiting(), 1);
    QTest::qWait(100);
    QCOMPARE(owner.thumbRequests, 3);

    // Asked again while it loads: the same fetch.
    QCOMPARE(media.thumbnail(share, entry("a")), asked.at(0));
    QCOMPARE(media.thumbFetchesStarted(), 3);

    // One ends: the fourth goes.
    const FakeOwner::HeldThumb first = owner.heldThumbs.takeFirst();
    await(owner.answerThumb(first));
    QVERIFY(eventually([&] { return asked.at(0)->finished; }));
    QVERIFY(asked.at(0)->png == png);
    // Every later caller gets the bytes too, not only the first: a folder visited again shows
    // its previews again.
    for (int visit = 0; visit < 3; ++visit)
        QVERIFY(await(media.thumbnail(share, entry("a"))->result()) == png);
    QVERIFY(asked.at(0)->png == png);
    QVERIFY(eventually([&] { return owner.heldThumbs.size() == 3; }));
    QCOMPARE(owner.heldThumbs.last().entry, QString("d"));
    QCOMPARE(media.thumbsWaiting(), 0);

    // A preview that came stays; one that did not is asked anew next time.
    owner.thumbs.erase("b");
    while (!owner.heldThumbs.isEmpty())
        await(owner.answerThumb(owner.heldThumbs.takeFirst()));
    QVERIFY(eventually([&] { return asked.at(1)->finished && asked.at(3)->finished; }));
    QVERIFY(!asked.at(1)->png);
    QCOMPARE(media.thumbsRunning(), 0);
    QCOMPARE(media.thumbnail(share, entry("a")), asked.at(0));
    owner.holdThumbs = false;
    const auto retried = media.thumbnail(share, entry("b"));
    QVERIFY(retried != asked.at(1));
    QVERIFY(!await(retried->result()));
    QCOMPARE(owner.thumbRequests, 5);
}

void TestShareMedia::previewsForOthers() {
    Pair p(network);
    writeFile(p.root() + "/photo.jpg", jpeg(1200, 800));
    writeFile(p.root() + "/notes.jpg", "not an image at all");
    {
        // Longer than previews are made from; never read (a hole in the file).
        QFile big(p.root() + "/big.jpg");
        QVERIFY(big.open(QIODevice::WriteOnly));
        QVERIFY(big.resize(qint64(70) * 1024 * 1024));
    }
    {
        // A picture that says it has 400 million pixels in a few kilobytes.
        QImage bomb(20000, 20000, QImage::Format_Mono);
        bomb.fill(0);
        QVERIFY(bomb.save(p.root() + "/bomb.png", "PNG"));
        QVERIFY(QFileInfo(p.root() + "/bomb.png").size() < 1024 * 1024);
    }
    const RemoteShare share = p.remote();
    ShareMedia &media = p.bob->shares().media();

    const std::optional<QByteArray> png =
        await(media.thumbnail(share, p.entry("photo.jpg"))->result());
    QVERIFY(png);
    const QImage preview = QImage::fromData(*png, "PNG");
    QCOMPARE(preview.size(), QSize(320, 213));
    for (const QString name : {"notes.jpg", "big.jpg", "bomb.png"})
        QVERIFY2(!await(media.thumbnail(share, p.entry(name))->result()), qPrintable(name));

    // Made once and kept on the owner's disk; a file changed in place gets a new one.
    ShareMedia &owner = p.alice->shares().media();
    QCOMPARE(QDir(owner.thumbFolder()).entryList({"*.png"}, QDir::Files).size(), 1);
    const QByteArray again = *await(owner._thumbFor(p.docs, "photo.jpg"));
    QVERIFY(again == *png);
    const qint64 later =
        QFileInfo(p.root() + "/photo.jpg").lastModified().toMSecsSinceEpoch() + 5000;
    const timespec times[2] = {{later / 1000, 0}, {later / 1000, 0}};
    QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(p.root() + "/photo.jpg"), times, 0) == 0);
    QVERIFY(await(owner._thumbFor(p.docs, "photo.jpg")));
    QCOMPARE(QDir(owner.thumbFolder()).entryList({"*.png"}, QDir::Files).size(), 2);

    // An entry that is not there fails the call rather than giving none.
    bool threw = false;
    try {
        await(owner._thumbFor(p.docs, "missing.jpg"));
    } catch (const std::exception &) {
        threw = true;
    }
    QVERIFY(threw);
}

void TestShareMedia::previewCacheKeepsToItsCap() {
    Pair p(network);
    ShareMedia &owner = p.alice->shares().media();
    owner.setThumbDiskCap(3, qint64(1) << 40);
    const auto onDisk = [&] {
        return QDir(owner.thumbFolder()).entryInfoList({"*.png"}, QDir::Files);
    };
    // Each preview made: the one it added, so that the order they were made in is known.
    QStringList made;
    for (int i = 0; i < 5; ++i) {
        const QString name = QStringLiteral("p%1.jpg").arg(i);
        writeFile(p.root() + "/" + name, jpeg(400 + 40 * i, 300));
        QStringList before;
        for (const QFileInfo &f : onDisk())
            before.append(f.fileName());
        QVERIFY(await(owner._thumbFor(p.docs, name)));
        for (const QFileInfo &f : onDisk())
            if (!before.contains(f.fileName()))
                made.append(f.fileName());
        QCOMPARE(made.size(), i + 1);
        QVERIFY(onDisk().size() <= 3);
        // Apart in time, as the cache tells old from new by the files' times.
        QTest::qWait(20);
    }
    // The oldest went first; the newest stay.
    QStringList kept;
    for (const QFileInfo &f : onDisk())
        kept.append(f.fileName());
    kept.sort();
    QStringList newest = made.mid(2);
    newest.sort();
    QCOMPARE(kept, newest);

    // By bytes: room for two and a half of the largest; four previews do not fit.
    qint64 two = 0;
    for (const QFileInfo &f : onDisk())
        two = std::max(two, f.size());
    owner.setThumbDiskCap(1000, 2 * two + two / 2);
    writeFile(p.root() + "/q.jpg", jpeg(420, 300));
    QVERIFY(await(owner._thumbFor(p.docs, "q.jpg")));
    qint64 bytes = 0;
    for (const QFileInfo &f : onDisk())
        bytes += f.size();
    QVERIFY(bytes <= 2 * two + two / 2);
    QVERIFY2(onDisk().size() < 4, qPrintable(QString::number(onDisk().size())));
    // A preview pushed out is made again when asked for, and is whole.
    const std::optional<QByteArray> again = await(owner._thumbFor(p.docs, "p0.jpg"));
    QVERIFY(again);
    QCOMPARE(QImage::fromData(*again, "PNG").width(), 320);
}

void TestShareMedia::previewsFromPeersKeepToTheirBounds_data() {
    QTest::addColumn<QByteArray>("png");
    QTest::addColumn<bool>("shown");
    QImage normal(320, 200, QImage::Format_RGB32);
    normal.fill(QColor("#3a7bd5"));
    QTest::newRow("a preview as owners make them") << pngOf(normal) << true;
    QTest::newRow("square at the limit") << pngOf(QImage(320, 320, QImage::Format_ARGB32)) << true;
    // The same picture with two MiB after its end: a decoder would take it, the length not.
    QTest::newRow("longer than a preview")
        << pngOf(normal) + QByteArray(2 * 1024 * 1024, 'x') << false;
    QTest::newRow("wider than a preview") << pngOf(QImage(400, 10, QImage::Format_RGB32)) << false;
    QTest::newRow("taller than a preview") << pngOf(QImage(10, 321, QImage::Format_RGB32)) << false;
    QTest::newRow("a decompression bomb") << pngBomb(30000) << false;
    QTest::newRow("not a picture") << QByteArray("just some text") << false;
}

// What a peer sends as a preview is taken only within the bounds its owner's own previews keep
// to; the rest is refused from its length or its header, never decoded whole.
void TestShareMedia::previewsFromPeersKeepToTheirBounds() {
    QFETCH(QByteArray, png);
    QFETCH(bool, shown);
    static int devices = 0;
    Node bob(network, QString("bt%1").arg(++devices), "Bob");
    FakeOwner owner;
    await(bob->addByAddress("127.0.0.1", owner.port()));
    owner.thumbs["p"] = png;
    const RemoteShare share{owner.id(), "s1", "S", "folder", true, {}, false};
    const ShareEntry entry{"p", "p.png", false, 100, 5};
    ShareMedia &media = bob->shares().media();
    const std::optional<QByteArray> got = await(media.thumbnail(share, entry)->result());
    QCOMPARE(got.has_value(), shown);
    QCOMPARE(media.thumbCacheSize(), shown ? 1 : 0);
    // Decoding keeps to the same bounds whatever reaches it.
    QCOMPARE(isPreviewSized(png), shown);
    QCOMPARE(decodePreviewNow(png).isNull(), !shown);

    // The browse screen's square shows it, or stays empty.
    ShareThumbnail thumb;
    QSignalSpy ready(&thumb, &ShareThumbnail::readyChanged);
    thumb.setController(bob.c.get());
    thumb.setShare(remoteShareMap(share));
    thumb.setEntry(
        {{"id", entry.id}, {"name", entry.name}, {"size", entry.size}, {"mtime", entry.mtime}});
    if (shown) {
        QVERIFY(eventually([&] { return thumb.ready(); }));
    } else {
        // Asked again, and refused again.
        QVERIFY(eventually([&] { return owner.thumbRequests == 2 && media.thumbsRunning() == 0; }));
        QVERIFY(!thumb.ready());
        QCOMPARE(ready.size(), 0);
    }
}

// However many previews come, those kept in memory stay within their bytes: the oldest go.
void TestShareMedia::previewsKeptInMemoryKeepToTheirBytes() {
    Node bob(network, "bm", "Bob");
    FakeOwner owner;
    await(bob->addByAddress("127.0.0.1", owner.port()));
    QImage noise(300, 300, QImage::Format_RGB32);
    for (int y = 0; y < noise.height(); ++y)
        for (int x = 0; x < noise.width(); ++x)
            noise.setPixel(x, y, qRgb((x * 73 + y * 151) % 256, (x * y) % 256, (x ^ y) % 256));
    const QByteArray png = pngOf(noise);
    const RemoteShare share{owner.id(), "s1", "S", "folder", true, {}, false};
    ShareMedia &media = bob->shares().media();
    media.setThumbCacheCap(png.size() * 3);
    for (int i = 0; i < 5; ++i) {
        const QString id = QString::number(i);
        owner.thumbs[id] = png;
        QVERIFY(await(media.thumbnail(share, ShareEntry{id, id + ".png", false, 10, 5})->result()));
        QVERIFY(media.thumbCacheBytes() <= png.size() * 3);
    }
    QCOMPARE(media.thumbCacheSize(), 3);
    QCOMPARE(media.thumbCacheBytes(), png.size() * 3);
    // The newest stay: asked again they come from memory, whole, the oldest from the owner.
    const int asked = owner.thumbRequests;
    for (int again = 0; again < 2; ++again)
        QCOMPARE(*await(media.thumbnail(share, ShareEntry{"4", "4.png", false, 10, 5})->result()),
                 png);
    QCOMPARE(owner.thumbRequests, asked);
    QCOMPARE(*await(media.thumbnail(share, ShareEntry{"0", "0.png", false, 10, 5})->result()), png);
    QCOMPARE(owner.thumbRequests, asked + 1);
}

QTEST_MAIN(TestShareMedia)
#include "test_share_media.moc"
