// The Files tab and the browse screen under Qt Quick Test, with real devices that find each other
// on the in-process network and move files over loopback HTTP with the real sealing.
#include "app_controller.h"
#include "async.h"
#include "fake_dnssd.h"
#include "sharing/folder_sync.h"
#include "sharing/shares.h"
#include "test_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QtQuickTest>
#include <QtTest>
#include <algorithm>

#include <algorithm>
#include <memory>
#include <unistd.h>
#include <vector>

class Devices : public QObject {
    Q_OBJECT

public:
    // A started, onboarded device on this test's network.
    Q_INVOKABLE AppController *make(const QString &name) {
        auto device = std::make_unique<TestDevice>();
        Environment env = device->env();
        env.dnsSd = _network->factory(QString::number(_devices.size()), {"127.0.0.1"});
        auto *controller = new AppController(env, this);
        _devices.push_back(std::move(device));
        await(controller->start());
        await(controller->completeOnboarding(false, name, true));
        return controller;
    }
    Q_INVOKABLE bool sees(AppController *a, AppController *b) const {
        return a->discovery && a->discovery->peerById(b->selfId()).has_value();
    }
    // Each test's devices see only each other.
    // The devices of earlier tests keep theirs until the end.
    Q_INVOKABLE void newNetwork() {
        _networks.push_back(std::move(_network));
        _network = std::make_unique<FakeDnsSdNetwork>();
    }
    // The devices go before the networks and folders they use.
    ~Devices() override {
        qDeleteAll(findChildren<AppController *>(QString(), Qt::FindDirectChildrenOnly));
    }

    // A folder with these files (name -> size in bytes; "photo.jpg" is a real picture).
    Q_INVOKABLE QUrl folderWith(const QString &name, const QVariantMap &files) {
        _folders.push_back(std::make_unique<QTemporaryDir>());
        const QString root = _folders.back()->path() + "/" + name;
        QDir().mkpath(root);
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            const QString path = root + "/" + it.key();
            QDir().mkpath(QFileInfo(path).path());
            if (it.key().endsWith(".jpg")) {
                QImage image(640, 480, QImage::Format_RGB32);
                image.fill(QColor("#3a7bd5"));
                image.save(path, "JPG");
                continue;
            }
            QFile file(path);
            file.open(QIODevice::WriteOnly);
            file.write(QByteArray(it.value().toInt(), 'x'));
        }
        return QUrl::fromLocalFile(root);
    }
    // A folder this process cannot save into: one without write permission, or, for root,
    // whom permissions do not stop, a folder of the kernel's.
    Q_INVOKABLE QUrl readOnlyFolder() {
        if (::geteuid() == 0)
            return QUrl::fromLocalFile(QStringLiteral("/sys/kernel"));
        const QUrl folder = folderWith(QStringLiteral("Locked"), {{"a.txt", 10}});
        QFile::setPermissions(folder.toLocalFile(), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        return folder;
    }
    Q_INVOKABLE QString fileIn(const QUrl &folder, const QString &name) const {
        return QUrl::fromLocalFile(folder.toLocalFile() + "/" + name).toString();
    }
    Q_INVOKABLE QString shareIdOf(AppController *c, const QString &name) const {
        for (const auto &s : c->shares().mine)
            if (s->name == name)
                return s->id;
        return {};
    }
    Q_INVOKABLE QString everyoneOf(AppController *c, const QString &id) const {
        for (const auto &s : c->shares().mine)
            if (s->id == id)
                return shareLevelName(s->everyone);
        return {};
    }
    Q_INVOKABLE int shareCount(AppController *c) const { return int(c->shares().mine.size()); }
    Q_INVOKABLE QString downloaded(AppController *c, const QString &name) const {
        for (const auto &t : c->shares().transfers)
            if (t->name == name && t->state == DownloadState::done)
                return t->result.value_or(QString());
        return {};
    }
    // Where each finished download of that name was saved, in the order they were queued.
    Q_INVOKABLE QStringList downloadedAll(AppController *c, const QString &name) const {
        QStringList out;
        for (const auto &t : c->shares().transfers)
            if (t->name == name && t->state == DownloadState::done)
                out << t->result.value_or(QString());
        return out;
    }
    Q_INVOKABLE qint64 sizeOf(const QString &path) const { return QFileInfo(path).size(); }
    Q_INVOKABLE void writeFile(const QUrl &folder, const QString &name, int size) const {
        QFile file(folder.toLocalFile() + "/" + name);
        if (file.open(QIODevice::WriteOnly))
            file.write(QByteArray(size, 'y'));
    }
    // A folder of `count` files of `size` bytes each, named f0000.bin, f0001.bin, ...
    Q_INVOKABLE QUrl folderOfMany(const QString &name, int count, int size) {
        const QUrl folder = folderWith(name, {});
        const QByteArray bytes(size, 'z');
        for (int i = 0; i < count; ++i) {
            QFile file(folder.toLocalFile() + QStringLiteral("/f%1.bin").arg(i, 4, 10, QChar('0')));
            if (file.open(QIODevice::WriteOnly))
                file.write(bytes);
        }
        return folder;
    }
    // From now on, how long the device's queue is at each notice of its hub.
    Q_INVOKABLE void watchQueue(AppController *c) {
        ShareHub *hub = &c->shares();
        connect(hub, &ShareHub::changed, this,
                [this, hub] { _noticed[hub].append(int(hub->transfers.size())); });
    }
    // How many of the notices since watchQueue came with a queue of first..last transfers.
    Q_INVOKABLE int noticesWithQueueOf(AppController *c, int first, int last) const {
        const QList<int> seen = _noticed.value(&c->shares());
        return int(std::count_if(seen.begin(), seen.end(),
                                 [&](int n) { return n >= first && n <= last; }));
    }
    Q_INVOKABLE int doneCount(AppController *c) const {
        const auto &all = c->shares().transfers;
        return int(std::count_if(all.begin(), all.end(),
                                 [](const auto &t) { return t->state == DownloadState::done; }));
    }
    // Files of that size in the folder below the device's downloads folder.
    Q_INVOKABLE int filesIn(AppController *c, const QString &below, int size) const {
        const QFileInfoList found =
            QDir(c->environment().downloadsDir + "/" + below).entryInfoList(QDir::Files);
        return int(std::count_if(found.begin(), found.end(),
                                 [&](const QFileInfo &f) { return f.size() == size; }));
    }
    Q_INVOKABLE int syncCount(AppController *c) const {
        return int(c->shares().folderSync().pairs.size());
    }
    Q_INVOKABLE bool exists(const QString &path) const { return QFileInfo::exists(path); }
    // Each has the other as a contact, as after a chat.
    Q_INVOKABLE void befriend(AppController *a, AppController *b) {
        await(a->addByAddress(QStringLiteral("127.0.0.1"), b->port()));
        await(b->addByAddress(QStringLiteral("127.0.0.1"), a->port()));
    }
    Q_INVOKABLE void mute(AppController *c, AppController *other) {
        await(c->setMuted(other->selfId(), true));
    }
    // The owner shares the folder with that person alone, who can view it.
    Q_INVOKABLE void shareWith(AppController *owner, const QUrl &folder, AppController *person) {
        const auto share = await(owner->shares().shareFolder(folder.toLocalFile()));
        await(owner->shares().setAccess(share, ShareLevel::none,
                                        {{person->selfId(), ShareLevel::view}}));
    }
    // The nearby share of that name, as the other device has it now.
    RemoteShare remote(AppController *c, AppController *owner, const QString &name) const {
        await(c->shares().refreshPeer(owner->selfId()));
        for (const RemoteShare &s : c->shares().nearby.value(owner->selfId()))
            if (s.name == name)
                return s;
        return {};
    }
    // A download of that file of the owner's share, stopped after `bytes` of it: paused, with
    // its partial file holding them. Gives the partial file's path.
    Q_INVOKABLE QString stoppedDownload(AppController *c, AppController *owner,
                                        const QString &shareName, const QString &name, int bytes) {
        ShareHub &hub = c->shares();
        const RemoteShare share = remote(c, owner, shareName);
        for (const ShareEntry &e : await(hub.browse(share.peerId, share.id, QString()))) {
            if (e.name != name)
                continue;
            hub.download(share, e, QString());
            const auto t = hub.downloadOf(share.peerId, share.id, e.id);
            t->done = bytes;
            hub.pause(t);
            (void)QTest::qWaitFor([&] { return !t->attempting; });
            const QString part = hub._partPath(*t);
            QDir().mkpath(QFileInfo(part).path());
            QFile file(part);
            if (file.open(QIODevice::WriteOnly))
                file.write(QByteArray(bytes, 'p'));
            return part;
        }
        return {};
    }
    // The local file sent twice into the top of the owner's share; gives once both are done.
    Q_INVOKABLE void uploadTwice(AppController *c, AppController *owner, const QString &shareName,
                                 const QUrl &file) {
        ShareHub &hub = c->shares();
        const RemoteShare share = remote(c, owner, shareName);
        hub.upload(share, file.toLocalFile());
        hub.upload(share, file.toLocalFile());
        (void)QTest::qWaitFor(
            [&] {
                return std::all_of(hub.transfers.cbegin(), hub.transfers.cend(),
                                   [](const auto &t) { return t->state == DownloadState::done; });
            },
            20000);
    }
    // Keeps each folder in sync with the owner's share, and waits for the first syncs.
    Q_INVOKABLE void syncWith(AppController *c, AppController *owner, const QString &shareName,
                              const QList<QUrl> &folders) {
        FolderSync &sync = c->shares().folderSync();
        const RemoteShare share = remote(c, owner, shareName);
        for (const QUrl &folder : folders)
            await(sync.startSync(share, folder.toLocalFile()));
        (void)QTest::qWaitFor(
            [&] {
                return std::all_of(sync.pairs.cbegin(), sync.pairs.cend(),
                                   [](const auto &p) { return !p->busy && p->lastSync; });
            },
            20000);
    }

private:
    std::vector<std::unique_ptr<FakeDnsSdNetwork>> _networks;
    std::unique_ptr<FakeDnsSdNetwork> _network = std::make_unique<FakeDnsSdNetwork>();
    std::vector<std::unique_ptr<TestDevice>> _devices;
    std::vector<std::unique_ptr<QTemporaryDir>> _folders;
    QHash<const ShareHub *, QList<int>> _noticed;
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

QUICK_TEST_MAIN_WITH_SETUP(sharing, Setup)
#include "test_sharing_qml.moc"
