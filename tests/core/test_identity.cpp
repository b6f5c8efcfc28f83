/*
 * Starts an AppController on a TestDevice and checks what the start leaves behind: settings.json,
 * the support folder, the log lines and the controller's own state. A second controller made from
 * the same device stands for the next launch, so what it knows beforehand comes from storage.
 * Between two launches a test may edit the JSON by hand to play a lost or damaged store. Each
 * coroutine is waited for with QCoro::waitFor before its results are checked, since start() and
 * rename() do their work in coroutines.
 */
#include "app_controller.h"
#include "test_env.h"

#include <QCoro/QCoroTask>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {
// A file that cannot be opened or parsed gives an empty object, so the caller sees missing keys
// and fails on its own comparison.
QJsonObject readSettings(const QString &path) {
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Replaces the whole file. A failing QVERIFY leaves this helper alone, so the calling test would
// go on with the old settings while already marked as failed.
void writeSettings(const QString &path, const QJsonObject &object) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(object).toJson());
}

// Compared word for word with the end of a log line, so a change of the app's wording has to be
// made here too.
const QString kNotice = QStringLiteral(
    "Created encryption keys; this device has a new id. Chats from before stay readable but "
    "cannot be continued.");

// Matches a line that ends in two spaces and the whole text. What stands before the spaces is
// ignored, but a text that is just the tail of a longer message does not match.
bool logHas(const AppController &c, const QString &text) {
    for (const auto &line : c.logLines) {
        if (line.endsWith(QStringLiteral("  ") + text))
            return true;
    }
    return false;
}
} // namespace

class TestIdentity : public QObject {
    Q_OBJECT

private slots:
    void firstStartMakesAStableIdentity() {
        TestDevice device;
        const QString settingsPath = device.path() + "/settings.json";
        QString firstId;
        {
            // The block destroys the first controller before the file is read and before a second
            // one starts on the same device.
            AppController c(device.env());
            QCoro::waitFor(c.start());
            QVERIFY2(c.ready, qPrintable(c.startErrorText()));
            firstId = c.selfId();
            QCOMPARE(firstId.size(), 32);
            // The default name is made from the id: an id that begins with 3fa9 gives "Computer
            // 3fa9".
            QCOMPARE(c.selfName(), "Computer " + firstId.left(4));
            QVERIFY(!c.identity->named);
            QVERIFY(!c.identity->previousId);
            QVERIFY(!logHas(c, kNotice));
            QVERIFY(QFile::exists(device.path() + "/support/corvane.db"));
        }
        const auto stored = readSettings(settingsPath);
        QCOMPARE(stored.value("self_id").toString(), firstId);
        QCOMPARE(QByteArray::fromBase64(stored.value("key_seed").toString().toLatin1()).size(), 32);
        // 32 bytes are ten groups of three and two bytes over, so base64 needs 11 blocks of 4
        // characters, 44 with the padding.
        QCOMPARE(stored.value("key_seed").toString().size(), 44);
        // The seed is the device's secret: only the owner may read the file that holds it.
        QCOMPARE(QFile::permissions(settingsPath) &
                     (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
                 QFile::Permissions());
        // On a folder the execute bit is the right to enter it, so it has to be off for others as
        // well as the read bit.
        QCOMPARE(QFile::permissions(device.path() + "/support") &
                     (QFile::ReadGroup | QFile::ReadOther | QFile::ExeGroup | QFile::ExeOther),
                 QFile::Permissions());

        AppController again(device.env());
        QCoro::waitFor(again.start());
        QCOMPARE(again.selfId(), firstId);
        QVERIFY(!again.identity->previousId);
        for (const auto &line : again.logLines)
            QVERIFY2(!line.contains(stored.value("key_seed").toString()), "seed in the log");
    }

    void lostSeedGivesANewIdAndTheNotice() {
        TestDevice device;
        const QString settingsPath = device.path() + "/settings.json";
        QString oldId;
        {
            AppController c(device.env());
            QCoro::waitFor(c.start());
            oldId = c.selfId();
        }
        auto settings = readSettings(settingsPath);
        // The old self_id stays in the file. That is how the next start can tell a lost seed from
        // a first start and fill in previousId.
        settings.remove("key_seed");
        writeSettings(settingsPath, settings);

        AppController c(device.env());
        QCoro::waitFor(c.start());
        QVERIFY(c.ready);
        QVERIFY(c.selfId() != oldId);
        QCOMPARE(c.identity->previousId, std::optional<QString>(oldId));
        QVERIFY(logHas(c, kNotice));
        // The stored id must follow the new key, or the file would pair the new seed with an id
        // that does not belong to it.
        QCOMPARE(readSettings(settingsPath).value("self_id").toString(), c.selfId());
    }

    void badSettingsStopTheStartAndAreKept_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("error");
        QTest::newRow("damaged seed") << QByteArray(R"({"key_seed":"not base64 at all!"})")
                                      << "the stored encryption key (key_seed) is damaged";
        // Valid base64, but it decodes to 3 bytes instead of 32, so the length has to be checked
        // as well as the encoding.
        QTest::newRow("short seed") << QByteArray(R"({"key_seed":"AAAA"})")
                                    << "the stored encryption key (key_seed) is damaged";
        QTest::newRow("seed that is not text")
            << QByteArray(R"({"key_seed":5})") << "the stored encryption key (key_seed) is damaged";
        // The JSON breaks off inside the value, so the whole store fails to read and the error
        // differs from that of a bad seed.
        QTest::newRow("unreadable store")
            << QByteArray("{\"key_seed\": \"trunc") << "settings could not be read";
    }

    void badSettingsStopTheStartAndAreKept() {
        QFETCH(QByteArray, content);
        QFETCH(QString, error);
        TestDevice device;
        const QString settingsPath = device.path() + "/settings.json";
        {
            // The block closes the file, which flushes the content before the controller reads it.
            QFile file(settingsPath);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        AppController c(device.env());
        QCoro::waitFor(c.start());
        QVERIFY(!c.ready);
        QVERIFY2(c.startErrorText().startsWith(error), qPrintable(c.startErrorText()));
        QVERIFY(logHas(c, "Start failed: " + c.startErrorText()));
        // An error must not repeat the stored value; the "short seed" row is the one that puts
        // this to the test.
        QVERIFY(!c.startErrorText().contains("AAAA"));
        // Nothing replaced the store: a seed we could not read must not be overwritten.
        QFile file(settingsPath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), content);
    }

    void rename() {
        TestDevice device;
        AppController c(device.env());
        QCoro::waitFor(c.start());
        const QString defaultName = c.selfName();
        // The revision serves as a change counter: an equal value afterwards means that the call
        // announced no change.
        const int before = c.revision();

        QCoro::waitFor(c.rename("   "));
        QCOMPARE(c.selfName(), defaultName);
        QCOMPARE(c.revision(), before);

        // The default name was never stored: choosing it stores it.
        QCoro::waitFor(c.rename(defaultName));
        QVERIFY(c.identity->named);
        QCOMPARE(c.environment().settings->string("self_name"), std::optional(defaultName));
        QVERIFY(c.revision() > before);

        const int afterFirst = c.revision();
        // Trimmed, this is the current name, and by now it is stored, so nothing is left to
        // change.
        QCoro::waitFor(c.rename(" " + defaultName + " "));
        QCOMPARE(c.revision(), afterFirst);

        QCoro::waitFor(c.rename("  Ada's laptop "));
        QCOMPARE(c.selfName(), "Ada's laptop");
        // Discovery has to carry the new name at once, without a restart.
        QCOMPARE(c.discovery->name, "Ada's laptop");

        AppController again(device.env());
        QCoro::waitFor(again.start());
        QCOMPARE(again.selfName(), "Ada's laptop");
        QVERIFY(again.identity->named);
    }

    void securityCodeNeedsAKnownKey() {
        TestDevice a, b;
        AppController ca(a.env()), cb(b.env());
        QCoro::waitFor(ca.start());
        QCoro::waitFor(cb.start());
        QVERIFY(!ca.securityCodeWith(cb.selfId()));
        // Each side is given the other's key directly in its contacts map, so no discovery or
        // network is needed here.
        Contact contact;
        contact.id = cb.selfId();
        contact.name = cb.selfName();
        contact.publicKey = cb.keys()->publicKey();
        ca.contacts.insert(contact.id, contact);
        Contact back;
        back.id = ca.selfId();
        back.name = ca.selfName();
        back.publicKey = ca.keys()->publicKey();
        cb.contacts.insert(back.id, back);
        const auto code = ca.securityCodeWith(cb.selfId());
        // Without this check two absent codes would compare equal below and the test would pass
        // for nothing.
        QVERIFY(code);
        QCOMPARE(code, cb.securityCodeWith(ca.selfId()));
    }
};

QTEST_GUILESS_MAIN(TestIdentity)
#include "test_identity.moc"
