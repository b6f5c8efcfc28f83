// The share-target screen under Qt Quick Test with real devices: they find each other on the
// in-process network, send over loopback HTTP with the real sealing, and a browser pairs with one
// of them as a browser on another computer does. The host's end of the "corvane/share" channel
// is a real messenger link whose "copy" writes the item the test names.
#include "app_controller.h"
#include "async.h"
#include "background.h"
#include "browser/web_access.h"
#include "fake_dnssd.h"
#include "loopback_exchange.h"
#include "method_channel.h"
#include "sharing/share.h"
#include "sharing/shares.h"
#include "test_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtQuickTest>
#include <QtTest>

#include <memory>
#include <vector>

namespace {
QByteArray request(const QByteArray &head, int port, const QByteArray &body = {}) {
    QByteArray out = head + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                     "\r\nx-corvane: 1\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) "
                     "Firefox/128.0\r\n";
    if (!body.isNull())
        out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    return out + "Connection: close\r\n\r\n" + body;
}
} // namespace

class Devices : public QObject {
    Q_OBJECT

public:
    Devices() {
        // The host's end answers "copy" by writing the item, unless told to refuse it.
        Background::attach(&_link.app);
        MethodChannel(ShareInbox::kChannel, &_link.host)
            .setMethodCallHandler([this](QString method, QVariant argument) {
                return _answer(std::move(method), std::move(argument));
            });
    }
    ~Devices() override {
        qDeleteAll(findChildren<AppController *>(QString(), Qt::FindDirectChildrenOnly));
        Background::attach(nullptr);
    }

    // A started, onboarded device on this test's network, with browser access on.
    Q_INVOKABLE AppController *make(const QString &name) {
        auto device = std::make_unique<TestDevice>();
        Environment env = device->env();
        env.dnsSd = _network->factory(QString::number(_devices.size()), {"127.0.0.1"});
        auto *controller = new AppController(env, this);
        _devices.push_back(std::move(device));
        await(controller->start());
        await(controller->completeOnboarding(false, name, true));
        await(controller->web().setEnabled(true));
        return controller;
    }
    Q_INVOKABLE bool sees(AppController *a, AppController *b) const {
        return a->discovery && a->discovery->peerById(b->selfId()).has_value();
    }
    Q_INVOKABLE QString idOf(AppController *c) const { return c->selfId(); }
    Q_INVOKABLE void newNetwork() {
        _networks.push_back(std::move(_network));
        _network = std::make_unique<FakeDnsSdNetwork>();
    }
    // A chat, as opening a nearby person makes one.
    Q_INVOKABLE void say(AppController *from, AppController *to, const QString &text) {
        await(from->contactForPeer(*from->discovery->peerById(to->selfId())));
        await(from->sendText(to->selfId(), text));
    }
    Q_INVOKABLE bool isContact(AppController *c, AppController *of) const {
        return c->contacts.contains(of->selfId());
    }
    // The files of `from` that reached `at`, by name, and the texts, in order.
    Q_INVOKABLE QStringList received(AppController *at, AppController *from) const {
        QStringList out;
        for (const auto &m : at->thread(from->selfId())) {
            if (m->outgoing)
                continue;
            if (m->isFile())
                out.append(m->fileName().value_or(QString()) + " " +
                           QString::number(QFileInfo(m->filePath().value_or(QString())).size()));
            else if (m->kind == QLatin1String("text"))
                out.append(m->body.value_or(QString()));
        }
        return out;
    }
    // Bob shares a folder that everyone may add to; the other device learns of it.
    Q_INVOKABLE QString shareFolder(AppController *owner, AppController *other,
                                    const QString &name) {
        _folders.push_back(std::make_unique<QTemporaryDir>());
        const QString root = _folders.back()->path() + "/" + name;
        QDir().mkpath(root);
        ShareHub &hub = owner->shares();
        auto share = await(hub.shareFolder(root));
        await(hub.setAccess(share, ShareLevel::add, {}));
        await(other->shares().refreshPeer(owner->selfId()));
        _roots.insert(share->id, root);
        return share->id;
    }
    Q_INVOKABLE QStringList folderFiles(const QString &shareId) const {
        QStringList out;
        const QDir dir(_roots.value(shareId));
        for (const QFileInfo &info : dir.entryInfoList(QDir::Files))
            out.append(info.fileName() + " " + QString::number(info.size()));
        return out;
    }
    Q_INVOKABLE int uploads(AppController *c) const {
        int n = 0;
        for (const auto &t : c->shares().transfers)
            n += t->isUpload() ? 1 : 0;
        return n;
    }
    // A browser pairs with the device (the device allows it): the session's key.
    Q_INVOKABLE QString pairBrowser(AppController *c, const QString &name) {
        const int port = c->port();
        const QByteArray body =
            QJsonDocument(QJsonObject{{"name", name}}).toJson(QJsonDocument::Compact);
        QByteArray answer = exchange(port, "127.0.0.7", request("POST /api/pair", port, body));
        const QString id = QJsonDocument::fromJson(bodyOf(answer)).object().value("id").toString();
        await(c->web().answer(id, true));
        answer = exchange(port, "127.0.0.7", request("GET /api/pair?id=" + id.toLatin1(), port));
        const qsizetype at = answer.indexOf("corvane_web=");
        return WebAccess::tokenDigest(QString::fromLatin1(answer.mid(at + 12, 43)));
    }
    // The names of the files offered to the session, oldest first.
    Q_INVOKABLE QStringList offered(AppController *c, const QString &session) const {
        QStringList out;
        for (const WebOutFile &f : c->web().outbox())
            if (f.to == session)
                out.prepend(f.name + " " + QString::number(f.size));
        return out;
    }

    // A picture (or, by any other name, some bytes) in a folder of the test's own.
    Q_INVOKABLE QString file(const QString &name, int bytes) {
        _folders.push_back(std::make_unique<QTemporaryDir>());
        const QString path = _folders.back()->path() + "/" + name;
        if (name.endsWith(".jpg")) {
            QImage image(320, 240, QImage::Format_RGB32);
            image.fill(QColor("#3a7bd5"));
            image.save(path, "JPG");
        } else {
            QFile f(path);
            f.open(QIODevice::WriteOnly);
            f.write(QByteArray(bytes, 'x'));
        }
        return path;
    }
    Q_INVOKABLE bool exists(const QString &path) const { return QFileInfo::exists(path); }
    Q_INVOKABLE qint64 sizeOf(const QString &path) const { return QFileInfo(path).size(); }
    Q_INVOKABLE void remove(const QString &path) const { QFile::remove(path); }
    Q_INVOKABLE void rename(const QString &from, const QString &to) const {
        QFile::rename(from, to);
    }
    // What the host holds for "copy": item id -> bytes; ids not here are refused.
    Q_INVOKABLE void hold(const QString &id, int bytes) { _held.insert(id, bytes); }
    Q_INVOKABLE QStringList copies() const { return _copies; }

    // A payload as a host that fills "items", "paths" and "text" sends it.
    Q_INVOKABLE QVariant payload(const QVariantMap &map) const {
        if (auto p = SharedPayload::fromMap(map))
            return QVariant::fromValue(std::make_shared<const SharedPayload>(std::move(*p)));
        return {};
    }
    // The host calls "shared" on the app's end.
    Q_INVOKABLE QString share(const QVariantMap &argument) {
        try {
            await(MethodChannel(ShareInbox::kChannel, &_link.host)
                      .invokeMethod(QStringLiteral("shared"), argument));
            return QStringLiteral("null");
        } catch (const std::exception &e) {
            return QString::fromUtf8(e.what());
        }
    }

private:
    QCoro::Task<QVariant> _answer(QString method, QVariant argument) {
        if (method != QLatin1String("copy"))
            throw MethodNotImplemented(ShareInbox::kChannel, method);
        const QVariantMap map = argument.toMap();
        const QString id = map.value("id").toString();
        const QString dest = map.value("dest").toString();
        _copies.append(QFileInfo(dest).fileName());
        if (!_held.contains(id))
            throw MethodNotImplemented(ShareInbox::kChannel, method);
        QFile f(dest);
        if (!f.open(QIODevice::WriteOnly))
            throw MethodChannelError("error", "cannot write");
        f.write(QByteArray(_held.value(id), 'h'));
        co_return QVariant(qint64(_held.value(id)));
    }

    MessengerLink _link;
    std::vector<std::unique_ptr<FakeDnsSdNetwork>> _networks;
    std::unique_ptr<FakeDnsSdNetwork> _network = std::make_unique<FakeDnsSdNetwork>();
    std::vector<std::unique_ptr<TestDevice>> _devices;
    std::vector<std::unique_ptr<QTemporaryDir>> _folders;
    QHash<QString, QString> _roots;
    QHash<QString, int> _held;
    QStringList _copies;
};

class Setup : public QObject {
    Q_OBJECT

public slots:
    void qmlEngineAvailable(QQmlEngine *engine) {
        engine->addImportPath(QStringLiteral("qrc:/"));
        qmlRegisterSingletonInstance("Tolvia.Testing", 1, 0, "Devices", &_devices);
    }

private:
    Devices _devices;
};

int main(int argc, char **argv) {
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QTEST_SET_MAIN_SOURCE_PATH
    Setup setup;
    return quick_test_main_with_setup(argc, argv, "share_target", QUICK_TEST_SOURCE_DIR, &setup);
}

#include "test_share_target_qml.moc"
