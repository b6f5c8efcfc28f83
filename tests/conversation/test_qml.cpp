// The QML of the conversation interface under Qt Quick Test, with real controllers.
#include "app_controller.h"
#include "async.h"
#include "avahi_backend.h"
#include "background.h"
#include "cut_source.h"
#include "fake_dnssd.h"
#include "secure.h"
#include "setup/app_lock.h"
#include "store.h"
#include "test_env.h"
#include "user_authenticator.h"

#include <QBuffer>
#include <QClipboard>
#include <QCoro/QCoroQmlTask>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QDesktopServices>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QProcess>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QtQuickTest>

#include <sqlite3.h>

#include <map>
#include <memory>
#include <vector>

// The desktop's fingerprint reader as the lock screen tests need it: there or not, and how often
// it was asked; every request answers `answer`.
class FakeFingerprints : public UserAuthenticator {
public:
    bool present = false;
    bool answer = false;
    int asked = 0;
    QCoro::Task<bool> available() override { co_return present; }
    QCoro::Task<bool> authenticate(QString) override {
        ++asked;
        co_return answer;
    }
    void cancel() override {}
};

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
    // A started device on a local network of its own name, apart from the shared one, so that
    // what it advertises stays out of the other screens' lists.
    Q_INVOKABLE AppController *makeOn(const QString &network) {
        auto &apart = _apart[network];
        if (!apart)
            apart = std::make_unique<FakeDnsSdNetwork>();
        auto device = std::make_unique<TestDevice>();
        Environment env = device->env();
        env.dnsSd = apart->factory(QString::number(_devices.size()), {"127.0.0.1"});
        auto *controller = new AppController(env, this);
        _devices.push_back(std::move(device));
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
    // A JPEG file of one colour in a folder of the test's; its address.
    Q_INVOKABLE QUrl pictureFile(int width, int height, const QColor &colour) {
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(colour);
        const QString path = _files.filePath(QStringLiteral("picked-%1.jpg").arg(++_pictures));
        image.save(path);
        return QUrl::fromLocalFile(path);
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
    // A started device that looks for others through the system's Avahi, as the app does, over
    // a system bus that is not there: the daemon is missing on any machine, and each attempt
    // fails as it would without one.
    Q_INVOKABLE AppController *makeWithoutAvahiDaemon() {
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket");
        auto device = std::make_unique<TestDevice>();
        Environment env = device->env();
        env.dnsSd = makeAvahiBackend;
        auto *controller = new AppController(env, this);
        _devices.push_back(std::move(device));
        spawn(controller->start());
        return controller;
    }
    // Discovery tries again only when asked, from its next attempt on.
    Q_INVOKABLE void holdDiscoveryRetries(AppController *controller) {
        if (controller->discovery)
            controller->discovery->retryMs = 3600 * 1000;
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

    // Makes the two started and onboarded devices contacts of each other once each sees the
    // other; gives true when done.
    Q_INVOKABLE QCoro::QmlTask befriend(AppController *a, AppController *b) {
        return befriendTask(a, b);
    }
    // One conversation of a device as the tests read it: [{id, text, kind, replyTo, deleted,
    // outgoing, reactions: {device id: emoji}}], oldest first, without hidden items.
    Q_INVOKABLE QVariantList thread(AppController *controller, const QString &conv) const {
        QVariantList out;
        for (const auto &m : controller->thread(conv)) {
            if (m->hidden)
                continue;
            QVariantMap reactions;
            for (const auto &[id, reaction] : m->extras().reactions)
                if (!reaction.emoji.isEmpty())
                    reactions.insert(id, reaction.emoji);
            out.append(
                QVariantMap{{"id", m->id},
                            {"text", m->extras().editedText.value_or(m->body.value_or(QString()))},
                            {"kind", m->kind.text()},
                            {"replyTo", m->replyTo().value_or(QString())},
                            {"fileName", m->fileName().value_or(QString())},
                            {"filePath", m->filePath().value_or(QString())},
                            {"deleted", m->deleted},
                            {"outgoing", m->outgoing},
                            {"reactions", reactions}});
        }
        return out;
    }
    Q_INVOKABLE int disappearing(AppController *controller, const QString &conv) const {
        return int(controller->disappearing.value(conv, 0));
    }
    // What an input method does to the focused field: a composition under way, then its end.
    Q_INVOKABLE void preedit(QQuickItem *item, const QString &text) {
        QInputMethodEvent event(text, {});
        QCoreApplication::sendEvent(item, &event);
    }
    Q_INVOKABLE void commit(QQuickItem *item, const QString &text) {
        QInputMethodEvent event;
        event.setCommitString(text);
        QCoreApplication::sendEvent(item, &event);
    }
    Q_INVOKABLE QString clipboard() const { return QGuiApplication::clipboard()->text(); }
    // A file in a folder that lives as long as the devices, with `bytes` bytes.
    Q_INVOKABLE QUrl blob(const QString &name, int bytes) {
        const QString path = _files.filePath(name);
        QFile out(path);
        out.open(QIODevice::WriteOnly);
        out.write(QByteArray(bytes, 'x'));
        return QUrl::fromLocalFile(path);
    }

    Q_INVOKABLE QSize imageSize(const QString &path) const { return QImageReader(path).size(); }
    // Files a received attachment into the controller, as an arriving file does: the bytes of
    // `source` are copied into a folder of the test unless `present` is false (not arrived yet).
    Q_INVOKABLE QString receiveFile(AppController *controller, const QString &from,
                                    const QString &name, const QString &fileName,
                                    const QString &source, const QString &mime = QString(),
                                    bool present = true, const QString &body = QString()) {
        if (!controller->contacts.contains(from)) {
            Contact contact;
            contact.id = from;
            contact.name = name;
            controller->contacts.insert(from, contact);
        }
        auto message =
            std::make_shared<Message>(newId(), from, false, QStringLiteral("file"),
                                      controller->_nextTs(), MessageStatus::received, from,
                                      body.isEmpty() ? std::nullopt : std::optional<QString>(body));
        message->senderName = name;
        message->setFileName(fileName);
        if (!mime.isEmpty())
            message->setMime(mime);
        message->setFileSize(QFileInfo(source).size());
        if (present) {
            const QString path = _files.path() + "/" + message->id + "-" + fileName;
            QFile::copy(source, path);
            message->setFilePath(path);
        }
        controller->_index(message);
        controller->_notify();
        return message->id;
    }
    // A PNG of one colour, or of noise that does not compress (a large file); its path.
    Q_INVOKABLE QString photo(const QString &name, const QColor &colour, int width = 640,
                              int height = 480, bool noise = false) {
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(colour);
        if (noise) {
            for (int y = 0; y < height; ++y) {
                auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
                for (int x = 0; x < width; ++x)
                    line[x] = QRandomGenerator::global()->generate() | 0xFF000000u;
            }
        }
        const QString path = _files.path() + "/" + name;
        image.save(path, "PNG");
        return path;
    }
    // Any bytes under a name.
    Q_INVOKABLE QString bytesFile(const QString &name, const QString &text) {
        const QString path = _files.path() + "/" + name;
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(text.toUtf8());
        return path;
    }
    // A short video made with GStreamer's command line; empty when that or its encoder is
    // missing.
    Q_INVOKABLE QString clip(const QString &name, int frames = 90) {
        const QString tool = QStandardPaths::findExecutable("gst-launch-1.0");
        if (tool.isEmpty())
            return {};
        const QString path = _files.path() + "/" + name;
        QProcess run;
        run.start(tool, {"-q", "videotestsrc", QStringLiteral("num-buffers=%1").arg(frames), "!",
                         "video/x-raw,width=320,height=180,framerate=30/1", "!", "vp8enc", "!",
                         "webmmux", "!", "filesink", "location=" + path});
        if (!run.waitForFinished(60000) || run.exitCode() != 0 || QFileInfo(path).size() == 0)
            return {};
        return path;
    }

    // Serves the file at http://127.0.0.1:<port>/<name> from a loopback server of the test, with
    // or without a Content-Length. A held one sends its first half and waits for release().
    Q_INVOKABLE QString serve(const QString &name, const QString &path, const QString &type,
                              bool withLength = true, bool hold = false) {
        if (!_server) {
            _server = std::make_unique<HttpServer>();
            _server->setHandler([this](std::shared_ptr<HttpRequest> request) {
                return answer(std::move(request));
            });
            _server->listen(QHostAddress::LocalHost, 0);
        }
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        _served.insert("/" + name, {file.readAll(), type.toUtf8(), withLength, hold});
        return QStringLiteral("http://127.0.0.1:%1/%2").arg(_server->serverPort()).arg(name);
    }
    Q_INVOKABLE void release() { emit released(); }
    // Held responses that wait for release().
    Q_INVOKABLE int holding() const { return _holding; }

    // The ids of the controller's groups.
    Q_INVOKABLE QStringList groupIds(AppController *controller) const {
        return controller->groups.keys();
    }

    // Files handed to other applications arrive here instead, newest last.
    Q_INVOKABLE QStringList opened() const { return _opened; }

    // Takes the groups table away from under the controller, so that saving a group fails.
    Q_INVOKABLE bool breakGroups(AppController *controller) {
        QDirIterator it(controller->environment().supportDir, {"corvane.db"}, QDir::Files,
                        QDirIterator::Subdirectories);
        if (!it.hasNext())
            return false;
        sqlite3 *db = nullptr;
        if (sqlite3_open(it.next().toUtf8().constData(), &db) != SQLITE_OK)
            return false;
        const bool dropped =
            sqlite3_exec(db, "DROP TABLE groups", nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_close(db);
        return dropped;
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
    // The device's DNS-SD daemon stops: its discovery reports the failure. With
    // `retryLater`, discovery on its own tries again only after an hour, so that what the user
    // does is what brings it back.
    Q_INVOKABLE void stopDiscovery(AppController *controller, bool retryLater = false) {
        if (retryLater && controller->discovery)
            controller->discovery->retryMs = 3600 * 1000;
        if (auto *backend = _network->device(_labels.value(controller)))
            backend->setRunning(false);
    }
    // Writes a property from C++, as the screens' pictures do: a QML binding on it stays.
    Q_INVOKABLE void write(QObject *object, const QString &name, const QVariant &value) {
        object->setProperty(name.toUtf8().constData(), value);
    }
    // The daemon runs again.
    Q_INVOKABLE void startDiscovery(AppController *controller) {
        if (auto *backend = _network->device(_labels.value(controller)))
            backend->setRunning(true);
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

    // --- For the app lock ---
    // Loads the process's app lock afresh from settings of its own with `pin` set (none when
    // empty), the time away before it locks, and fingerprints allowed and present or not; with a
    // PIN it is locked, as at a start. The lock's clock is the tests' own from now on.
    Q_INVOKABLE bool lockWith(const QString &pin, int lockAfterS = 0, bool fingerprints = false) {
        _lockDir = std::make_unique<QTemporaryDir>();
        _lockSettings = std::make_shared<SettingsStore>(_lockDir->filePath("settings.json"));
        _fingerprints = std::make_shared<FakeFingerprints>();
        _fingerprints->present = fingerprints;
        AppLock &lock = AppLock::instance();
        lock.setClock([this] { return _lockNow; });
        lock.setAuthenticator(_fingerprints);
        await(lock.load(_lockSettings));
        if (!pin.isEmpty())
            await(lock.setPin(pin));
        await(lock.setLockAfter(qint64(lockAfterS) * 1000));
        await(lock.setUseBiometrics(fingerprints));
        await(lock.load(_lockSettings));
        return lock.locked() == !pin.isEmpty();
    }
    // Fingerprints allowed in the settings, whether or not there is a reader.
    Q_INVOKABLE void allowFingerprints() { await(AppLock::instance().setUseBiometrics(true)); }
    Q_INVOKABLE void passTime(int seconds) { _lockNow += qint64(seconds) * 1000; }
    Q_INVOKABLE bool locked() const { return AppLock::instance().locked(); }
    Q_INVOKABLE int lockFailures() const { return AppLock::instance().failures(); }
    Q_INVOKABLE int fingerprintAsks() const { return _fingerprints ? _fingerprints->asked : 0; }
    Q_INVOKABLE void setFingerprintAnswer(bool answer) {
        if (_fingerprints)
            _fingerprints->answer = answer;
    }
    Q_INVOKABLE QVariant lockSetting(const QString &key) const {
        if (!_lockSettings)
            return {};
        if (const auto text = _lockSettings->string(key))
            return *text;
        if (const auto flag = _lockSettings->boolean(key))
            return *flag;
        if (const auto number = _lockSettings->integer(key))
            return *number;
        return {};
    }
    // A key pressed and released in `window`, as the keyboard does.
    Q_INVOKABLE void press(QObject *window, int key, const QString &text = QString()) {
        auto *target = qobject_cast<QWindow *>(window);
        if (!target)
            return;
        QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, text);
        QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, text);
        QGuiApplication::sendEvent(target, &down);
        QGuiApplication::sendEvent(target, &up);
    }

    Devices() { QDesktopServices::setUrlHandler("file", this, "open"); }
    ~Devices() override {
        QDesktopServices::unsetUrlHandler("file");
        AppLock::instance().setClock([] { return QDateTime::currentMSecsSinceEpoch(); });
    }
    // --- For the chat screen ---
    // A controller whose coalesced repaints come every `repaintMs`, started.
    Q_INVOKABLE AppController *makeRepainting(int repaintMs) {
        auto device = std::make_unique<TestDevice>();
        Environment env = device->env();
        env.dnsSd = _network->factory(QString::number(_devices.size()), {"127.0.0.1"});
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
        const Group group =
            await(controller->createGroup(name, {{member->selfId(), member->selfName()}}));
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
        const qint64 ts =
            ageMs > 0 ? controller->environment().nowMs() - qint64(ageMs) : controller->_nextTs();
        auto message = std::make_shared<Message>(
            newId(), conv, outgoing, kind, ts,
            outgoing ? MessageStatus::delivered : MessageStatus::received,
            senderId.isEmpty() ? std::nullopt : std::optional(senderId), body);
        if (!senderName.isEmpty())
            message->senderName = senderName;
        if (ttl > 0)
            message->setTtl(ttl);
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
        message->setFileName(name);
        message->setFilePath(path);
        message->setFileSize(QFileInfo(path).size());
        message->setMime(mimeTypeForName(name));
        controller->_index(message);
        controller->_notify();
        return message->id;
    }
    // A reaction of `from` to the message, as an arriving change does.
    Q_INVOKABLE void reactFrom(AppController *controller, const QString &from,
                               const QString &messageId, const QString &emoji) {
        const auto target = controller->messageById(messageId);
        if (!target)
            return;
        const MessageOp op{QStringLiteral("react"), messageId, emoji, std::nullopt};
        auto change = std::make_shared<Message>(newId(), target->conv, false, QStringLiteral("op"),
                                                controller->_nextTs(), MessageStatus::received,
                                                from, op.encode());
        controller->_index(change);
        controller->_notify();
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
    // {status, read, seenByAll, progress, filePath, paused, receiving} of the message; empty
    // when unknown.
    Q_INVOKABLE QVariantMap messageState(AppController *controller, const QString &id) const {
        const auto m = controller->messageById(id);
        if (!m)
            return {};
        return {{"status", statusName(m->status)},
                {"read", m->read},
                {"seenByAll", controller->seenByAll(*m)},
                {"progress", m->extras().progress ? double(*m->extras().progress) : -1.0},
                {"filePath", m->filePath().value_or(QString())},
                {"paused", m->paused},
                {"receiving", m->receiving}};
    }

    // A file from the stranger to `to`, posted to its "/file" route as a device sends one: the
    // sealed stream of `bytes` of `source` (or of `bytes` bytes of its own) stands still after
    // `stillAt` bytes of it until releaseUpload(). The message's id.
    Q_INVOKABLE QString postFileHeld(AppController *to, const QString &strangerId,
                                     const QString &fileName, const QString &source, int bytes,
                                     int stillAt) {
        const auto [keys, name] = _strangers.value(strangerId);
        QByteArray plain;
        if (!source.isEmpty()) {
            QFile file(source);
            file.open(QIODevice::ReadOnly);
            plain = file.readAll();
        } else {
            plain = seededBytes(bytes, 7);
        }
        const QString id = newId();
        const QJsonObject msg{{"id", id},
                              {"conv", QJsonValue()},
                              {"kind", "file"},
                              {"ts", double(to->environment().nowMs())},
                              {"senderId", keys->id()},
                              {"senderName", name},
                              {"text", QJsonValue()},
                              {"fileName", fileName},
                              {"fileSize", double(plain.size())},
                              {"mime", mimeTypeForName(fileName)},
                              {"replyTo", QJsonValue()}};
        const QByteArray meta = keys->sealJson(to->selfId(), to->keys()->publicKey(), "file-meta",
                                               QJsonObject{{"msg", msg}, {"group", QJsonValue()}});
        auto sealer = keys->streamSealer(to->selfId(), to->keys()->publicKey(), "file:" + id, 0);
        QByteArray sealed = sealer->header();
        for (qsizetype at = 0; at < plain.size(); at += kStreamChunk) {
            const qsizetype n = std::min<qsizetype>(kStreamChunk, plain.size() - at);
            sealed += sealer->seal(plain.constData() + at, n, at + n >= plain.size());
        }
        HttpQuery query;
        query.add("fromId", keys->id());
        query.add("fromName", name);
        query.add("fromKey", keys->encodedPublicKey());
        // Nothing answers there: the stranger cannot be called back.
        query.add("fromPort", "9");
        query.add("offset", "0");
        HttpHeaders headers = peerkit::binaryHeaders();
        headers.set("x-corvane-meta", encodeSealedText(meta).toLatin1());
        _uploadHeld = true;
        const qint64 length = sealed.size();
        auto body = std::make_unique<CutSource>(std::move(sealed), stillAt, &_uploadHeld);
        spawn(postStream(AppController::_uri("127.0.0.1", to->port(), "/file", query),
                         std::move(body), length, headers));
        return id;
    }
    Q_INVOKABLE void releaseUpload() { _uploadHeld = false; }

    // The controller's local addresses as if the network said so (none: not connected).
    Q_INVOKABLE void setAddresses(AppController *controller, const QStringList &addresses) {
        controller->addresses = addresses;
        controller->_notify();
    }
    // What the controller has stored under a settings key, read afresh from its settings file.
    Q_INVOKABLE QVariant storedSetting(AppController *controller, const QString &key) const {
        SettingsStore stored(controller->environment().settings->path());
        if (const auto text = stored.string(key))
            return *text;
        if (const auto flag = stored.boolean(key))
            return *flag;
        return QVariant();
    }
    // A controller over the folder of `controller`, as the app is when it starts there again;
    // not started.
    Q_INVOKABLE AppController *reopened(AppController *controller) {
        Environment env =
            Environment::inFolder(QFileInfo(controller->environment().supportDir).path());
        env.serverPort = 0;
        return new AppController(env, this);
    }
    // A folder of the test's holding small files of these names; its address.
    Q_INVOKABLE QUrl folderWith(const QString &name, const QStringList &files) {
        const QString path = _files.filePath(name);
        QDir().mkpath(path);
        for (const QString &file : files) {
            QFile out(path + QLatin1Char('/') + file);
            QDir().mkpath(QFileInfo(out.fileName()).path());
            out.open(QIODevice::WriteOnly);
            out.write(file.toUtf8());
        }
        return QUrl::fromLocalFile(path);
    }
    Q_INVOKABLE QString pathOf(const QUrl &url) const { return url.toLocalFile(); }
    Q_INVOKABLE QUrl home() const { return QUrl::fromLocalFile(QDir::homePath()); }
    Q_INVOKABLE bool removeFolder(const QUrl &folder) {
        return QDir(folder.toLocalFile()).removeRecursively();
    }

    // Controllers go before the application object does.
    void clear() {
        _server.reset();
        qDeleteAll(findChildren<AppController *>(Qt::FindDirectChildrenOnly));
        _devices.clear();
        AvatarImages::instance().clear();
    }

signals:
    void released();

public slots:
    void open(const QUrl &url) { _opened.append(url.toLocalFile()); }

private:
    static QCoro::Task<bool> befriendTask(QPointer<AppController> a, QPointer<AppController> b) {
        for (int i = 0; i < 600; ++i) {
            if (!a || !b)
                co_return false;
            const auto peerB = a->discovery ? a->discovery->peerById(b->selfId()) : std::nullopt;
            const auto peerA = b->discovery ? b->discovery->peerById(a->selfId()) : std::nullopt;
            if (peerA && peerB) {
                co_await a->contactForPeer(*peerB);
                co_await b->contactForPeer(*peerA);
                co_return true;
            }
            QTimer timer;
            timer.setSingleShot(true);
            timer.start(50);
            co_await qCoro(timer).waitForTimeout();
        }
        co_return false;
    }
    struct Served {
        QByteArray bytes;
        QByteArray type;
        bool withLength = true;
        bool hold = false;
    };

    QCoro::Task<> answer(std::shared_ptr<HttpRequest> request) {
        const auto it = _served.constFind(request->path());
        HttpResponse &response = request->response();
        if (it == _served.constEnd()) {
            response.setStatus(404);
            co_await response.end("no such file");
            co_return;
        }
        const Served served = *it;
        response.setStatus(200);
        response.setHeader("Content-Type", served.type);
        if (served.withLength)
            response.setContentLength(served.bytes.size());
        const qsizetype half = served.bytes.size() / 2;
        co_await response.write(served.bytes.left(half));
        if (served.hold) {
            ++_holding;
            co_await qCoro(this, &Devices::released);
            --_holding;
        }
        co_await response.write(served.bytes.mid(half));
        co_await response.close();
    }

    static QByteArray encode(const QImage &image) {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return bytes;
    }
    static QCoro::Task<> postStream(QUrl url, std::unique_ptr<ByteSource> body, qint64 length,
                                    HttpHeaders headers) {
        HttpClient client;
        auto response = co_await client.post(url, std::move(body), length, headers);
        co_await readAll(response->body());
    }
    static QCoro::Task<> post(QUrl url, QByteArray body) {
        HttpClient client;
        auto response = co_await client.post(url, body, peerkit::binaryHeaders());
        co_await readAll(response->body());
    }

    QTemporaryDir _files;
    std::unique_ptr<QTemporaryDir> _lockDir;
    std::shared_ptr<SettingsStore> _lockSettings;
    std::shared_ptr<FakeFingerprints> _fingerprints;
    qint64 _lockNow = 1'765'000'000'000;
    int _pictures = 0;
    std::map<QString, std::unique_ptr<FakeDnsSdNetwork>> _apart;
    std::unique_ptr<HttpServer> _server;
    QHash<QString, Served> _served;
    QStringList _opened;
    int _holding = 0;
    bool _uploadHeld = false;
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
    // No session bus: files are chosen in the app's own dialog, never in a chooser of the
    // desktop the tests happen to run on.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QTEST_SET_MAIN_SOURCE_PATH
    Setup setup;
    return quick_test_main_with_setup(argc, argv, "conversation", QUICK_TEST_SOURCE_DIR, &setup);
}

#include "test_qml.moc"
