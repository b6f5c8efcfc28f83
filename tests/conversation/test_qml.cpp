// The QML of the conversation interface under Qt Quick Test, with real controllers.
#include "app_controller.h"
#include "async.h"
#include "background.h"
#include "fake_dnssd.h"
#include "secure.h"
#include "store.h"
#include "test_env.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QTemporaryDir>
#include <QtQuickTest>

#include <memory>
#include <vector>

// What the QML tests get from C++: devices of their own, each a real controller in a temporary
// folder that finds the others through the in-process DNS-SD registry.
class Devices : public QObject {
    Q_OBJECT

public:
    // A controller in a new folder, started (not waited for) unless `start` is false.
    Q_INVOKABLE AppController *make(bool start = true) {
        auto device = std::make_unique<TestDevice>();
        Environment env = device->env();
        env.dnsSd = _network.factory(QString::number(_devices.size()), {"127.0.0.1"});
        auto *controller = new AppController(env, this);
        _devices.push_back(std::move(device));
        if (start)
            spawn(controller->start());
        return controller;
    }
    // One whose pictures go to the map the screens follow, as the product's controller does.
    Q_INVOKABLE AppController *makeShown() {
        auto device = std::make_unique<TestDevice>();
        Environment env = device->env();
        env.dnsSd = _network.factory(QString::number(_devices.size()), {"127.0.0.1"});
        env.avatarImages = AvatarImages::shared();
        auto *controller = new AppController(env, this);
        _devices.push_back(std::move(device));
        spawn(controller->start());
        return controller;
    }
    // The bytes of a PNG picture of one colour.
    Q_INVOKABLE QByteArray png(int width, int height, const QColor &colour) const {
        QImage image(width, height, QImage::Format_ARGB32);
        image.fill(colour);
        return encode(image);
    }
    // A PNG of three upright bands: `edge` px of `left`, the middle in `middle`, `edge` px of
    // `right`.
    Q_INVOKABLE QByteArray bands(int width, int height, int edge, const QColor &left,
                                 const QColor &middle, const QColor &right) const {
        QImage image(width, height, QImage::Format_ARGB32);
        image.fill(middle);
        QPainter painter(&image);
        painter.fillRect(0, 0, edge, height, left);
        painter.fillRect(width - edge, 0, edge, height, right);
        painter.end();
        return encode(image);
    }
    Q_INVOKABLE QByteArray junk() const { return QByteArrayLiteral("these bytes are no picture"); }
    Q_INVOKABLE QSize sizeOf(const QByteArray &picture) const {
        return QImage::fromData(picture).size();
    }
    Q_INVOKABLE QColor pixelOf(const QByteArray &picture, int x, int y) const {
        return QColor::fromRgba(QImage::fromData(picture).pixel(x, y));
    }
    // One whose start fails: its support folder is a file.
    Q_INVOKABLE AppController *makeFailing() {
        auto device = std::make_unique<TestDevice>();
        Environment env = device->env();
        QFile blocker(env.supportDir);
        blocker.open(QIODevice::WriteOnly);
        blocker.close();
        auto *controller = new AppController(env, this);
        _devices.push_back(std::move(device));
        spawn(controller->start());
        return controller;
    }
    // Starts a controller made with `start` false.
    Q_INVOKABLE void start(AppController *controller) { spawn(controller->start()); }
    Q_INVOKABLE void onboard(AppController *controller, const QString &name) {
        spawn(controller->completeOnboarding(false, name, true));
    }
    // Files a received text straight into the controller, as an arriving item does.
    Q_INVOKABLE void receive(AppController *controller, const QString &from, const QString &name,
                             const QString &text) {
        Contact contact;
        contact.id = from;
        contact.name = name;
        controller->contacts.insert(from, contact);
        auto message =
            std::make_shared<Message>(newId(), from, false, QStringLiteral("text"),
                                      controller->_nextTs(), MessageStatus::received, from, text);
        message->senderName = name;
        message->read = false;
        controller->_index(message);
        controller->_notify();
    }

    // The instance names on the local network, as people nearby browse them.
    Q_INVOKABLE QStringList advertised() const {
        QStringList names;
        for (const auto &service : _network.services())
            names << service.name;
        return names;
    }

    // A device that exists only as keys and a name; its id.
    Q_INVOKABLE QString stranger(const QString &name) {
        auto keys = DeviceKeys::fromSeed(DeviceKeys::newSeed());
        _strangers.insert(keys->id(), {keys, name});
        return keys->id();
    }
    // The stranger leaves a sealed message of `bytes` bytes for `to` with the relay, over its
    // holding route.
    Q_INVOKABLE void leave(AppController *relay, const QString &strangerId, const QString &to,
                           int bytes) {
        const auto [keys, name] = _strangers.value(strangerId);
        const QJsonObject map{
            {"to", to}, {"id", newId()}, {"blob", encodeSealedText(QByteArray(bytes, 'x'))}};
        const QByteArray body =
            keys->sealJson(relay->selfId(), relay->keys()->publicKey(), "relay-store", map);
        HttpQuery query;
        query.add("fromId", keys->id());
        query.add("fromName", name);
        query.add("fromKey", keys->encodedPublicKey());
        spawn(post(AppController::_uri("127.0.0.1", relay->port(), "/relay-store", query), body));
    }

    // --- For the chat screen ---
    // A controller whose coalesced repaints come every `repaintMs`, started.
    Q_INVOKABLE AppController *makeRepainting(int repaintMs) {
        auto device = std::make_unique<TestDevice>();
        Environment env = device->env();
        env.dnsSd = _network.factory(QString::number(_devices.size()), {"127.0.0.1"});
        env.repaintMs = repaintMs;
        auto *controller = new AppController(env, this);
        _devices.push_back(std::move(device));
        spawn(controller->start());
        return controller;
    }
    Q_INVOKABLE void onboardHidden(AppController *controller, const QString &name) {
        spawn(controller->completeOnboarding(false, name, false));
    }
    Q_INVOKABLE void setVisible(AppController *controller, bool visible) {
        spawn(controller->setVisible(visible));
    }
    // The application's life cycle, as the platform reports it ("resumed", "inactive", …).
    Q_INVOKABLE void setLifecycle(const QString &state) { Background::setLifecycle(state); }
    Q_INVOKABLE void sendText(AppController *controller, const QString &conv, const QString &text) {
        spawn(controller->sendText(conv, text));
    }
    // Sends a new file of `bytes` bytes named `name`.
    Q_INVOKABLE void sendFile(AppController *controller, const QString &conv, const QString &name,
                              int bytes) {
        const QString path = _files.filePath(newId() + QLatin1Char('-') + name);
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        QByteArray chunk(1 << 20, 'x');
        for (int left = bytes; left > 0; left -= chunk.size())
            file.write(chunk.constData(), std::min<qint64>(left, chunk.size()));
        file.close();
        spawn(controller->sendFile(conv, path, name));
    }
    // A group of the controller and `member`, made and sent before this returns; its id.
    Q_INVOKABLE QString makeGroup(AppController *controller, const QString &name,
                                  AppController *member) {
        const Group group = await(controller->createGroup(
            name, {{member->selfId(), member->selfName()}}));
        return group.id;
    }
    Q_INVOKABLE void leaveGroup(AppController *controller, const QString &groupId) {
        spawn(controller->leaveGroup(groupId));
    }
    // Files an item straight into the controller, as one that arrived or was sent. `kind` is
    // "text", "call", "event" or "timer"; `ageMs` puts it that far back and `ttl` gives it a
    // timer (seconds). Its id.
    Q_INVOKABLE QString file(AppController *controller, const QString &conv, const QString &kind,
                             bool outgoing, const QString &senderId, const QString &senderName,
                             const QString &body, double ageMs = 0, int ttl = 0) {
        const qint64 ts = ageMs > 0 ? controller->environment().nowMs() - qint64(ageMs)
                                    : controller->_nextTs();
        auto message = std::make_shared<Message>(
            newId(), conv, outgoing, kind, ts,
            outgoing ? MessageStatus::delivered : MessageStatus::received,
            senderId.isEmpty() ? std::nullopt : std::optional(senderId), body);
        if (!senderName.isEmpty())
            message->senderName = senderName;
        if (ttl > 0)
            message->ttl = ttl;
        controller->_index(message);
        controller->_notify();
        return message->id;
    }
    // An incoming file item whose attachment is here: `content` as its bytes, or, when
    // `pictureWidth` is set, a PNG picture of that size. Its id.
    Q_INVOKABLE QString attach(AppController *controller, const QString &conv, const QString &name,
                               const QString &content, int pictureWidth = 0,
                               int pictureHeight = 0) {
        const QString path = _files.filePath(newId() + QLatin1Char('-') + name);
        if (pictureWidth > 0) {
            QImage picture(pictureWidth, pictureHeight, QImage::Format_RGB32);
            picture.fill(Qt::darkGreen);
            picture.save(path, "PNG");
        } else {
            QFile file(path);
            file.open(QIODevice::WriteOnly);
            file.write(content.toUtf8());
        }
        auto message = std::make_shared<Message>(newId(), conv, false, QStringLiteral("file"),
                                                 controller->_nextTs(), MessageStatus::received,
                                                 conv, std::nullopt);
        message->fileName = name;
        message->filePath = path;
        message->fileSize = QFileInfo(path).size();
        message->mime = mimeTypeForName(name);
        controller->_index(message);
        controller->_notify();
        return message->id;
    }
    // `count` texts, alternately from the peer and own, oldest first, `count` seconds back.
    Q_INVOKABLE QStringList fill(AppController *controller, const QString &conv, int count) {
        QStringList ids;
        const qint64 base = controller->environment().nowMs() - qint64(count) * 1000;
        for (int i = 0; i < count; ++i) {
            const bool outgoing = i % 2 == 1;
            auto message = std::make_shared<Message>(
                newId(), conv, outgoing, QStringLiteral("text"), base + i * 1000,
                outgoing ? MessageStatus::delivered : MessageStatus::received,
                outgoing ? controller->selfId() : conv,
                QStringLiteral("Message %1 of the long conversation").arg(i));
            controller->_index(message);
            ids.append(message->id);
        }
        controller->_notify();
        return ids;
    }
    Q_INVOKABLE QString newest(AppController *controller, const QString &conv) const {
        const auto thread = controller->thread(conv);
        return thread.isEmpty() ? QString() : thread.last()->id;
    }
    // {status, read, seenByAll, progress, filePath, paused} of the message; empty when unknown.
    Q_INVOKABLE QVariantMap messageState(AppController *controller, const QString &id) const {
        const auto m = controller->messageById(id);
        if (!m)
            return {};
        return {{"status", statusName(m->status)},
                {"read", m->read},
                {"seenByAll", controller->seenByAll(*m)},
                {"progress", m->progress ? double(*m->progress) : -1.0},
                {"filePath", m->filePath.value_or(QString())},
                {"paused", m->paused}};
    }

    // Controllers go before the application object does.
    void clear() {
        qDeleteAll(findChildren<AppController *>(Qt::FindDirectChildrenOnly));
        _devices.clear();
        AvatarImages::instance().clear();
    }

private:
    static QByteArray encode(const QImage &image) {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return bytes;
    }
    static QCoro::Task<> post(QUrl url, QByteArray body) {
        HttpClient client;
        auto response = co_await client.post(url, body, peerkit::binaryHeaders());
        co_await readAll(response->body());
    }

    FakeDnsSdNetwork _network;
    QTemporaryDir _files;
    QHash<QString, std::pair<std::shared_ptr<DeviceKeys>, QString>> _strangers;
    std::vector<std::unique_ptr<TestDevice>> _devices;
};

class Setup : public QObject {
    Q_OBJECT

public slots:
    void qmlEngineAvailable(QQmlEngine *engine) {
        engine->addImportPath(QStringLiteral("qrc:/"));
        qmlRegisterSingletonInstance("Tolvia.Testing", 1, 0, "Devices", &_devices);
    }
    void cleanupTestCase() { _devices.clear(); }

private:
    Devices _devices;
};

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QTEST_SET_MAIN_SOURCE_PATH
    Setup setup;
    return quick_test_main_with_setup(argc, argv, "conversation", QUICK_TEST_SOURCE_DIR, &setup);
}

#include "test_qml.moc"
