// Pictures of devices: set on one device, announced, fetched by another over loopback; removed;
// refused when too large or not the announced one; hidden from strangers while invisible.
#include "test_devices.h"

#include <QDir>
#include <QFile>

namespace {
// Starts with the eight-byte PNG signature and pads with the fill byte, so the result is exactly
// size bytes long: picture(5000, 'a') is 8 + 4992. Size has to be at least 8. Nothing after the
// signature is image data.
QByteArray picture(int size, char fill) {
    QByteArray bytes("\x89PNG\r\n\x1a\n");
    bytes.append(QByteArray(size - bytes.size(), fill));
    return bytes;
}

QByteArray readFile(const QString &path) {
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

// The request and the body are taken by value so that the coroutine's own frame keeps them alive
// while end() is awaited, whatever happens to the caller's copies.
QCoro::Task<> answerWith(std::shared_ptr<HttpRequest> request, QByteArray body) {
    request->response().setStatus(200);
    request->response().setContentLength(body.size());
    co_await request->response().end(body);
}
} // namespace

class TestPictures : public QObject {
    Q_OBJECT

private slots:
    void aPictureTravelsAndGoes() {
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada"), b(network, "b", "Bo");
        meet({&a, &b});
        const QByteArray bytes = picture(5000, 'a');
        await(a->setAvatar(bytes));
        await(a->setAvatar(bytes)); // the same picture again: one file, one version
        const QString version = AppController::_versionOf(bytes);
        QCOMPARE(a->avatarVersion(), version);
        QCOMPARE(QDir(a->_avatarDir()).entryList(QDir::Files).size(), 1);
        QVERIFY(a.logged("Profile picture updated"));
        // The device info carries the same version under "av", so a peer can tell from it which
        // picture to expect.
        QCOMPARE(a->deviceInfo().value("av").toString(), version);

        // The test never asks b to fetch: a's announcement alone has to set that off, so the
        // result is polled for.
        QVERIFY(eventually([&] { return b->avatarImages().versionOf(a.id()) == version; }));
        QCOMPARE(readFile(b->avatarImages().fileOf(a.id())), bytes);
        // The stored picture is found again at the next start.
        b.restart();
        QCOMPARE(b->avatarImages().versionOf(a.id()), version);

        await(a->removeAvatar());
        QCOMPARE(a->avatarVersion(), QString());
        QVERIFY(eventually([&] { return b->avatarImages().versionOf(a.id()).isEmpty(); }));
        QVERIFY(QDir(b->_avatarDir()).entryList(QDir::Files).isEmpty());
    }

    void onlyTheAnnouncedPictureWithinTheLimitIsKept_data() {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("announcedRight");
        QTest::addColumn<bool>("kept");
        // The limit is inclusive: 1048576 bytes are kept and 1048577 are not. The third row is far
        // below it, so only the wrong version can cause its refusal.
        QTest::newRow("1 MiB") << 1048576 << true << true;
        QTest::newRow("1 MiB and a byte") << 1048577 << true << false;
        QTest::newRow("not the announced one") << 4000 << false << false;
    }
    void onlyTheAnnouncedPictureWithinTheLimitIsKept() {
        QFETCH(int, size);
        QFETCH(bool, announcedRight);
        QFETCH(bool, kept);
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada");
        const auto zed = DeviceKeys::fromSeed(DeviceKeys::newSeed());
        const QByteArray bytes = picture(size, 'z');
        // Sealed properly for a under the purpose "avatar", so decryption succeeds in every row
        // and only the size or the version is left to decide the outcome.
        const QByteArray sealed = zed->seal(a.id(), a->keys()->publicKey(), "avatar", bytes);
        HttpServer server;
        server.setHandler([sealed](std::shared_ptr<HttpRequest> request) {
            return answerWith(std::move(request), sealed);
        });
        // Port 0 lets the system pick a free port, which is why the contact can only be filled in
        // after listen().
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        Contact contact;
        contact.id = zed->id();
        contact.name = "Zed";
        contact.host = "127.0.0.1";
        contact.port = server.serverPort();
        contact.publicKey = zed->publicKey();
        a->contacts.insert(contact.id, contact);
        const QString version =
            announcedRight ? AppController::_versionOf(bytes) : "0123456789abcdef";
        a->_noteAvatar(zed->id(), version);
        a->_noteAvatar(zed->id(), version); // one fetch at a time
        // An empty fetch list means the fetch is over, kept or refused. Checking the version
        // earlier could pass a refusal row simply because nothing had arrived yet.
        QVERIFY(eventually([&] { return a->avatarFetches.isEmpty(); }));
        QCOMPARE(a->avatarImages().versionOf(zed->id()) == version, kept);
        QVERIFY(!a.logged("Could not fetch"));
    }

    void anInvisibleDeviceShowsItsPictureToContactsOnly() {
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada");
        Stranger friendly, stranger;
        await(a->setAvatar(picture(300, 'p')));
        // Learning a name is the only thing that sets friendly apart from stranger; both send the
        // same kind of request.
        await(a->_learnName(friendly.keys->id(), "Friend"));
        await(a->setVisible(false));
        const Reply toContact = exchange("GET", a->port(), "/avatar", friendly.query());
        QCOMPARE(toContact.status, 200);
        QCOMPARE(friendly.keys->open(a.id(), a->keys()->publicKey(), "avatar", toContact.body),
                 picture(300, 'p'));
        const Reply toStranger = exchange("GET", a->port(), "/avatar", stranger.query());
        QCOMPARE(toStranger.status, 404);
        QCOMPARE(toStranger.json().value("error").toString(), QString("none"));
        // The same stranger is served once the device is visible again, so the 404 above came from
        // invisibility and not from a malformed query.
        await(a->setVisible(true));
        QCOMPARE(exchange("GET", a->port(), "/avatar", stranger.query()).status, 200);
        await(a->removeAvatar());
        QCOMPARE(exchange("GET", a->port(), "/avatar", stranger.query()).status, 404);
    }

    void oddFileNamesAreIgnoredAtStart() {
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada");
        // No picture was ever set here, so the folder may not exist yet and the files below could
        // not be created without it.
        QDir().mkpath(a->_avatarDir());
        for (const char *name :
             {"nounderscore.png", "_leading.png", "peer_abc.png", "peer_x.txt"}) {
            QFile file(a->_avatarDir() + "/" + name);
            file.open(QIODevice::WriteOnly);
            file.write("x");
        }
        // The folder is read at start, so the planted files count only after a restart.
        // "peer_abc.png" splits into id "peer" and version "abc"; the others lack the underscore,
        // the id or the extension. An accepted "_leading.png" would show up under the empty id.
        a.restart();
        QCOMPARE(a->avatarImages().versionOf("peer"), QString("abc"));
        QVERIFY(a->avatarImages().versionOf("nounderscore").isEmpty());
        QVERIFY(a->avatarImages().versionOf("").isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestPictures)
#include "test_pictures.moc"
