// The browser-access screen and the pairing card under Qt Quick Test, with real controllers:
// browsers ask to pair over loopback HTTP, as a browser on another computer does.
#include "app_controller.h"
#include "browser/web_access.h"
#include "fake_dnssd.h"
#include "loopback_exchange.h"
#include "setup/app_lock.h"
#include "test_env.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QNetworkProxy>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtQuickTest>

#include <memory>
#include <vector>

namespace {
QByteArray request(const QByteArray &head, int port, const QByteArray &extra = {},
                   const QByteArray &body = {}) {
    QByteArray out = head + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                     "\r\nx-corvane: 1\r\n" + extra;
    if (!body.isNull())
        out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    return out + "Connection: close\r\n\r\n" + body;
}
} // namespace

// What the QML tests get from C++: controllers in folders of their own, and browsers.
class Browsers : public QObject {
    Q_OBJECT

public:
    // A started, onboarded controller with browser access on or off.
    Q_INVOKABLE AppController *make(const QString &name, bool on) {
        _devices.push_back(std::make_unique<TestDevice>());
        Environment env = _devices.back()->env();
        env.dnsSd = _network.factory(name, {"127.0.0.1"});
        env.now = [this] { return _now; };
        auto *controller = new AppController(env, this);
        await(controller->start());
        await(controller->completeOnboarding(false, name, true));
        await(controller->web().setEnabled(on));
        return controller;
    }
    // The addresses the device says it has.
    Q_INVOKABLE void setAddresses(AppController *controller, const QStringList &addresses) {
        controller->addresses = addresses;
        controller->_notify();
    }
    // A browser at `from` asks to pair, with the user agent `agent`: its pairing id.
    Q_INVOKABLE QString ask(AppController *controller, const QString &from, const QString &name,
                            const QString &agent) {
        const QByteArray body =
            QJsonDocument(QJsonObject{{"name", name}}).toJson(QJsonDocument::Compact);
        const QByteArray answer =
            bodyOf(exchange(controller->port(), from,
                            request("POST /api/pair", controller->port(),
                                    "User-Agent: " + agent.toUtf8() + "\r\n", body)));
        return QJsonDocument::fromJson(answer).object().value("id").toString();
    }
    // A browser pairs (the device allows it) and gives the digest of its session.
    Q_INVOKABLE QString pair(AppController *controller, const QString &from, const QString &name) {
        const QString id = ask(controller, from, name,
                               QStringLiteral("Mozilla/5.0 (X11; Linux "
                                              "x86_64) Firefox/128.0"));
        await(controller->web().answer(id, true));
        const QByteArray received =
            exchange(controller->port(), from,
                     request("GET /api/pair?id=" + id.toLatin1(), controller->port()));
        const qsizetype at = received.indexOf("corvane_web=");
        const QByteArray token = received.mid(at + 12, 43);
        _tokens.insert(WebAccess::tokenDigest(QString::fromLatin1(token)), token);
        return WebAccess::tokenDigest(QString::fromLatin1(token));
    }
    // Opens the browser's event stream and keeps it open until closeStream.
    Q_INVOKABLE void openStream(AppController *controller, const QString &session) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->setProxy(QNetworkProxy::NoProxy);
        socket->connectToHost(QHostAddress::LocalHost, quint16(controller->port()));
        socket->waitForConnected(5000);
        socket->write("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" +
                      QByteArray::number(controller->port()) +
                      "\r\nCookie: corvane_web=" + _tokens.value(session) + "\r\n\r\n");
        _streams.push_back(std::move(socket));
    }
    Q_INVOKABLE void closeStreams() { _streams.clear(); }
    // The controllers go before their folders, while the application still runs.
    void clear() {
        _streams.clear();
        for (AppController *controller : findChildren<AppController *>(Qt::FindDirectChildrenOnly))
            delete controller;
        _devices.clear();
    }
    Q_INVOKABLE void passTime(int seconds) { _now += qint64(seconds) * 1000; }
    Q_INVOKABLE QString clipboard() const { return QGuiApplication::clipboard()->text(); }
    Q_INVOKABLE QString nameOf(AppController *controller, const QString &session) const {
        return controller->web().sessions().value(session).name;
    }
    // Locks the app with a PIN, or unlocks it.
    Q_INVOKABLE void lock(bool locked) {
        AppLock &lock = AppLock::instance();
        if (!_lockSettings) {
            _lockSettings = std::make_shared<SettingsStore>(_lockDir.filePath("settings.json"));
            await(lock.load(_lockSettings));
            await(lock.setPin(QStringLiteral("2580")));
        }
        if (locked)
            await(lock.load(_lockSettings));
        else
            await(lock.unlockWithPin(QStringLiteral("2580")));
    }

private:
    FakeDnsSdNetwork _network;
    std::vector<std::unique_ptr<TestDevice>> _devices;
    std::vector<std::unique_ptr<QTcpSocket>> _streams;
    QHash<QString, QByteArray> _tokens;
    QTemporaryDir _lockDir;
    std::shared_ptr<SettingsStore> _lockSettings;
    qint64 _now = 1'765'000'000'000;
};

class Setup : public QObject {
    Q_OBJECT

public slots:
    void qmlEngineAvailable(QQmlEngine *engine) {
        engine->addImportPath(QStringLiteral("qrc:/"));
        qmlRegisterSingletonInstance("Tolvia.BrowserTesting", 1, 0, "Browsers", &_browsers);
    }
    void cleanupTestCase() { _browsers.clear(); }

private:
    Browsers _browsers;
};

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QTEST_SET_MAIN_SOURCE_PATH
    Setup setup;
    return quick_test_main_with_setup(argc, argv, "browser", QUICK_TEST_SOURCE_DIR, &setup);
}

#include "test_browser_qml.moc"
