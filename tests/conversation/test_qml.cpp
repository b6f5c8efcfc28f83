// The QML of the conversation interface under Qt Quick Test, with real controllers.
#include "app_controller.h"
#include "async.h"
#include "background.h"
#include "fake_dnssd.h"
#include "secure.h"
#include "store.h"
#include "test_env.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QQmlEngine>
#include <QQuickStyle>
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
        const QString label = QString::number(_devices.size());
        env.dnsSd = _network->factory(label, {"127.0.0.1"});
        auto *controller = new AppController(env, this);
        _labels.insert(controller, label);
        _devices.push_back(std::move(device));
        if (start)
            spawn(controller->start());
        return controller;
    }
    // One whose pictures go to the map the screens follow, as the product's controller does.
    Q_INVOKABLE AppController *makeShown() {
        auto device = std::make_unique<TestDevice>();
        Environment env = device->env();
        const QString label = QString::number(_devices.size());
        env.dnsSd = _network->factory(label, {"127.0.0.1"});
        env.avatarImages = AvatarImages::shared();
        auto *controller = new AppController(env, this);
        _labels.insert(controller, label);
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

    // Devices made from now on meet on a network of their own, apart from the devices made
    // before, which keep theirs.
    Q_INVOKABLE void newNetwork() {
        _networks.push_back(std::make_unique<FakeDnsSdNetwork>());
        _network = _networks.back().get();
    }
    // A text from one device to another, over loopback as any.
    Q_INVOKABLE void send(AppController *from, const QString &to, const QString &text) {
        spawn(from->sendText(to, text));
    }
    // The device's DNS-SD daemon stops: its discovery reports the failure.
    Q_INVOKABLE void stopDiscovery(AppController *controller) {
        if (auto *backend = _network->device(_labels.value(controller)))
            backend->setRunning(false);
    }

    // The instance names on the local network, as people nearby browse them.
    Q_INVOKABLE QStringList advertised() const {
        QStringList names;
        for (const auto &service : _network->services())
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

    std::vector<std::unique_ptr<FakeDnsSdNetwork>> _networks = [] {
        std::vector<std::unique_ptr<FakeDnsSdNetwork>> first;
        first.push_back(std::make_unique<FakeDnsSdNetwork>());
        return first;
    }();
    FakeDnsSdNetwork *_network = _networks.back().get();
    QHash<const AppController *, QString> _labels;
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
