// Renders the browser-access screen (off, on with its addresses, with browsers asking and paired)
// and the floating pairing card over the app, in both themes, into PNG files for review.
// `make screens` runs it beside the other screens, under xvfb-run with Mesa's GL. Ada is the Ada of
// screen_people.h, as in the other renderers.
#include "browser/web_access.h"
#include "screen_people.h"
#include "screen_shots.h"
#include "test_devices.h"

#include <QDir>
#include <QNetworkProxy>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTcpSocket>
#include <QTemporaryDir>

using namespace testing_devices;
namespace people = screen_people;

namespace {
// Returns the outcome instead of stopping. Callers join it with &=, which has no short circuit, so
// one picture that cannot be written leaves the others to be made and still turns the exit code to
// 1.
bool save(QQuickWindow *window, const QString &path) {
    const bool ok = screen_shots::atRest(window).save(path);
    qInfo().noquote() << (ok ? "wrote" : "could not write") << path;
    return ok;
}

// Evaluates the script in the window's own QML context, where names such as _openConversation()
// resolve. A script error is only logged, and the pictures go on.
void run(QQuickWindow *window, const QString &script) {
    QQmlExpression expression(qmlContext(window), window, script);
    expression.evaluate();
    if (expression.hasError())
        qWarning().noquote() << expression.error().toString();
}

// A request from `from`, as a browser on another computer makes it; the answer as received.
QByteArray ask(int port, const QString &from, const QByteArray &head, const QByteArray &extra,
               const QByteArray &body = {}) {
    QTcpSocket socket;
    socket.setProxy(QNetworkProxy::NoProxy);
    socket.bind(QHostAddress(from));
    socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    socket.waitForConnected(5000);
    QByteArray bytes = head + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                       "\r\nx-corvane: 1\r\n" + extra;
    if (!body.isNull())
        bytes += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    // Asking the server to close marks the end of the answer, so the loop below needs no
    // Content-Length: it collects until the socket is unconnected or kWait runs out.
    socket.write(bytes + "Connection: close\r\n\r\n" + body);
    QByteArray received;
    (void)QTest::qWaitFor(
        [&] {
            received += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        },
        kWait);
    return received;
}

QString pairingId(const QByteArray &answer) {
    // The body starts four bytes after the beginning of the CR LF CR LF that ends the head. A body
    // that is no JSON object, or has no id, gives an empty string.
    const QByteArray body = answer.mid(answer.indexOf("\r\n\r\n") + 4);
    return QJsonDocument::fromJson(body).object().value("id").toString();
}

const QByteArray kChrome = "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) "
                           "AppleWebKit/537.36 Chrome/126.0 Safari/537.36\r\n";
const QByteArray kFirefox =
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n";
const QByteArray kSafari = "User-Agent: Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) "
                           "AppleWebKit/605.1.15 Version/17.0 Safari/605.1.15\r\n";
} // namespace

int main(int argc, char **argv) {
    QGuiApplication application(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screens");
    QDir().mkpath(out);

    FakeDnsSdNetwork network;
    Node a(network, "a", people::ada, nullptr, people::as(people::ada));
    // Fixed addresses replace the machine's own, so the pictures show the same ones wherever they
    // are made.
    a->addresses = {QStringLiteral("192.168.1.20"), QStringLiteral("10.0.0.7")};
    a->_notify();
    WebAccess &web = a->web();
    const int port = a->port();
    bool ok = true;

    auto show = [&](QQmlApplicationEngine &engine) {
        engine.addImportPath("qrc:/");
        // Initial properties reach only objects created after they are set, so this comes before
        // load().
        engine.setInitialProperties({{"controller", QVariant::fromValue(a.c.get())}});
        engine.load(QUrl(QStringLiteral("qrc:/Tolvia/Conversation/CorvaneApp.qml")));
        auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().last());
        window->resize(1100, 760);
        window->setProperty("_splashElapsed", true);
        screen_shots::waitAtRest(window);
        return window;
    };

    for (const QString theme : {"dark", "light"}) {
        a->setThemeName(theme);
        await(web.setEnabled(false));
        QQmlApplicationEngine engine;
        QQuickWindow *window = show(engine);
        run(window, "_openConversation(\"web-access\")");
        ok &= save(window, out + "/browser-access-off-" + theme + ".png");
        // The window stays open while access is turned on, so the second picture also depends on
        // the screen following the change.
        await(web.setEnabled(true));
        ok &= save(window, out + "/browser-access-on-" + theme + ".png");
    }

    // Two browsers paired, one of them open now, and one more asking.
    for (const auto &[from, agent, name] :
         {std::tuple{"127.0.0.2", kFirefox, QByteArray("{\"name\":\"Kitchen laptop\"}")},
          std::tuple{"127.0.0.3", kSafari, QByteArray("{}")}}) {
        const QString id = pairingId(ask(port, from, "POST /api/pair", agent, name));
        await(web.answer(id, true));
        // An allowed pairing becomes a session only when its browser polls, so this request is
        // needed although its answer is dropped.
        ask(port, from, "GET /api/pair?id=" + id.toLatin1(), {});
    }
    // Declared outside the block below: the office browser counts as open only while this
    // connection lives, and the pictures come later.
    QTcpSocket stream;
    QString office;
    {
        const QString id = pairingId(
            ask(port, "127.0.0.4", "POST /api/pair", kChrome, "{\"name\":\"Office PC\"}"));
        await(web.answer(id, true));
        const QByteArray answer = ask(port, "127.0.0.4", "GET /api/pair?id=" + id.toLatin1(), {});
        // 12 is the length of "corvane_web=" and 43 that of a token.
        const QByteArray token = answer.mid(answer.indexOf("corvane_web=") + 12, 43);
        office = WebAccess::tokenDigest(QString::fromLatin1(token));
        stream.setProxy(QNetworkProxy::NoProxy);
        stream.connectToHost(QHostAddress::LocalHost, quint16(port));
        stream.waitForConnected(5000);
        stream.write("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                     "\r\nCookie: corvane_web=" + token + "\r\n\r\n");
        // The wait runs the event loop until the device has taken the stream; without it the
        // pictures could show this browser as not open.
        eventually([&] { return web.isOpen(WebAccess::tokenDigest(QString::fromLatin1(token))); });
    }
    // Nobody answers this pairing, so it is still waiting when the windows open and gives them the
    // card.
    ask(port, "127.0.0.5", "POST /api/pair", kChrome, "{\"name\":\"Meeting room\"}");

    // Files offered: to every browser, to the open one, and to one removed since.
    QTemporaryDir offered;
    const auto file = [&](const QString &name, qint64 size) {
        // f closes when the lambda returns, so the bytes are written out before the path reaches
        // sendToBrowsers().
        QFile f(offered.filePath(name));
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray(size, 'x'));
        return f.fileName();
    };
    await(web.sendToBrowsers({file("Minutes of the planning meeting, with every appendix and "
                                   "the budget tables.pdf",
                                   2400000)},
                             std::nullopt, QString(64, u'0')));
    await(web.sendToBrowsers({file("Floor plan.png", 830000)}, std::nullopt, office));
    await(web.sendToBrowsers({file("Holiday photos.zip", 512000000)}));

    for (const QString theme : {"dark", "light"}) {
        a->setThemeName(theme);
        QQmlApplicationEngine engine;
        QQuickWindow *window = show(engine);
        // Over the home screen, the card of the browser asking.
        ok &= save(window, out + "/browser-pairing-card-" + theme + ".png");
        run(window, "_openConversation(\"web-access\")");
        ok &= save(window, out + "/browser-access-browsers-" + theme + ".png");
        QObject *content = window->findChild<QObject *>("webAccessContent");
        if (content) {
            // Scrolls to the end: a content height of 1500 in a view of 700 gives a contentY of
            // 800.
            content->setProperty("contentY", content->property("contentHeight").toReal() -
                                                 content->property("height").toReal());
            ok &= save(window, out + "/browser-access-browsers-end-" + theme + ".png");
        }
        run(window,
            "navigator.currentItem.renameSession(navigator.currentItem.access.sessions[0])");
        ok &= save(window, out + "/browser-rename-" + theme + ".png");
        // A small window: the section that offers files, its long names cut.
        QTest::keyClick(window, Qt::Key_Escape);
        window->resize(400, 640);
        screen_shots::waitAtRest(window);
        auto *panel = window->findChild<QQuickItem *>("outboxPanel");
        auto *flick = qobject_cast<QQuickItem *>(content);
        if (panel && flick) {
            // Measured against the content item, which moves along when scrolling, y does not
            // depend on the present contentY.
            auto *inner = flick->property("contentItem").value<QQuickItem *>();
            const qreal y = panel->mapToItem(inner, QPointF(0, 0)).y();
            // Leaves 60 pixels above the panel without scrolling past the top: y 500 gives 440, y
            // 40 gives 0.
            content->setProperty("contentY", std::max<qreal>(0, y - 60));
        }
        ok &= save(window, out + "/browser-access-send-small-" + theme + ".png");
    }
    return ok ? 0 : 1;
}
