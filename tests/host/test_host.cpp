// The host program against the real app logic: the command line, the program's exit codes, the
// window that shows once the engine has drawn, and every method of the three channels sent from
// the app side over the real messenger and answered by the real host objects.

#include "app_controller.h"
#include "background.h"
#include "command_line.h"
#include "desktop.h"
#include "host.h"
#include "host_window.h"
#include "method_channel.h"
#include "notifier.h"
#include "ringer.h"
#include "ringer_channel.h"
#include "share_receiver.h"
#include "sharing/share.h"
#include "single_instance.h"
#include "store.h"
#include "test_env.h"

#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QtEndian>

#include <functional>
#include <memory>
#include <sys/resource.h>

namespace {

using Outcome = std::function<QCoro::Task<QVariant>()>;

// Reduces the outcome of a call to one text, so a data table can state a result, a missing method
// and an error in the same column. An invalid variant becomes "null", a boolean "true" or "false",
// and an error with code "error" becomes "error error". Exceptions of other types pass through.
QString describe(const Outcome &call) {
    try {
        // The caller's Outcome must outlive this wait. A coroutine lambda such as the one in
        // done() reads its captures out of the closure object, not out of the coroutine frame, so
        // a closure destroyed early would leave the coroutine with dangling captures.
        const QVariant value = await(call());
        if (!value.isValid())
            return QStringLiteral("null");
        if (value.typeId() == QMetaType::Bool)
            return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        return value.toString();
    } catch (const MethodNotImplemented &) {
        return QStringLiteral("not implemented");
    } catch (const MethodChannelError &e) {
        return "error " + e.code;
    }
}

// A call made on the app's end of the messenger, as app code that has no operation for it would.
Outcome raw(const QString &channel, const QString &method, const QVariant &argument = {}) {
    // The arguments are captured by copy because the call runs long after the data row that built
    // it. The messenger is looked up only when the call runs, since the rows are filled in without
    // starting a host.
    return [=] {
        return MethodChannel(channel, Background::messenger()).invokeMethod(method, argument);
    };
}

// Adapts an operation without a result to Outcome: it awaits the operation and then returns an
// invalid QVariant, which describe() writes as "null". An exception from the operation passes
// through the co_await and reaches describe() unchanged.
Outcome done(std::function<QCoro::Task<>()> operation) {
    return [operation]() -> QCoro::Task<QVariant> {
        co_await operation();
        co_return QVariant();
    };
}

// A folder for one more device. The app logic of each window keeps running (it is never torn
// down before the process ends), so the folders stay until then too.
QString newDeviceFolder() {
    // Both statics live until the process exits and are shared by all calls, so no two devices get
    // the same folder: the first call returns ".../1", the second ".../2".
    static QTemporaryDir devices;
    static int count = 0;
    const QString folder = devices.filePath(QString::number(++count));
    QDir().mkpath(folder);
    return folder;
}

// The real app logic in the host's window, in a folder of its own.
struct RunningHost {
    // Must stay declared before the window that is built with it. Members are built in order of
    // declaration and destroyed in reverse, so the desktop is still there while the window goes
    // down.
    RecordingDesktop desktop;
    HostWindow window{EngineProject{TEST_APP_LIBRARY, {"--folder=" + newDeviceFolder()}}, desktop};

    // The app's side of the engine's messenger. Handlers set here answer calls made by the host,
    // while engine()->messenger() is the host's side, used to send calls to the app.
    BinaryMessenger *appEnd() const { return window.viewController()->engine()->appMessenger(); }

    // Up once the app has started (its handler of the host's calls is then the controller's)
    // and listens for shared files.
    bool start() {
        if (!window.Create(QStringLiteral("Tolvia"), QPoint(10, 10), QSize(1280, 720)))
            return false;
        // Polls while running the event loop, for at most 20 seconds. The content is null until
        // the root has been made, so the property is read only once there is a window to ask.
        // Running out of time gives false, which host() turns into a fatal stop.
        return QTest::qWaitFor(
            [&] {
                QQuickWindow *root = window.viewController()->view()->content();
                auto *controller =
                    root ? root->property("controller").value<AppController *>() : nullptr;
                return controller && controller->ready &&
                       appEnd()->hasMessageHandler(ShareInbox::kChannel);
            },
            20000);
    }
};

// An exit code of -1 stands for a run without a usable code: it took too long or it crashed. The
// program's own failure code, 1, therefore stays distinguishable from both.
struct ProgramRun {
    int exitCode = -1;
    QString errors;
};

// Runs a copy of the program from a folder of its own, whose "data" holds what the test puts
// there.
ProgramRun runProgram(const QString &folder, const QStringList &arguments) {
    const QString program = folder + "/Corvane";
    QFile::copy(CORVANE_PROGRAM, program);
    QProcess process;
    // A session of its own: no other instance to hand over to.
    QDir(folder).mkpath("runtime");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_RUNTIME_DIR", folder + "/runtime");
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    ProgramRun run;
    // A program that is still running after 60 seconds is killed and waited for, so its folder can
    // be removed afterwards. The result then keeps its defaults: -1 and no error text.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    // After a crash exitCode() has no meaning, so the exit status is checked first.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.errors = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// A copy of the program in a folder of its own, with the test's app logic in its "data" unless
// told otherwise, started in that folder in the session whose runtime folder is given.
struct Program {
    // The destructor's body runs before any member is destroyed, so the process has ended by the
    // time its folder is removed. A check that fails in the middle of a test therefore leaves no
    // program running.
    QTemporaryDir folder;
    QProcess process;
    QString output;

    // Without the app library the "data" folder stays empty. Such a start cannot become an
    // instance of its own, so an exit code of 0 from it proves that it handed over to a running
    // one.
    Program(const QString &runtime, bool withApp = true) {
        QDir(folder.path()).mkpath("data");
        QFile::copy(CORVANE_PROGRAM, folder.filePath("Corvane"));
        if (withApp)
            QFile::copy(TEST_APP_LIBRARY, folder.filePath("data/app.so"));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_RUNTIME_DIR", runtime);
        process.setProcessEnvironment(environment);
        // Relative arguments such as "a.txt" are resolved against this folder, which is what lets
        // secondStartHandsItsPathsOver predict the absolute path that arrives.
        process.setWorkingDirectory(folder.path());
        // Error messages and "shared:" lines end up in one stream, so readAll() returns both and
        // the tests can search a single text.
        process.setProcessChannelMode(QProcess::MergedChannels);
    }
    ~Program() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }
    void start(const QStringList &arguments) {
        process.start(folder.filePath("Corvane"), arguments);
    }
    // What the program wrote so far, its "shared:" lines only.
    QStringList sharedLines() {
        // Reading drains the process's buffer, so the text is added to what came before and split
        // again from the start. A line that arrived in two reads is whole on the next call, and a
        // count of lines stays valid after the process has been killed.
        output += QString::fromUtf8(process.readAll());
        QStringList lines;
        for (const QString &line : output.split('\n'))
            if (line.startsWith("shared: "))
                lines.append(line);
        return lines;
    }
    // Returns -1 when the program does not end within 60 seconds or crashes. The wait blocks
    // without running this process's event loop, so it suits a start that hands over to another
    // process. Where this process itself is the receiver, poll process.state() with a QTRY macro
    // instead, or both sides wait for each other.
    int finish() {
        if (!process.waitForFinished(60000))
            return -1;
        output += QString::fromUtf8(process.readAll());
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }
};

// Builds one message of the hand-over: four bytes of tag, four bytes of length, both big-endian,
// then the payload. The length is a parameter of its own so that a test can announce more than it
// sends. A length of 10 is written as the bytes 0, 0, 0, 10.
QByteArray forwardedMessage(quint32 tag, quint32 length, const QByteArray &payload) {
    QByteArray message(8, '\0');
    qToBigEndian<quint32>(tag, message.data());
    qToBigEndian<quint32>(length, message.data() + 4);
    return message + payload;
}

} // namespace

// Lets addColumn<Outcome>() and QFETCH carry the calls through a data table. It has to stand at
// global scope, outside the anonymous namespace, because the macro specialises a Qt template.
Q_DECLARE_METATYPE(Outcome)

class TestHost : public QObject {
    Q_OBJECT

    std::unique_ptr<RunningHost> _host;

    // Starts the host on first use and keeps it for the tests that follow, which therefore share
    // one app and its state. Each of them has to clear the recorded requests and set the handlers
    // it relies on. A failed start ends the whole program, as QVERIFY returns without a value and
    // does not fit a function that returns a reference.
    RunningHost &host() {
        if (!_host) {
            _host = std::make_unique<RunningHost>();
            if (!_host->start())
                qFatal("The host did not start the app");
        }
        return *_host;
    }

    // Holds the runtime and data folders of this process. Being declared after _host it would be
    // destroyed first, which is why cleanupTestCase() takes the host down explicitly.
    QTemporaryDir _session;

private slots:
    void initTestCase() {
        // This process runs the host: its session and its desktop entry stay in the test's
        // folders, never the user's.
        QVERIFY(_session.isValid());
        // The runtime folder is for its owner alone, as the XDG rules require. mkpath() leaves the
        // permissions to the umask, so they are set explicitly on the next line.
        QDir(_session.path()).mkpath("runtime");
        QFile::setPermissions(_session.filePath("runtime"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // The environment has to be set before the first host or program starts. Programs started
        // later copy it from here and replace only XDG_RUNTIME_DIR, so they inherit the data
        // folder as well.
        qputenv("XDG_RUNTIME_DIR", _session.filePath("runtime").toUtf8());
        qputenv("XDG_DATA_HOME", _session.filePath("data").toUtf8());
    }

    // The window opens inside the free area of its screen, centred, and never larger than it.
    void placesTheWindowInsideTheScreen_data() {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QSize>("wanted");
        QTest::addColumn<QRect>("placed");
        // The spare room is halved and added to the corner of the free area: (1920 - 1280) / 2 =
        // 320 across, and (1048 - 720) / 2 = 164 down, plus the 32 of the panel, gives 196.
        QTest::newRow("a wide screen with a panel on top")
            << QRect(0, 32, 1920, 1048) << QSize(1280, 720) << QRect(320, 196, 1280, 720);
        QTest::newRow("a screen just as wide as the window")
            << QRect(0, 0, 1280, 800) << QSize(1280, 720) << QRect(0, 40, 1280, 720);
        // A window larger than the free area is cut down to it on both axes and then fills it
        // exactly, so nothing is left to centre.
        QTest::newRow("a screen smaller than the window")
            << QRect(0, 27, 1024, 573) << QSize(1280, 720) << QRect(0, 27, 1024, 573);
        // The corner of the screen is the base of the sum: 1920 + (1366 - 1280) / 2 = 1963, and
        // (728 - 720) / 2 = 4.
        QTest::newRow("the second screen, right of the first")
            << QRect(1920, 0, 1366, 728) << QSize(1280, 720) << QRect(1963, 4, 1280, 720);
        // An odd pixel goes to the left and above. The window then covers 1 to 1280 on an axis
        // that runs from 0 to 1280, so it still fits.
        QTest::newRow("one spare pixel")
            << QRect(0, 0, 1281, 721) << QSize(1280, 720) << QRect(1, 1, 1280, 720);
    }

    void placesTheWindowInsideTheScreen() {
        QFETCH(QRect, available);
        QFETCH(QSize, wanted);
        QFETCH(QRect, placed);
        const QRect frame = PlaceOnScreen(available, wanted);
        QCOMPARE(frame, placed);
        // Checks the rule itself apart from the table, so a new row with a wrong expectation
        // cannot put the window partly off the screen unnoticed.
        QVERIFY(available.contains(frame));
    }

    void splitsTheCommandLine_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("entry");
        QTest::addColumn<QStringList>("paths");

        QTest::newRow("nothing") << QStringList() << QStringList() << QStringList();
        // Only the first character decides. A lone hyphen starts with one and goes to the entry
        // arguments, while an empty argument does not and counts as a path.
        QTest::newRow("options, a file, an empty argument and a hyphen")
            << QStringList{"-x", "a.txt", "", "-"} << QStringList{"-x", "-"}
            << QStringList{"a.txt", ""};
        // No option is known to take a value, so "xcb" is separated from "-platform" and lands
        // among the paths.
        QTest::newRow("Qt's own options go to the app")
            << QStringList{"-platform", "xcb", "--style=Fusion", "-reverse"}
            << QStringList{"-platform", "--style=Fusion", "-reverse"} << QStringList{"xcb"};
        // The blank in front of the last argument makes it a path, although a hyphen follows.
        // Nothing is trimmed.
        QTest::newRow("paths keep their order and their blanks")
            << QStringList{"/tmp/b c.txt", "-v", "./a", " -not an option"} << QStringList{"-v"}
            << QStringList{"/tmp/b c.txt", "./a", " -not an option"};
    }

    void splitsTheCommandLine() {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, entry);
        QFETCH(QStringList, paths);
        const SplitArguments split = SplitCommandLine(arguments);
        QCOMPARE(split.entryArguments, entry);
        QCOMPARE(split.paths, paths);
    }

    void argumentsThatAreNotTextBecomeEmptyPaths() {
        // The byte e9 followed by a full stop is not valid UTF-8. That argument comes back as an
        // empty string instead of being dropped, so the ones after it keep their places.
        QByteArray program("Corvane"), option("-x"), latin1("caf\xe9.txt"), utf8("Grüße.txt");
        // Laid out as main() receives it: the program's name first, a null pointer after the last
        // argument. The name is not part of the result, so four entries give three arguments.
        char *argv[] = {program.data(), option.data(), latin1.data(), utf8.data(), nullptr};
        const QStringList arguments = GetCommandLineArguments(4, argv);
        QCOMPARE(arguments, QStringList({"-x", "", "Grüße.txt"}));
        QCOMPARE(SplitCommandLine(arguments).paths, QStringList({"", "Grüße.txt"}));
    }

    void programFailsWithoutItsAppLogic_data() {
        QTest::addColumn<QString>("library");
        QTest::addColumn<QStringList>("arguments");

        QTest::newRow("no app library") << QString() << QStringList();
        // This library exists and is copied into place like an app, so the failure lies in the
        // missing entry and not in a missing file.
        QTest::newRow("a library without the app's entry")
            << QStringLiteral(ENGINE_LIBRARY) << QStringList();
        QTest::newRow("a root that does not load")
            << QStringLiteral(TEST_APP_LIBRARY)
            << QStringList{"--root=qrc:/Tolvia/Core/NoSuchRoot.qml"};
    }

    void programFailsWithoutItsAppLogic() {
        QFETCH(QString, library);
        QFETCH(QStringList, arguments);
        QTemporaryDir folder;
        QVERIFY(QDir(folder.path()).mkpath("data"));
        if (!library.isEmpty())
            QVERIFY(QFile::copy(library, folder.path() + "/data/app.so"));
        const ProgramRun run = runProgram(folder.path(), arguments);
        // Demands exactly 1: runProgram() reports a crash or a timeout as -1, and neither may pass
        // for an orderly failure.
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.errors.contains("Failed to create view controller.\n"),
                 qPrintable(run.errors));
    }

    // The app's start reads the stored tables while its root compiles; the controller takes
    // them over, or meets the failure itself when the device folder cannot be made.
    void storedTablesAreReadWhileTheRootCompiles_data() {
        QTest::addColumn<bool>("folderIsAFile");
        QTest::newRow("a stored message") << false;
        QTest::newRow("a file where the folder goes") << true;
    }

    void storedTablesAreReadWhileTheRootCompiles() {
        QFETCH(bool, folderIsAFile);
        const QString folder = newDeviceFolder();
        if (folderIsAFile) {
            // Opening for writing creates an empty file under the name the app wants for its
            // folder, so making that folder has to fail.
            QFile file(folder + "/support");
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else {
            // The store variable ends with this branch, before the window is made, so the test no
            // longer holds it when the app opens the same folder.
            auto store = QCoro::waitFor(Store::openAt(folder + "/support"));
            Message m("m1", "peer", false, "text", 5, MessageStatus::received, QString("peer"),
                      QString("stored before the start"));
            QVERIFY(QCoro::waitFor(store->insertMessage(m)));
        }
        RecordingDesktop desktop;
        HostWindow window(EngineProject{TEST_APP_LIBRARY, {"--folder=" + folder}}, desktop);
        QVERIFY(window.Create(QStringLiteral("Tolvia"), QPoint(10, 10), QSize(800, 600)));
        AppController *controller = nullptr;
        // Waits for either outcome. Waiting for ready alone would make the row with the blocked
        // folder run into the full 20 seconds.
        QVERIFY(QTest::qWaitFor(
            [&] {
                QQuickWindow *root = window.viewController()->view()->content();
                controller = root ? root->property("controller").value<AppController *>() : nullptr;
                return controller && (controller->ready || controller->startError);
            },
            20000));
        // The wait ended with ready or with startError set, so a controller that is not ready has
        // an error text and startError may be dereferenced.
        if (folderIsAFile) {
            QVERIFY(!controller->ready);
            QVERIFY(controller->startError->startsWith("Could not create the folder"));
        } else {
            QVERIFY2(controller->ready, qPrintable(controller->startErrorText()));
            QCOMPARE(controller->messages.value("m1")->body, QString("stored before the start"));
        }
    }

    // The device server listens before the window is made, and what reaches it meanwhile is
    // served once everything stored is taken in: a root that asks the device for its card as
    // soon as it is made gets it, from a controller that is ready by then.
    void startUpServesWhileTheWindowLoads() {
        const QString folder = newDeviceFolder();
        {
            // The inner block ends the test's hold on the store before the app starts on the same
            // folder.
            auto store = QCoro::waitFor(Store::openAt(folder + "/support"));
            Message m("m1", "peer", false, "text", 5, MessageStatus::received, QString("peer"),
                      QString("stored before the start"));
            QVERIFY(QCoro::waitFor(store->insertMessage(m)));
        }
        QTemporaryDir qmlFolder;
        QFile qml(qmlFolder.filePath("AskingRoot.qml"));
        QVERIFY(qml.open(QIODevice::WriteOnly));
        // The root records the port and sends its request in Component.onCompleted, the earliest
        // moment it can. Whether the controller is ready is noted inside the reply handler,
        // because by the time the test looks it would be ready anyway. The handler sets its
        // properties in one go on the GUI thread, so once status is no longer 0 the answer is
        // there as well.
        qml.write(
            "import QtQuick\n"
            "Item {\n"
            "    objectName: \"askingRoot\"\n"
            "    required property var controller\n"
            "    property int portWhenMade: -1\n"
            "    property int status: 0\n"
            "    property string answer\n"
            "    property bool readyWhenAnswered\n"
            "    Component.onCompleted: {\n"
            "        portWhenMade = controller.port;\n"
            "        const request = new XMLHttpRequest();\n"
            "        request.onreadystatechange = function() {\n"
            "            if (request.readyState !== XMLHttpRequest.DONE)\n"
            "                return;\n"
            "            readyWhenAnswered = controller.ready;\n"
            "            status = request.status;\n"
            "            answer = request.responseText;\n"
            "        };\n"
            "        request.open(\"GET\", \"http://127.0.0.1:\" + controller.port + \"/\");\n"
            "        request.send();\n"
            "    }\n"
            "}\n");
        // Closing writes out what the QFile still buffers. The engine reads the file by its name
        // and would otherwise find it incomplete.
        qml.close();
        RecordingDesktop desktop;
        HostWindow window(
            EngineProject{
                TEST_APP_LIBRARY,
                {"--folder=" + folder, "--root=" + QUrl::fromLocalFile(qml.fileName()).toString()}},
            desktop);
        QVERIFY(window.Create(QStringLiteral("Tolvia"), QPoint(10, 10), QSize(640, 480)));
        // The root is made once start-up has read what comes before it (a staged restore, the
        // lock), which a busy machine may not have done by the time the window is made.
        QTRY_VERIFY_WITH_TIMEOUT(window.viewController()->view()->content(), 20000);
        // The content is a window made around the root, as the root is an Item here, so the item
        // itself has to be looked up by its object name.
        QQuickWindow *content = window.viewController()->view()->content();
        auto *root = content->findChild<QQuickItem *>("askingRoot");
        QVERIFY(root);
        // The property starts at -1, so a value above 0 shows both that the completion handler ran
        // and that the server already had its port at that moment.
        QVERIFY2(root->property("portWhenMade").toInt() > 0, "the server listened only later");
        QTRY_VERIFY_WITH_TIMEOUT(root->property("status").toInt() != 0, 20000);
        QCOMPARE(root->property("status").toInt(), 200);
        auto *controller = root->property("controller").value<AppController *>();
        QVERIFY(controller);
        // A reply that is not JSON parses to an empty object. Its id is then empty, and the
        // comparison with the controller's own id fails.
        const QJsonObject card =
            QJsonDocument::fromJson(root->property("answer").toString().toUtf8()).object();
        QCOMPARE(card["id"].toString(), controller->selfId());
        QVERIFY(root->property("readyWhenAnswered").toBool());
        QCOMPARE(controller->messages.value("m1")->body, QString("stored before the start"));
    }

    void windowShowsOnceTheEngineHasDrawn() {
        RecordingDesktop desktop;
        HostWindow window(EngineProject{TEST_APP_LIBRARY, {"--folder=" + newDeviceFolder()}},
                          desktop);
        QVERIFY(window.Create(QStringLiteral("Tolvia"), QPoint(10, 10), QSize(1280, 720)));
        QWindow *handle = window.GetHandle();
        EngineView *view = window.viewController()->view();
        // -1 means that the window has not been shown yet. The handler below writes the frame
        // count only at the first showing, so a later hide and show cannot replace it.
        int framesWhenShown = -1;
        connect(handle, &QWindow::visibleChanged, this, [&](bool visible) {
            if (visible && framesWhenShown < 0)
                framesWhenShown = view->framesDrawn();
        });
        // Nothing has run the event loop since Create(), so the window must still be hidden here.
        // That also proves the connection above was made in time to see the first showing.
        QVERIFY(!handle->isVisible());
        QCOMPARE(handle->title(), "Tolvia");
        QCOMPARE(handle->size(), QSize(1280, 720));
        QCOMPARE(window.viewController()->engine()->pluginNames(), kPlatformPlugins);
        QCOMPARE(view->parent(), handle);

        QTRY_VERIFY_WITH_TIMEOUT(handle->isVisible(), 20000);
        QVERIFY(framesWhenShown >= 1);
        // The app's root is drawn in the view, filling it.
        QQuickWindow *root = view->content();
        QVERIFY(root);
        QCOMPARE(root->parent(), view);
        // The geometry of a child window is relative to its parent, so a root that fills the view
        // starts at 0, 0 wherever the host window stands.
        QCOMPARE(root->geometry(), QRect(QPoint(0, 0), view->size()));
        QVERIFY(root->property("firstScreen").isValid()); // the app's own root
        QTRY_VERIFY(root->isExposed());

        // The content follows the window.
        handle->resize(900, 600);
        // The new size travels from the window to the view and on to the root through events, so
        // both are polled and not read at once.
        QTRY_COMPARE(view->size(), QSize(900, 600));
        QTRY_COMPARE(root->size(), QSize(900, 600));
    }

    void aRootItemGetsAWindowInTheView() {
        QTemporaryDir folder;
        QFile qml(folder.filePath("ItemRoot.qml"));
        QVERIFY(qml.open(QIODevice::WriteOnly));
        // The required property makes QML refuse to create the item unless a controller is passed
        // in, so the item existing at all already shows that the root was given one.
        qml.write("import QtQuick\n"
                  "Rectangle { objectName: \"itemRoot\"; required property var controller;"
                  " color: \"#0b0f0e\" }\n");
        qml.close();
        RecordingDesktop desktop;
        HostWindow window(
            EngineProject{TEST_APP_LIBRARY,
                          {"--folder=" + newDeviceFolder(),
                           "--root=" + QUrl::fromLocalFile(qml.fileName()).toString()}},
            desktop);
        QVERIFY(window.Create(QStringLiteral("Tolvia"), QPoint(10, 10), QSize(640, 480)));
        QTRY_VERIFY_WITH_TIMEOUT(window.GetHandle()->isVisible(), 20000);
        QQuickWindow *content = window.viewController()->view()->content();
        QVERIFY(content);
        auto *item = content->findChild<QQuickItem *>("itemRoot");
        QVERIFY(item);
        // The visual parent is the window's content item. Without it the item would exist but
        // never be drawn.
        QCOMPARE(item->parentItem(), content->contentItem());
        QVERIFY(item->property("controller").value<QObject *>());
        // The item declares no size of its own, so 640 by 480 can only come from the view
        // stretching it.
        QTRY_COMPARE(item->size(), QSizeF(640, 480));
    }

    void programClosesWithExitCodeZero() {
        QTemporaryDir folder;
        RecordingDesktop desktop;
        bool closed = false;
        QTimer poll;
        // RunHost() does not return until its event loop ends, so the closing has to come from a
        // timer inside that loop. The window is found by its title, which the shared host's window
        // bears too. This works because slots run in order of declaration and the shared host
        // first starts in a later test; moved behind it, the poll could close the wrong window.
        connect(&poll, &QTimer::timeout, this, [&] {
            for (QWindow *window : QGuiApplication::topLevelWindows())
                if (window->title() == "Tolvia" && window->isVisible() && !closed) {
                    // Set before close(), so that a timer tick during the closing does not close
                    // the window a second time.
                    closed = true;
                    window->close();
                }
        });
        poll.start(20);
        // The pending paths are shared by the whole process, so what earlier code left there would
        // mix with the paths checked below.
        PendingSharedPaths().clear();
        const int exitCode = RunHost({"--folder=" + newDeviceFolder(), "-", "a.txt", ""},
                                     QFileInfo(TEST_APP_LIBRARY).path(), desktop);
        // That folder has no app.so: nothing was loaded and nothing shown, but the paths wait.
        QCOMPARE(exitCode, 1);
        QVERIFY(!closed);
        QCOMPARE(PendingSharedPaths(), QStringList({"a.txt", ""}));
        // Emptied so that the second run starts with only the paths from its own command line.
        PendingSharedPaths().clear();

        QVERIFY(QDir(folder.path()).mkpath("data"));
        QVERIFY(QFile::copy(TEST_APP_LIBRARY, folder.path() + "/data/app.so"));
        // The same arguments as before, this time with an app to load. The call returns once the
        // poll has seen the window and closed it.
        QCOMPARE(RunHost({"--folder=" + newDeviceFolder(), "-", "a.txt", ""},
                         folder.path() + "/data", desktop),
                 0);
        QVERIFY(closed);
        PendingSharedPaths().clear();
        // Closing released the notifications and the ringing.
        QVERIFY(desktop.requests.contains("clear"));
        QVERIFY(desktop.requests.contains("stop sound"));
    }

    void answersEveryMethodOfTheContract_data() {
        QTest::addColumn<Outcome>("call");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QStringList>("requests");

        const QString background = Background::kChannel, ringer = Ringer::kChannel,
                      share = ShareInbox::kChannel;
        QTest::newRow("notify") << done([] { return Background::notify("c1", "Ada", "hi there"); })
                                << "null" << QStringList{"chat | c1 | Ada | hi there"};
        // A field missing from the map becomes empty text; the call still succeeds and the
        // notification is still shown.
        QTest::newRow("notify without a body")
            << raw(background, "notify", QVariantMap{{"conversation", "c1"}, {"title", "Ada"}})
            << "null" << QStringList{"chat | c1 | Ada | "};
        // An argument that is not a map is treated like a map without entries, so all three fields
        // come out empty.
        QTest::newRow("notify with a list") << raw(background, "notify", QStringList{"c1"})
                                            << "null" << QStringList{"chat |  |  | "};
        QTest::newRow("cancel") << done([] { return Background::cancel("web-access"); }) << "null"
                                << QStringList{"remove chat | web-access"};
        QTest::newRow("video call") << done([] { return Background::notifyCall("Ada", true); })
                                    << "null" << QStringList{"call | Ada | Incoming video call"};
        // The text "yes" does not count as true: only a real boolean selects the video wording.
        QTest::newRow("call whose video is not a boolean")
            << raw(background, "notifyCall", QVariantMap{{"name", "Bo"}, {"video", "yes"}})
            << "null" << QStringList{"call | Bo | Incoming call"};
        QTest::newRow("drop-in") << done([] { return Background::notifyDropIn("Ada"); }) << "null"
                                 << QStringList{"drop-in | Ada dropped in | They can hear you "
                                                "and you can hear them."};
        QTest::newRow("walkie-talkie")
            << done([] { return Background::notifyWalkie("Ada"); }) << "null"
            << QStringList{"drop-in | Walkie-talkie with Ada | You hear them when they talk. "
                           "Your microphone stays off."};
        QTest::newRow("cancel call") << done([] { return Background::cancelCall(); }) << "null"
                                     << QStringList{"remove call"};
        // The launch conversation is null until a click has stored one, and asking for it requests
        // nothing of the desktop.
        QTest::newRow("launch conversation, none stored")
            << raw(background, "takeLaunchConversation") << "null" << QStringList();
        // The argument plays no part in the answer: the number given here still yields true.
        QTest::newRow("notification permission")
            << raw(background, "requestNotificationPermission", 1) << "true" << QStringList();
        QTest::newRow("background start")
            << raw(background, "start", true) << "null" << QStringList();
        QTest::newRow("background stop") << raw(background, "stop") << "null" << QStringList();
        // The ringer channel has a method of this name. The row shows that the channels do not
        // answer for each other.
        QTest::newRow("unknown on background")
            << raw(background, "chirp", QVariantMap{{"kind", "end"}}) << "not implemented"
            << QStringList();

        // Starting to ring first stops whatever may still be ringing, then asks for attention and
        // plays. The first two requests are the same as those of a plain stop, so a second start
        // cannot ring on top of the first.
        QTest::newRow("ring") << done([] { return Ringer::start(); }) << "null"
                              << QStringList{"stop sound", "attention off", "attention", "ring"};
        QTest::newRow("stop ringing") << done([] { return Ringer::stop(); }) << "null"
                                      << QStringList{"stop sound", "attention off"};
        QTest::newRow("chirp open")
            << done([] { return Ringer::chirp("open"); }) << "null" << QStringList{"chirp | open"};
        QTest::newRow("chirp end")
            << done([] { return Ringer::chirp("end"); }) << "null" << QStringList{"chirp | end"};
        // An unknown kind falls back to the start chirp instead of failing, and a missing argument
        // does the same in the next row.
        QTest::newRow("chirp of another kind") << done([] { return Ringer::chirp("boing"); })
                                               << "null" << QStringList{"chirp | start"};
        QTest::newRow("chirp without an argument")
            << raw(ringer, "chirp") << "null" << QStringList{"chirp | start"};
        QTest::newRow("unknown on ringer")
            << raw(ringer, "notify", QVariantMap{{"conversation", "c1"}}) << "not implemented"
            << QStringList();

        // Written out as a coroutine because copy() returns a value, which done() would discard.
        // The host's end of the share channel implements no methods, so the call ends as "not
        // implemented".
        QTest::newRow("copy") << Outcome([]() -> QCoro::Task<QVariant> {
            co_return co_await ShareInbox::copy("item-1", "/tmp/x");
        }) << "not implemented"
                              << QStringList();
        QTest::newRow("anything on share")
            << raw(share, "shared", QVariantMap{}) << "not implemented" << QStringList();
    }

    void answersEveryMethodOfTheContract() {
        QFETCH(Outcome, call);
        QFETCH(QString, answer);
        QFETCH(QStringList, requests);
        RunningHost &running = host();
        // The host is shared by all rows, so the requests of the row before have to go first. The
        // comparison below is exact in content and order, and an empty list demands that the
        // desktop was not touched.
        running.desktop.requests.clear();
        QCOMPARE(describe(call), answer);
        QCOMPARE(running.desktop.requests, requests);
    }

    void aChirpThatCannotPlayBeeps_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("start") << "start";
        QTest::newRow("end") << "end";
        QTest::newRow("open") << "open";
    }

    void aChirpThatCannotPlayBeeps() {
        QFETCH(QString, kind);
        RunningHost &running = host();
        running.desktop.requests.clear();
        // Switched on only around the one call. It is off again before the comparison, because a
        // failing QCOMPARE returns at once and would leave the shared desktop failing for the
        // tests after it.
        running.desktop.chirpsFail = true;
        await(Ringer::chirp(kind));
        running.desktop.chirpsFail = false;
        // The beep comes after the failed attempt and not in place of it, so both are recorded in
        // that order.
        QCOMPARE(running.desktop.requests, QStringList({"chirp | " + kind, "beep"}));
        // One that plays does not.
        running.desktop.requests.clear();
        await(Ringer::chirp(kind));
        QCOMPARE(running.desktop.requests, QStringList{"chirp | " + kind});
    }

    void clickOnAChatOpensItAndTheLaunchIsTakenOnce() {
        RunningHost &running = host();
        // Collects what the handlers were called with, in order, so that each step below can check
        // the whole history and not just the last call.
        QStringList seen;
        Background::setHandlers([&] { seen.append("endCall"); },
                                [&](const QString &id) { seen.append("open " + id); }, {});

        // The app is listening: "open" takes the launch conversation, then opens it.
        Notifier::Activate("open:group-1");
        QTRY_COMPARE(seen, QStringList{"open group-1"});
        // Opening the chat has already taken the stored id. Were it still there, a root that
        // appears later would open the same chat again.
        QCOMPARE(await(Background::takeLaunchConversation()), std::nullopt);

        Notifier::Activate("endCall");
        QTRY_COMPARE(seen, QStringList({"open group-1", "endCall"}));
        // A click on a call notification only brings the window forward.
        Notifier::Activate("call");
        // Activations are queued as an event for the window. Delivering it here makes sure this
        // click is dealt with before the handler is replaced below.
        QCoreApplication::sendPostedEvents(running.window.GetHandle(), kActivationsEvent);

        // The app has no handler yet (it is being started by the click): the host keeps the
        // last id for the app root to take when it appears.
        MethodChannel(Background::kChannel, running.appEnd()).setMethodCallHandler({});
        // Two clicks before anyone listens: the later one replaces the earlier, so c2 is what
        // remains.
        Notifier::Activate("open:c1");
        Notifier::Activate("open:c2");
        // The queued clicks must be delivered while the channel has no handler; otherwise they
        // would reach the one set further down and never become a launch conversation.
        QCoreApplication::sendPostedEvents(running.window.GetHandle(), kActivationsEvent);
        QCOMPARE(await(Background::takeLaunchConversation()), std::optional<QString>("c2"));
        // Taking the id clears it, so a second request finds nothing.
        QCOMPARE(await(Background::takeLaunchConversation()), std::nullopt);
        QCOMPARE(seen, QStringList({"open group-1", "endCall"}));

        // An "open:" without an id opens nothing and leaves no launch conversation.
        Background::setHandlers({}, [&](const QString &id) { seen.append("open " + id); }, {});
        // The click without an id is followed by a good one, which marks the point where both have
        // been handled. The history then grows from two entries to three; had the empty one opened
        // something, it would have taken the third place.
        Notifier::Activate("open:");
        Notifier::Activate("open:c3");
        QTRY_COMPARE(seen.size(), 3);
        QCOMPARE(seen.last(), "open c3");
    }

    void sharedPathsReachTheAppAndWaitWhileItCannotTakeThem() {
        RunningHost &running = host();
        ShareReceiver *receiver = running.window.shareReceiver();
        QTemporaryDir files;
        const QString first = files.filePath("first.txt"), second = files.filePath("second.txt");
        for (const QString &path : {first, second}) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("x");
        }
        // One inner list for each call of the handler, so the checks can tell a single delivery of
        // two files from two deliveries.
        QList<QStringList> opened;
        ShareInbox::listen([&](std::shared_ptr<SharedPayload> payload) {
            QStringList paths;
            for (const SharedItem &item : payload->items)
                paths.append(item.path.value_or(QString()));
            opened.append(paths);
        });

        // Only the regular files reach the app; the call succeeds either way.
        PendingSharedPaths() = {first, files.path(), files.filePath("missing"), second};
        receiver->DeliverShared();
        // Delivery is asynchronous: the receiver stays in flight until the app has answered, and
        // only then are the paths and the failure count settled.
        QVERIFY(receiver->inFlight());
        QTRY_VERIFY(!receiver->inFlight());
        QCOMPARE(opened, QList<QStringList>({{first, second}}));
        QVERIFY(PendingSharedPaths().isEmpty());
        QCOMPARE(receiver->failures(), 0);

        // Nothing usable: answered null all the same, nothing opened, nothing kept.
        PendingSharedPaths() = {files.path()};
        receiver->DeliverShared();
        QTRY_VERIFY(!receiver->inFlight());
        // Still the one delivery from before: a folder alone leaves nothing to open, so the app's
        // handler is not called.
        QCOMPARE(opened.size(), 1);
        QVERIFY(PendingSharedPaths().isEmpty());

        // While the app does not listen the paths go back in front of later ones, and the
        // host tries again until the app takes them.
        MethodChannel(ShareInbox::kChannel, running.appEnd()).setMethodCallHandler({});
        PendingSharedPaths() = {first};
        receiver->DeliverShared();
        QTRY_COMPARE(receiver->failures(), 1);
        QCOMPARE(PendingSharedPaths(), QStringList{first});
        // Added between two attempts, as a second start would add it. The next attempt carries
        // both, and when it fails they go back in their order.
        PendingSharedPaths().append(second);
        // The receiver retries by itself, so the count may already have passed 2 when the poll
        // looks at it.
        QTRY_VERIFY(receiver->failures() >= 2);
        QCOMPARE(PendingSharedPaths(), QStringList({first, second}));
        ShareInbox::listen([&](std::shared_ptr<SharedPayload> payload) {
            QStringList paths;
            for (const SharedItem &item : payload->items)
                paths.append(item.path.value_or(QString()));
            opened.append(paths);
        });
        // No DeliverShared() here: the receiver's own next attempt has to find the new handler.
        QTRY_COMPARE(opened.size(), 2);
        QCOMPARE(opened.last(), QStringList({first, second}));
        QVERIFY(PendingSharedPaths().isEmpty());
        // A successful delivery sets the count back to 0, so it tells of failures in a row and not
        // of a total.
        QCOMPARE(receiver->failures(), 0);
    }

    void appAnswersSharedAsTheContractSays_data() {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QVariant>("argument");
        QTest::addColumn<QString>("answer");

        // The path is a folder, which is filtered out. The call still answers null, and the
        // handler is not called.
        QTest::newRow("paths") << "shared" << QVariant(QVariantMap{{"paths", QStringList{"/"}}})
                               << "null";
        QTest::newRow("no paths") << "shared" << QVariant(QVariantMap{}) << "null";
        QTest::newRow("not a map") << "shared" << QVariant(QStringLiteral("/tmp")) << "null";
        // A text where the list belongs makes the app throw an error whose code is "error", which
        // describe() writes as "error error".
        QTest::newRow("paths that are not a list")
            << "shared" << QVariant(QVariantMap{{"paths", "/tmp/a"}}) << "error error";
        // The app's end answers null to a method it does not know, unlike the host's end of the
        // same channel, which reports it as not implemented.
        QTest::newRow("another method") << "copy" << QVariant() << "null";
    }

    void appAnswersSharedAsTheContractSays() {
        QFETCH(QString, method);
        QFETCH(QVariant, argument);
        QFETCH(QString, answer);
        RunningHost &running = host();
        int opened = 0;
        ShareInbox::listen([&](std::shared_ptr<SharedPayload>) { ++opened; });
        // Uses the host's end of the messenger, so the call travels to the app just as one from
        // the share receiver does.
        const MethodChannel share(ShareInbox::kChannel,
                                  running.window.viewController()->engine()->messenger());
        QCOMPARE(describe([&] { return share.invokeMethod(method, argument); }), answer);
        // No row offers a usable file, so the handler must stay silent whatever the answer was.
        QCOMPARE(opened, 0);
    }

    void secondStartHandsItsPathsOver() {
        QTemporaryDir runtime;
        QFile::setPermissions(runtime.path(),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const QString socket = runtime.filePath("app.tolvia.Tolvia.Corvane");
        Program running(runtime.path());
        // The option makes the test's app logic turn down the first two deliveries, which forces
        // the running program to hold on to the path and try again.
        running.start({"--folder=" + newDeviceFolder(), "--refuse-shared=2"});
        // The socket file appears once the program listens. A second start before that moment
        // would have nothing to connect to.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socket), 30000);
        // Only the owner may reach the running instance.
        QCOMPARE(QFileInfo(socket).permissions() &
                     (QFile::ReadOther | QFile::WriteOther | QFile::ReadGroup | QFile::WriteGroup),
                 QFile::Permissions());

        // The second start has no app logic at all: it must not need any.
        Program second(runtime.path(), false);
        // The file is never created: a hand-over passes on names and does not look at the files.
        // The name is relative to the second program's folder, which means nothing to the running
        // one, so the sender has to make it absolute.
        second.start({"a.txt", ""});
        QCOMPARE(second.finish(), 0);
        QVERIFY2(!second.output.contains("Failed to create view controller."),
                 qPrintable(second.output));
        // The temporary folder may be reached through a symbolic link, so the expectation uses the
        // resolved path.
        const QString path = QFileInfo(second.folder.path()).canonicalFilePath() + "/a.txt";
        // The empty path is dropped on the way; the app refuses twice, then takes the list.
        QTRY_COMPARE_WITH_TIMEOUT(running.sharedLines().size(), 3, 30000);
        QCOMPARE(running.sharedLines(),
                 QStringList({"shared: " + path + " refused", "shared: " + path + " refused",
                              "shared: " + path + " taken"}));

        // A crash leaves the socket and the lock behind; the next start takes over.
        running.process.kill();
        // A killed process gets no chance to clean up, and waiting for its end makes sure that the
        // lock it leaves belongs to a process that no longer exists.
        running.process.waitForFinished();
        QVERIFY(QFile::exists(socket));
        Program next(runtime.path());
        next.start({"--folder=" + newDeviceFolder(), "--refuse-shared=0", "b.txt"});
        // Adds up both programs: three lines kept from the killed one and one from its successor.
        // No line may appear in the wrong place.
        QTRY_COMPARE_WITH_TIMEOUT(running.sharedLines().size() + next.sharedLines().size(), 4,
                                  30000);
        // The path comes from the program's own command line and was not forwarded, so it appears
        // as typed and not as an absolute path.
        QCOMPARE(next.sharedLines(), QStringList{"shared: b.txt taken"});
        // And it is the one that later starts reach: without paths, only its window comes up.
        Program empty(runtime.path(), false);
        empty.start({});
        QCOMPARE(empty.finish(), 0);
        // A hand-over without paths must not reach the app as an empty share, so the count stays
        // at 1.
        QCOMPARE(next.sharedLines().size(), 1);
        QCOMPARE(next.process.state(), QProcess::Running);
    }

    void secondStartWithManyFilesHandsThemAllOver() {
        // 20,000 long paths: far more than one message holds, and more than the command line
        // takes at the usual stack limit, which the second start inherits from here.
        QStringList paths;
        // Counts the payload as it will be sent: the characters of each path, all plain ASCII and
        // so one byte each, plus the NUL that ends it.
        qsizetype bytes = 0;
        for (int i = 0; i < 20000; ++i) {
            paths.append(QStringLiteral("/srv/shared with tolvia/a folder whose name is rather "
                                        "long, as folder names are/holidays by the sea/%1/"
                                        "photo number %2.jpg")
                             .arg(i / 100, 3, 10, QLatin1Char('0'))
                             .arg(i));
            bytes += paths.last().size() + 1;
        }
        // Guards the point of the test. More than twice the limit needs at least three messages,
        // so a larger limit in future fails here and does not quietly turn this into a
        // single-message case.
        QVERIFY(bytes > 2 * kMaxForwardedBytes);
        rlimit stack{};
        // Linux sizes the room for a command line by the soft stack limit, and a child inherits
        // that limit. It is raised for the second start and the old value kept in saved to be put
        // back.
        QVERIFY(getrlimit(RLIMIT_STACK, &stack) == 0);
        const rlimit saved = stack;
        const rlim_t wanted = rlim_t(64) << 20;
        // Only the soft limit is raised, and never past the hard one, which an ordinary process
        // may not exceed. Where the hard limit is below 64 MiB the test is skipped, as the start
        // itself would be refused.
        if (stack.rlim_cur != RLIM_INFINITY && stack.rlim_cur < wanted) {
            if (stack.rlim_max != RLIM_INFINITY && stack.rlim_max < wanted)
                QSKIP("the stack limit leaves no room for a command line this long");
            stack.rlim_cur = wanted;
            QVERIFY(setrlimit(RLIMIT_STACK, &stack) == 0);
        }

        QTemporaryDir runtime;
        QFile::setPermissions(runtime.path(),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        Program running(runtime.path());
        running.start({"--folder=" + newDeviceFolder(), "--refuse-shared=0"});
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(runtime.filePath("app.tolvia.Tolvia.Corvane")),
                                 30000);
        // No app logic: as a second instance it could only fail.
        Program second(runtime.path(), false);
        second.start(paths);
        const int exitCode = second.finish();
        // Put back before the exit code is checked, so a failing hand-over does not leave the
        // larger limit to the rest of the run.
        QVERIFY(setrlimit(RLIMIT_STACK, &saved) == 0);
        QVERIFY2(exitCode == 0, qPrintable(second.output));
        QVERIFY2(!second.output.contains("Failed to create view controller."),
                 qPrintable(second.output.left(2000)));

        // All of them, in order, in the calls that the app took.
        const auto received = [&] {
            QStringList all;
            // Takes the list out of each accepted line: 8 characters of "shared: " in front and 6
            // of " taken" behind. "shared: a|b taken" has 17 characters, so 3 remain, "a|b", which
            // split into two paths. None of the paths built above contains the separator.
            for (const QString &line : running.sharedLines())
                if (line.endsWith(" taken"))
                    all += line.mid(8, line.size() - 8 - 6).split('|');
            return all;
        };
        QTRY_COMPARE_WITH_TIMEOUT(received().size(), paths.size(), 30000);
        QVERIFY(received() == paths);
        QCOMPARE(running.process.state(), QProcess::Running);
    }

    void aStartThatTheRunningInstanceDoesNotAnswerEnds_data() {
        QTest::addColumn<QByteArray>("answer");
        // An empty answer means that the listener closes the connection without a word.
        QTest::newRow("hangs up") << QByteArray();
        // A zero byte is not the acceptance: the running instance confirms a hand-over with a byte
        // of value 1.
        QTest::newRow("answers otherwise") << QByteArray(1, '\0');
    }

    void aStartThatTheRunningInstanceDoesNotAnswerEnds() {
        QFETCH(QByteArray, answer);
        QTemporaryDir runtime;
        QFile::setPermissions(runtime.path(),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // The lock is held (by this process) and something listens that does not take paths.
        QLockFile lock(runtime.filePath("app.tolvia.Tolvia.Corvane.lock"));
        // Holding the lock makes the new program believe that an instance is running, so it tries
        // to hand over instead of starting up.
        QVERIFY(lock.tryLock(0));
        QLocalServer listener;
        QVERIFY(listener.listen(runtime.filePath("app.tolvia.Tolvia.Corvane")));
        int connections = 0;
        connect(&listener, &QLocalServer::newConnection, this, [&] {
            while (QLocalSocket *socket = listener.nextPendingConnection()) {
                ++connections;
                // Each connection is dropped after its first data, with or without a reply.
                // disconnectFromServer() still sends what is waiting to be written, so the reply
                // is not lost.
                connect(socket, &QLocalSocket::readyRead, socket, [socket, answer] {
                    socket->readAll();
                    if (!answer.isEmpty())
                        socket->write(answer);
                    socket->flush();
                    socket->disconnectFromServer();
                });
            }
        });
        // With its app logic: a start that went on as an instance would keep running.
        Program second(runtime.path());
        second.start({"--folder=" + newDeviceFolder(), "a.txt"});
        // The listener lives in this process and needs its event loop, so the end of the program
        // is polled and not waited for with finish().
        QTRY_COMPARE_WITH_TIMEOUT(second.process.state(), QProcess::NotRunning, 30000);
        second.output += QString::fromUtf8(second.process.readAll());
        QCOMPARE(second.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.process.exitCode(), 1);
        // A single connection: the program gives up at the first refusal and does not try again.
        QCOMPARE(connections, 1);
        QVERIFY2(second.output.contains(
                     "Tolvia: Tolvia is running but did not take the files; none were shared\n"),
                 qPrintable(second.output));
    }

    void forwardedPathsAreReadAsTheyWereSent_data() {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QStringList>("paths");
        QTest::newRow("empty") << QByteArray() << QStringList();
        // The length is given because the text contains NULs, at which the constructor would
        // otherwise stop.
        QTest::newRow("two") << QByteArray("a\0b\0", 4) << QStringList({"a", "b"});
        // Two NULs in a row enclose an empty piece, which is skipped. The last path counts even
        // without a NUL behind it.
        QTest::newRow("no final NUL, an empty piece")
            << QByteArray("a\0\0b", 4) << QStringList({"a", "b"});
        QTest::newRow("UTF-8") << QString("/tmp/Grüße.txt").toUtf8().append('\0')
                               << QStringList{"/tmp/Grüße.txt"};
    }

    void forwardedPathsAreReadAsTheyWereSent() {
        QFETCH(QByteArray, payload);
        QFETCH(QStringList, paths);
        PendingSharedPaths().clear();
        ParseForwardedPaths(payload);
        QCOMPARE(PendingSharedPaths(), paths);
        // Emptied in between, so the second comparison sees only what came back from the round
        // trip.
        PendingSharedPaths().clear();
        // What a start sends is read back as it was.
        ParseForwardedPaths(ForwardedPathsPayload(paths));
        QCOMPARE(PendingSharedPaths(), paths);
        PendingSharedPaths().clear();
    }

    void theRunningInstanceTakesOnlyWhatItUnderstands() {
        RunningHost &running = host();
        // This process is the running instance of its session.
        QCOMPARE(ForwardToRunningInstance({}), StartRole::Running);
        QList<QStringList> opened;
        ShareInbox::listen([&](std::shared_ptr<SharedPayload> payload) {
            QStringList paths;
            for (const SharedItem &item : payload->items)
                paths.append(item.path.value_or(QString()));
            opened.append(paths);
        });
        QTemporaryDir files;
        // The files have to exist as regular files, even if empty, because anything else is
        // filtered out before the app's handler is called.
        const QString file = files.filePath("x.txt"), other = files.filePath("y.txt");
        QFile(file).open(QIODevice::WriteOnly);
        QFile(other).open(QIODevice::WriteOnly);
        const QByteArray good = ForwardedPathsPayload({file});

        // A bare client of the socket. It returns "not connected", "closed" when the other side
        // hung up without a byte, or the first byte as a number, so that "1" is an accepted
        // hand-over.
        const auto send = [](const QByteArray &message) {
            QLocalSocket socket;
            socket.connectToServer(InstanceSocketPath());
            if (!socket.waitForConnected(5000))
                return QStringLiteral("not connected");
            socket.write(message);
            socket.flush();
            QByteArray answer;
            (void)QTest::qWaitFor(
                [&] {
                    // Server and client share this process, so the wait has to run the event loop
                    // for the server to see the message at all. It ends with the first byte or
                    // with the connection.
                    answer += socket.readAll();
                    return !answer.isEmpty() || socket.state() != QLocalSocket::ConnectedState;
                },
                10000);
            // The last bytes can arrive together with the disconnection, so they are collected
            // once more before the answer is judged.
            answer += socket.readAll();
            return answer.isEmpty() ? QStringLiteral("closed") : QString::number(answer.at(0));
        };
        const QByteArray piece = forwardedMessage(kForwardedPieceTag, good.size(), good);
        QCOMPARE(send(forwardedMessage(0x12345678, good.size(), good)), "closed");
        // The length alone is enough for a refusal: the payload is far shorter than announced, and
        // the server hangs up without waiting for the rest.
        QCOMPARE(send(forwardedMessage(kForwardedPathsTag, kMaxForwardedBytes + 1, good)),
                 "closed");
        QCOMPARE(send(forwardedMessage(kForwardedPieceTag, kMaxForwardedBytes + 1, good)),
                 "closed");
        // A piece and then something else: nothing of it is taken.
        QCOMPARE(send(piece + forwardedMessage(0x12345678, good.size(), good)), "closed");
        // Pieces beyond what one hand-over may hold.
        const QByteArray full(kMaxForwardedBytes, 'p');
        // The loop adds a piece whenever the sum so far is still within the limit, so it stops
        // only after passing it. With a limit of four full pieces it would build five. Each piece
        // is within its own limit, so only the total can be the reason for the refusal.
        QByteArray tooMuch;
        for (qsizetype sent = 0; sent <= kMaxHandOverBytes; sent += full.size())
            tooMuch += forwardedMessage(kForwardedPieceTag, full.size(), full);
        QCOMPARE(send(tooMuch + forwardedMessage(kForwardedPathsTag, good.size(), good)), "closed");
        // A delivery to the app would be queued, so the loop runs once before the list is expected
        // to be empty.
        QCoreApplication::processEvents();
        QVERIFY(opened.isEmpty());

        QCOMPARE(send(forwardedMessage(kForwardedPathsTag, good.size(), good)), "1");
        QTRY_COMPARE(opened, QList<QStringList>{{file}});
        // In pieces, with a path cut between two of them: taken together once the last is in.
        const QByteArray two = ForwardedPathsPayload({file, other});
        // The payload holds both paths, each ended by a NUL. For a plain ASCII path the cut lies
        // after the first path, its NUL and two characters of the second, so neither part can be
        // read properly on its own.
        const qsizetype cut = file.size() + 3;
        // An empty piece in the middle is allowed and changes nothing. The closing tag on the last
        // message is what makes the server put the pieces together and answer.
        QCOMPARE(send(forwardedMessage(kForwardedPieceTag, cut, two.left(cut)) +
                      forwardedMessage(kForwardedPieceTag, 0, {}) +
                      forwardedMessage(kForwardedPathsTag, two.size() - cut, two.mid(cut))),
                 "1");
        QTRY_COMPARE(opened.size(), 2);
        QCOMPARE(opened.last(), QStringList({file, other}));
        // What a start sends for a payload is taken as that payload.
        QCOMPARE(send(ForwardedPathsMessages(two)), "1");
        QTRY_COMPARE(opened.size(), 3);
        QCOMPARE(opened.last(), QStringList({file, other}));
        QVERIFY(running.window.GetHandle());
    }

    void startsSendTheirPathsInPiecesOfAtMostOneMessage_data() {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("messages");
        // Even without any data one message goes out, because the closing tag tells the receiver
        // that the hand-over is complete.
        QTest::newRow("empty") << 0 << 1;
        QTest::newRow("small") << 10 << 1;
        QTest::newRow("exactly one message") << kMaxForwardedBytes << 1;
        QTest::newRow("one byte more") << kMaxForwardedBytes + 1 << 2;
        // Three full messages and one with the remaining 5 bytes.
        QTest::newRow("several") << 3 * kMaxForwardedBytes + 5 << 4;
    }

    void startsSendTheirPathsInPiecesOfAtMostOneMessage() {
        QFETCH(int, size);
        QFETCH(int, messages);
        QByteArray payload(size, 'a');
        // Every seventh byte gets a value that depends on its position, so pieces that are
        // swapped, repeated or lost show up in the comparison, which a run of equal letters would
        // hide.
        for (int i = 0; i < size; i += 7)
            payload[i] = char(i % 251);
        const QByteArray sent = ForwardedPathsMessages(payload);
        QByteArray joined;
        QList<quint32> tags;
        // Walks the messages by their own headers: 8 bytes, then as many as the length says. A
        // wrong length either breaks the next header or leaves the joined payload different from
        // the original.
        for (qsizetype at = 0; at < sent.size();) {
            QVERIFY(sent.size() - at >= 8);
            const auto *header = reinterpret_cast<const uchar *>(sent.constData() + at);
            tags.append(qFromBigEndian<quint32>(header));
            const quint32 length = qFromBigEndian<quint32>(header + 4);
            QVERIFY(length <= quint32(kMaxForwardedBytes));
            joined += sent.mid(at + 8, length);
            at += 8 + length;
        }
        QCOMPARE(joined, payload);
        QCOMPARE(tags.size(), messages);
        // Only the last message carries the closing tag and all before it the piece tag. A closing
        // tag any earlier would end the hand-over before its data is complete.
        QCOMPARE(tags.last(), kForwardedPathsTag);
        QCOMPARE(tags.count(kForwardedPieceTag), messages - 1);
    }

    // "Open with" Tolvia, or a second start with files, while Tolvia runs: the running app's
    // root opens the share-target screen with them.
    void aSecondStartOpensTheShareScreenWithItsFiles() {
        RunningHost &running = host();
        QQuickWindow *root = running.window.viewController()->view()->content();
        QVERIFY(root);
        auto *controller = root->property("controller").value<AppController *>();
        QVERIFY(controller);
        // The shared host keeps its state between tests, so the onboarding is done only if no
        // earlier run of it took place on this device.
        if (!controller->onboarded)
            await(controller->completeOnboarding(false, QStringLiteral("Ada"), true));
        // Earlier tests put handlers of their own on the share channel; the root takes it back.
        auto *state = root->property("hostState").value<QObject *>();
        QVERIFY(state);
        QVERIFY(QMetaObject::invokeMethod(state, "listenForShares"));
        // Confirms that this process holds the instance role of its session. Otherwise the program
        // started below would find nobody to hand over to, and without app logic it could only
        // fail.
        QCOMPARE(ForwardToRunningInstance({}), StartRole::Running);

        QTemporaryDir files;
        const QString photo = files.filePath("Corvane photo.jpg");
        // A real picture, not just a file with that ending, as the item is expected to come up as
        // an image that is ready to send.
        QImage picture(64, 48, QImage::Format_RGB32);
        picture.fill(Qt::darkCyan);
        QVERIFY(picture.save(photo, "JPG"));
        // The same runtime folder that initTestCase() gave this process, which is how the second
        // program finds it.
        Program second(_session.filePath("runtime"), false);
        second.start({photo});
        // This process is the one it hands over to: its loop must run meanwhile.
        QTRY_COMPARE_WITH_TIMEOUT(second.process.state(), QProcess::NotRunning, 30000);
        second.output += QString::fromUtf8(second.process.readAll());
        QCOMPARE(second.process.exitStatus(), QProcess::NormalExit);
        QVERIFY2(second.process.exitCode() == 0, qPrintable(second.output));

        auto *navigator = root->property("navigator").value<QObject *>();
        QVERIFY(navigator);
        // Looks up the top of the navigator anew on each call and gives null while another page is
        // on top, so it can serve as the condition of the wait below.
        const auto screen = [&]() -> QObject * {
            auto *top = navigator->property("currentItem").value<QObject *>();
            return top && top->objectName() == QLatin1String("shareScreen") ? top : nullptr;
        };
        QTRY_VERIFY_WITH_TIMEOUT(screen(), 30000);
        auto *view = screen()->property("view").value<QObject *>();
        QVERIFY(view);
        QCOMPARE(view->property("title").toString(), QStringLiteral("Send Corvane photo.jpg"));
        const QVariantList items = view->property("items").toList();
        QCOMPARE(items.size(), 1);
        QCOMPARE(items.first().toMap().value("kind").toString(), QStringLiteral("image"));
        QCOMPARE(items.first().toMap().value("badge").toString(), QStringLiteral("ready"));
        // Closes the screen again and waits until only the bottom page is left, so the shared app
        // is not left showing it.
        QMetaObject::invokeMethod(screen(), "close");
        QTRY_COMPARE(navigator->property("depth").toInt(), 1);
    }

    // The host goes down here, while the application object and the session's folders still exist,
    // and not in the destructor of the test object.
    void cleanupTestCase() { _host.reset(); }
};

QTEST_MAIN(TestHost)
#include "test_host.moc"
