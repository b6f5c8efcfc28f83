// The desktop's colour scheme through the settings portal: a portal of the test's own on a
// session bus of the test's own.
#include "appearance_portal.h"
#include "private_bus.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QSignalSpy>
#include <QTest>

#include <memory>

// Checks how AppearancePortal turns the desktop's color-scheme setting into dark, light or
// unknown. startPortal() puts a FakeSettings on the bus over a connection of its own, readOnce()
// lets the portal ask and waits for the answer, and tell() sends the signal of a changed setting.
// The fake and its named connection are shared by these helpers, so cleanup() takes both down
// between tests and between data rows. main() has to start the bus and export its address before
// anything connects to the session bus.
Q_DECLARE_METATYPE(std::optional<uint>)

// org.freedesktop.portal.Settings as desktops offer it: Read wraps the value in a second variant;
// a key it does not know is an error.
class FakeSettings : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

public:
    // The value of org.freedesktop.appearance color-scheme; none: the key is not known.
    std::optional<uint> scheme;

public slots:
    QDBusVariant Read(const QString &space, const QString &key) {
        if (space != QLatin1String("org.freedesktop.appearance") ||
            key != QLatin1String("color-scheme") || !scheme) {
            // Sending the error counts as the reply to this call, so the empty variant returned
            // below does not go out as a second one.
            sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                           QStringLiteral("Requested setting not found"));
            return {};
        }
        return QDBusVariant(QVariant::fromValue(QDBusVariant(*scheme)));
    }
};

class AppearancePortalTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeSettings> _fake;

    // The object is registered before the service name, so whoever sees the name appear finds Read
    // already there. A QVERIFY that fails here records the failure but leaves this helper only,
    // not the test that called it.
    void startPortal(std::optional<uint> scheme) {
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                                            QStringLiteral("fake-settings"));
        QVERIFY(bus.isConnected());
        _fake = std::make_unique<FakeSettings>();
        _fake->scheme = scheme;
        QVERIFY(bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), _fake.get(),
                                   QDBusConnection::ExportAllSlots));
        QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
    }
    void tell(const QString &space, const QString &key, uint value) {
        QDBusMessage signal = QDBusMessage::createSignal(
            QStringLiteral("/org/freedesktop/portal/desktop"),
            QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("SettingChanged"));
        // One variant around the value here, where Read has two: the signal carries string,
        // string, variant.
        signal << space << key << QVariant::fromValue(QDBusVariant(value));
        QVERIFY(QDBusConnection(QStringLiteral("fake-settings")).send(signal));
    }
    static AppearancePortal::Scheme readOnce(AppearancePortal &portal) {
        // The spy is attached before read() so that the answer is counted from the start.
        QSignalSpy answered(&portal, &AppearancePortal::answered);
        portal.read();
        answered.wait(10000);
        return portal.scheme();
    }

private slots:
    void cleanup() {
        // The test without a portal never made a fake, so there is no connection to take down.
        if (!_fake)
            return;
        QDBusConnection bus(QStringLiteral("fake-settings"));
        // The reverse of startPortal(): the name goes first, then the object, then the fake behind
        // it. Disconnecting frees the name fake-settings, so the next data row opens a fresh
        // connection.
        bus.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
        bus.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
        _fake.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-settings"));
    }

    void withoutAPortalNothingIsKnown() {
        AppearancePortal portal;
        QCOMPARE(readOnce(portal), AppearancePortal::Scheme::unknown);
    }

    void theValueTellsTheScheme_data() {
        QTest::addColumn<std::optional<uint>>("value");
        QTest::addColumn<int>("scheme");
        QTest::newRow("1 prefers dark")
            << std::optional<uint>(1) << int(AppearancePortal::Scheme::dark);
        QTest::newRow("2 prefers light")
            << std::optional<uint>(2) << int(AppearancePortal::Scheme::light);
        QTest::newRow("0 has no preference")
            << std::optional<uint>(0) << int(AppearancePortal::Scheme::unknown);
        QTest::newRow("a value from a newer portal")
            << std::optional<uint>(7) << int(AppearancePortal::Scheme::unknown);
        // The empty optional makes Read answer with NotFound: there is a portal, but it has no
        // value to give.
        QTest::newRow("a portal without the key")
            << std::optional<uint>() << int(AppearancePortal::Scheme::unknown);
    }
    void theValueTellsTheScheme() {
        QFETCH(std::optional<uint>, value);
        QFETCH(int, scheme);
        startPortal(value);
        AppearancePortal portal;
        QCOMPARE(int(readOnce(portal)), scheme);
    }

    // A change on the desktop comes as a signal; other settings are not the scheme.
    void followsTheDesktopsChanges() {
        // Starts at 2, light, so that the 1 sent last is a real change, to dark.
        startPortal(2);
        AppearancePortal portal;
        QCOMPARE(readOnce(portal), AppearancePortal::Scheme::light);
        QSignalSpy changed(&portal, &AppearancePortal::changed);
        tell(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("color-scheme"), 1);
        tell(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("accent-color"), 1);
        tell(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), 1);
        QVERIFY(changed.wait(10000));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(portal.scheme(), AppearancePortal::Scheme::dark);
    }
};

int main(int argc, char **argv) {
    PrivateBus bus;
    if (!bus.start()) {
        std::fprintf(stderr, "could not start a session bus of the test's own\n");
        return 1;
    }
    // Set before the application and the test exist, as QtDBus takes the address from the
    // environment when it first connects. The bus is declared first and so outlives both.
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address);
    QCoreApplication app(argc, argv);
    AppearancePortalTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_appearance_portal.moc"
