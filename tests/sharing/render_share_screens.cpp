// Renders the share-target screen in the app root, in both themes and in a small window, into PNG
// files for review (`make screens` runs it under xvfb-run with Mesa's GL renderer): Ada has a
// chat with Bo and a group, Cy is nearby without a chat, Bo shares a folder Ada may add to, and two
// browsers are paired with Ada's device, one of them open. It shows every kind of target, a
// choice, a send that waits for an item the host still copies, a send that failed part-way, and
// the chat that opens once the send is done; and a shared text with nobody to send to. The people
// are those of screen_people.h, as in the other renderers.
#include "browser/web_access.h"
#include "method_channel.h"
#include "screen_people.h"
#include "screen_shots.h"
#include "sharing/share.h"
#include "sharing/shares.h"
#include "test_devices.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QPainter>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <memory>
#include <vector>

using namespace testing_devices;
namespace people = screen_people;

namespace {
QQuickWindow *show(QQmlApplicationEngine &engine, AppController *controller) {
    engine.setInitialProperties({{"controller", QVariant::fromValue(controller)}});
    engine.load(QUrl(QStringLiteral("qrc:/Tolvia/Conversation/CorvaneApp.qml")));
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().last());
    window->resize(1100, 760);
    window->setProperty("_splashElapsed", true);
    return window;
}

bool save(QQuickWindow *window, const QString &path) {
    const bool ok = screen_shots::atRest(window).save(path);
    qInfo().noquote() << (ok ? "wrote" : "could not write") << path;
    return ok;
}

QVariant run(QQuickWindow *window, const QString &script) {
    QQmlExpression expression(qmlContext(window), window, script);
    const QVariant value = expression.evaluate();
    if (expression.hasError())
        qWarning().noquote() << expression.error().toString();
    return value;
}

QByteArray exchange(int port, const QByteArray &bytes, QTcpSocket *keep = nullptr) {
    std::unique_ptr<QTcpSocket> own;
    QTcpSocket *socket = keep;
    if (!socket) {
        own = std::make_unique<QTcpSocket>();
        socket = own.get();
    }
    socket->setProxy(QNetworkProxy::NoProxy);
    socket->bind(QHostAddress(QStringLiteral("127.0.0.7")));
    socket->connectToHost(QHostAddress::LocalHost, quint16(port));
    if (!socket->waitForConnected(5000))
        return {};
    socket->write(bytes);
    if (keep) {
        socket->flush();
        return {};
    }
    QByteArray received;
    (void)QTest::qWaitFor(
        [&] {
            received += socket->readAll();
            return socket->state() == QAbstractSocket::UnconnectedState;
        },
        30000);
    return received;
}

QByteArray request(const QByteArray &head, int port, const QByteArray &agent,
                   const QByteArray &extra = {}, const QByteArray &body = {}) {
    QByteArray out = head + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                     "\r\nx-corvane: 1\r\nUser-Agent: " + agent + "\r\n" + extra;
    if (!body.isNull())
        out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    return out + "Connection: close\r\n\r\n" + body;
}

// A browser pairs with the device, which allows it: the cookie's token.
QByteArray pair(AppController &c, const QString &name, const QByteArray &agent) {
    const int port = c.port();
    const QByteArray body =
        QJsonDocument(QJsonObject{{"name", name}}).toJson(QJsonDocument::Compact);
    QByteArray answer = exchange(port, request("POST /api/pair", port, agent, {}, body));
    const QString id = QJsonDocument::fromJson(answer.mid(answer.indexOf("\r\n\r\n") + 4))
                           .object()
                           .value("id")
                           .toString();
    await(c.web().answer(id, true));
    answer = exchange(port, request("GET /api/pair?id=" + id.toLatin1(), port, agent));
    return answer.mid(answer.indexOf("corvane_web=") + 12, 43);
}

void picture(const QString &path, int hue) {
    QImage image(800, 600, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.fillRect(image.rect(), QColor::fromHsv(hue, 110, 230));
    painter.setBrush(QColor::fromHsv((hue + 160) % 360, 150, 170));
    painter.drawEllipse(QPoint(400, 380), 260, 180);
    painter.end();
    image.save(path, "JPG");
}

void blob(const QString &path, qint64 n) {
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(QByteArray(n, 'x'));
}
} // namespace

int main(int argc, char **argv) {
    QGuiApplication application(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screens");
    QDir().mkpath(out);
    bool ok = true;

    // The host's end of the share channel holds back every "copy" until told.
    MessengerLink link;
    Background::attach(&link.app);
    std::vector<BinaryMessenger::Reply> held;
    link.host.setMessageHandler(ShareInbox::kChannel,
                                [&held](const QByteArray &, BinaryMessenger::Reply reply) {
                                    held.push_back(std::move(reply));
                                });

    // Each theme's pictures start from the same devices: a pass after another would find the
    // chats in the order the other's sends left them, and its sends in Bo's chat.
    const auto render = [&](const QString &theme) {
        FakeDnsSdNetwork network;
        Node a(network, "a", people::ada, nullptr, people::as(people::ada)),
            b(network, "b", people::bo, nullptr, people::as(people::bo)),
            cy(network, "c", people::cy, nullptr, people::as(people::cy));
        meet({&a, &b, &cy});
        await(a->sendText(b.id(), "Photos from the weekend coming up"));
        await(people::makeGroup(*a.c, "Climbing crew", {{b.id(), people::bo}}));
        QTemporaryDir files;
        const QString drop = files.path() + "/Team drop";
        QDir().mkpath(drop);
        auto folder = await(b->shares().shareFolder(drop));
        await(b->shares().setAccess(folder, ShareLevel::add, {}));
        await(a->shares().refreshPeer(b.id()));
        await(a->web().setEnabled(true));
        const QByteArray firefox =
            "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0";
        const QByteArray chrome =
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, "
            "like Gecko) Chrome/126.0 Safari/537.36";
        pair(*a.c, "Living room PC", chrome);
        const QByteArray laptop = pair(*a.c, "Work laptop", firefox);
        // The laptop's page is open: its event stream stays connected.
        QTcpSocket stream;
        exchange(a->port(),
                 "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(a->port()) +
                     "\r\nCookie: corvane_web=" + laptop + "\r\n\r\n",
                 &stream);
        const QString laptopKey = WebAccess::tokenDigest(QString::fromLatin1(laptop));

        const QString beach = files.path() + "/Beach day.jpg";
        const QString sunset = files.path() + "/Sunset over the harbour from the ferry.jpg";
        const QString notes = files.path() + "/Trip notes.pdf";
        picture(beach, 30);
        picture(sunset, 200);
        blob(notes, 182 * 1024);
        const QString photos =
            QStringLiteral("{paths: [\"%1\", \"%2\", \"%3\"]}").arg(beach, sunset, notes);
        const QString folderKey = "share:" + b.id() + ":" + folder->id;

        a->setThemeName(theme);
        // Every kind of target, then a choice of each.
        {
            QQmlApplicationEngine engine;
            engine.addImportPath("qrc:/");
            QQuickWindow *window = show(engine, a.c.get());
            screen_shots::waitAtRest(window);
            run(window, "_openShare(hostState.payloadFrom(" + photos + "))");
            QTest::qWait(1500);
            ok &= save(window, out + "/share-targets-" + theme + ".png");
            run(window,
                "navigator.currentItem.list.contentY = navigator.currentItem.list.contentHeight"
                " - navigator.currentItem.list.height");
            ok &= save(window, out + "/share-targets-end-" + theme + ".png");
            run(window, "navigator.currentItem.list.contentY = 0");
            for (const QString &key : {b.id(), cy.id(), folderKey, "web:" + laptopKey})
                run(window, "navigator.currentItem.view.toggle(\"" + key + "\", true)");
            run(window, "navigator.currentItem.noteField.text = \"From Saturday 🌊\"");
            ok &= save(window, out + "/share-chosen-" + theme + ".png");
            window->resize(400, 640);
            ok &= save(window, out + "/share-chosen-small-" + theme + ".png");
            run(window, "navigator.currentItem.close()");
            screen_shots::waitAtRest(window);
        }
        // An item the host still copies: the send waits for it.
        {
            QQmlApplicationEngine engine;
            engine.addImportPath("qrc:/");
            QQuickWindow *window = show(engine, a.c.get());
            screen_shots::waitAtRest(window);
            run(window, "_openShare(hostState.payloadFrom({items: [{id: \"h1\", name: "
                        "\"Scan 0042.pdf\", size: 2400000}], paths: [\"" +
                            beach + "\"]}))");
            screen_shots::waitAtRest(window);
            run(window, "navigator.currentItem.view.toggle(\"" + b.id() + "\", true)");
            run(window, "navigator.currentItem.send()");
            ok &= save(window, out + "/share-preparing-" + theme + ".png");
            // The host cannot give it: the send stops, and the card says which.
            for (auto &reply : held)
                reply({});
            held.clear();
            ok &= save(window, out + "/share-unreadable-" + theme + ".png");
            run(window, "navigator.currentItem.close()");
            screen_shots::waitAtRest(window);
        }
        // A file that went missing: the browser got the first, then the send stopped; pressed
        // again, the rest goes, and the one chat chosen opens.
        {
            QQmlApplicationEngine engine;
            engine.addImportPath("qrc:/");
            QQuickWindow *window = show(engine, a.c.get());
            screen_shots::waitAtRest(window);
            run(window, "_openShare(hostState.payloadFrom(" + photos + "))");
            QTest::qWait(1200);
            run(window, "navigator.currentItem.view.toggle(\"web:" + laptopKey + "\", true)");
            run(window, "navigator.currentItem.view.toggle(\"" + b.id() + "\", true)");
            QFile::rename(notes, notes + ".away");
            run(window, "navigator.currentItem.send()");
            (void)QTest::qWaitFor([&] {
                return !run(window, "navigator.currentItem.view.error").toString().isEmpty();
            });
            run(window,
                "navigator.currentItem.list.contentY = navigator.currentItem.list.contentHeight"
                " - navigator.currentItem.list.height");
            ok &= save(window, out + "/share-partly-failed-" + theme + ".png");
            QFile::rename(notes + ".away", notes);
            run(window, "navigator.currentItem.send()");
            (void)QTest::qWaitFor([&] {
                return run(window, "navigator.depth").toInt() == 2 &&
                       run(window, "navigator.currentItem.objectName").toString() !=
                           QLatin1String("shareScreen");
            });
            ok &= save(window, out + "/share-done-" + theme + ".png");
        }
    };
    for (const QString theme : {"dark", "light"})
        render(theme);
    // Text from another app, and nobody about.
    {
        FakeDnsSdNetwork alone;
        Node dee(alone, "d", people::dee, nullptr, people::as(people::dee));
        for (const QString theme : {"dark", "light"}) {
            dee->setThemeName(theme);
            QQmlApplicationEngine engine;
            engine.addImportPath("qrc:/");
            QQuickWindow *window = show(engine, dee.c.get());
            screen_shots::waitAtRest(window);
            run(window, "_openShare(hostState.payloadFrom({text: \"  The ferry leaves at 9:40 "
                        "from pier 3  \"}))");
            ok &= save(window, out + "/share-text-nobody-" + theme + ".png");
            window->resize(400, 640);
            ok &= save(window, out + "/share-text-nobody-small-" + theme + ".png");
        }
    }
    Background::attach(nullptr);
    return ok ? 0 : 1;
}
