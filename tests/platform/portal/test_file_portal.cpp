// Choosing files through the desktop's chooser: the app against a file chooser portal of the
// test's own, on a session bus of the test's own, under Qt Quick Test with a real controller.
#include "app_controller.h"
#include "async.h"
#include "fake_dnssd.h"
#include "private_bus.h"
#include "test_env.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QtQuickTest>

#include <csignal>
#include <cstdio>
#include <memory>
#include <vector>

// The file chooser of the XDG desktop portal as a desktop offers it: OpenFile answers with the
// path of a request, whose Response signal then carries what the "user" chose. What it is asked
// is kept for the tests to read.
class FakePortal : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.FileChooser")
    Q_PROPERTY(uint version READ version)

public:
    explicit FakePortal(QDBusConnection bus) : _bus(std::move(bus)) {}
    uint version() const { return 3; }

    struct Asked {
        QString parent, title, folder;
        bool multiple = false;
        QStringList filters;
    };
    QList<Asked> asked;
    // The next answer: 0 with these files, or 1 (cancelled).
    uint response = 1;
    QStringList uris;

public slots:
    QDBusObjectPath OpenFile(const QString &parent, const QString &title,
                             const QVariantMap &options) {
        Asked question{parent, title, {}, options.value("multiple").toBool(), {}};
        QByteArray folder = options.value("current_folder").toByteArray();
        if (folder.endsWith('\0'))
            folder.chop(1);
        question.folder = QString::fromUtf8(folder);
        // a(sa(us)): the names of the filters, each followed by its patterns.
        if (options.contains("filters")) {
            const QDBusArgument filters = options.value("filters").value<QDBusArgument>();
            filters.beginArray();
            while (!filters.atEnd()) {
                QString name;
                filters.beginStructure();
                filters >> name;
                QStringList patterns;
                filters.beginArray();
                while (!filters.atEnd()) {
                    uint type = 0;
                    QString pattern;
                    filters.beginStructure();
                    filters >> type >> pattern;
                    filters.endStructure();
                    patterns << pattern;
                }
                filters.endArray();
                filters.endStructure();
                question.filters << name + QLatin1Char(':') + patterns.join(QLatin1Char(' '));
            }
            filters.endArray();
        }
        asked.append(question);
        QString sender = message().service().mid(1);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        const QString path = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
                                 .arg(sender, options.value("handle_token").toString());
        // The user answers after the call has returned, as a real chooser does.
        QTimer::singleShot(0, this, [this, path, answer = response, files = uris] {
            QDBusMessage signal = QDBusMessage::createSignal(
                path, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
            signal << answer << QVariantMap{{QStringLiteral("uris"), files}};
            _bus.send(signal);
        });
        return QDBusObjectPath(path);
    }

private:
    QDBusConnection _bus;
};

// What the QML tests get from C++: devices, files, and the portal to steer and read.
class Portal : public QObject {
    Q_OBJECT

public:
    explicit Portal(QObject *parent = nullptr) : QObject(parent) {}
    ~Portal() override { clear(); }

    Q_INVOKABLE bool start() {
        if (_fake)
            return true;
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                                            QStringLiteral("fake-portal"));
        if (!bus.isConnected())
            return false;
        _fake = std::make_unique<FakePortal>(bus);
        return bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), _fake.get(),
                                  QDBusConnection::ExportAllSlots |
                                      QDBusConnection::ExportAllProperties) &&
               bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
    }
    // The desktop has no portal any more.
    Q_INVOKABLE void stop() {
        if (!_fake)
            return;
        QDBusConnection bus(QStringLiteral("fake-portal"));
        bus.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
        bus.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
        _fake.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-portal"));
    }

    // The next question is answered with these files, or cancelled.
    Q_INVOKABLE void chooseNext(const QList<QUrl> &files) {
        _fake->response = 0;
        _fake->uris.clear();
        for (const QUrl &file : files)
            _fake->uris << file.toString();
    }
    Q_INVOKABLE void cancelNext() {
        _fake->response = 1;
        _fake->uris.clear();
    }
    // {parent, title, folder, multiple, filters: ["name:patterns"]} of each question so far.
    Q_INVOKABLE QVariantList asked() const {
        QVariantList out;
        if (_fake)
            for (const auto &q : _fake->asked)
                out.append(QVariantMap{{"parent", q.parent},
                                       {"title", q.title},
                                       {"folder", q.folder},
                                       {"multiple", q.multiple},
                                       {"filters", q.filters}});
        return out;
    }

    // A started and onboarded device.
    Q_INVOKABLE AppController *device(const QString &name) {
        auto device = std::make_unique<TestDevice>();
        Environment env = device->env();
        env.dnsSd = _network.factory(QString::number(_devices.size()), {"127.0.0.1"});
        auto *controller = new AppController(env, this);
        _devices.push_back(std::move(device));
        await(controller->start());
        await(controller->completeOnboarding(false, name, true));
        return controller;
    }
    // A file of the test's with a few bytes; its address.
    Q_INVOKABLE QUrl file(const QString &name) {
        const QString path = _files.filePath(name);
        QDir().mkpath(QFileInfo(path).path());
        QFile out(path);
        out.open(QIODevice::WriteOnly);
        out.write(name.toUtf8());
        return QUrl::fromLocalFile(path);
    }
    Q_INVOKABLE QString pathOf(const QUrl &url) const { return url.toLocalFile(); }
    Q_INVOKABLE QString home() const { return QDir::homePath(); }
    // The names of the files of the conversation, oldest first.
    Q_INVOKABLE QStringList fileNames(AppController *controller, const QString &conv) const {
        QStringList names;
        for (const auto &m : controller->thread(conv))
            if (m->isFile())
                names << m->fileName().value_or(QString());
        return names;
    }

    void clear() {
        stop();
        qDeleteAll(findChildren<AppController *>(Qt::FindDirectChildrenOnly));
        _devices.clear();
    }

private:
    std::unique_ptr<FakePortal> _fake;
    FakeDnsSdNetwork _network;
    QTemporaryDir _files;
    std::vector<std::unique_ptr<TestDevice>> _devices;
};

class Setup : public QObject {
    Q_OBJECT

public slots:
    void qmlEngineAvailable(QQmlEngine *engine) {
        engine->addImportPath(QStringLiteral("qrc:/"));
        qmlRegisterSingletonInstance("Tolvia.Testing", 1, 0, "Portal", &_portal);
    }
    void cleanupTestCase() { _portal.clear(); }

private:
    Portal _portal;
};

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    PrivateBus bus;
    if (!bus.start()) {
        std::fprintf(stderr, "could not start a session bus of the test's own\n");
        return 1;
    }
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QTEST_SET_MAIN_SOURCE_PATH
    Setup setup;
    return quick_test_main_with_setup(argc, argv, "file_portal", QUICK_TEST_SOURCE_DIR, &setup);
}

#include "test_file_portal.moc"
