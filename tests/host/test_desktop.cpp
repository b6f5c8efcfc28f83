// The host's desktop on Linux against real components: notifications through a notification
// service of the test's own on a private session bus, the app logic in the host's window
// answering clicks, sounds through the host's GStreamer players into a null audio sink, and the
// desktop entry in a temporary data folder.

#include "app_controller.h"
#include "app_id.h"
#include "background.h"
#include "desktop_notifications.h"
#include "host_window.h"
#include "linux_desktop.h"
#include "notifier.h"
#include "ringer.h"
#include "shell_integration.h"
#include "test_env.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QMutex>
#include <QPixmap>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QThread>

#include <memory>
#include <unistd.h>

// A notification service that keeps a line for each call. It runs on a thread of its own, as a
// real service runs in a process of its own, so the host may wait for it.
class NotificationRecorder : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    // Returns a copy taken under the lock, so a test can walk through the lines while the
    // service's thread goes on appending.
    QStringList calls() {
        QMutexLocker lock(&_mutex);
        return _calls;
    }
    void clearCalls() {
        QMutexLocker lock(&_mutex);
        _calls.clear();
    }
    // While held, Notify is answered only by release().
    void hold(bool on) {
        QMutexLocker lock(&_mutex);
        // Decides only about calls still to come. Turning it off leaves the calls already in _held
        // waiting for release(), so the tests call both.
        _hold = on;
    }
    // How GetCapabilities is answered: at once, only by release(), or with an error; and
    // whether the answer offers body markup.
    enum Capabilities { Answer, Hold, Fail };
    // Both values change under one lock, so a call on the service's thread never sees the new
    // manner with the old markup. Leaving out the second argument turns markup back on. A held
    // answer is made up in release(), so it carries the markup set by then, not that of the moment
    // of asking.
    void capabilities(Capabilities how, bool markup = true) {
        QMutexLocker lock(&_mutex);
        _capabilities = how;
        _markup = markup;
    }
    void release() {
        // Queued to the service's thread, so release() comes back before any answer is sent and
        // tests have to wait for what follows from it.
        QMetaObject::invokeMethod(this, [this] {
            QMutexLocker lock(&_mutex);
            // Each caller gets the id that Notify already wrote in its line, so the ids a test
            // reads from calls() are the ones the host learns here.
            for (const auto &[message, id] : std::as_const(_held))
                QDBusConnection(_connection).send(message.createReply(id));
            _held.clear();
            for (const QDBusMessage &message : std::as_const(_heldCapabilities)) {
                // Written before the answer is sent: whatever the host does because of the answer
                // gets a later place in the list, and a test can compare the positions.
                _calls.append("capabilities answered");
                QDBusConnection(_connection).send(message.createReply(QVariant(capabilityList())));
            }
            _heldCapabilities.clear();
        });
    }
    // A line of the test's own among the service's, to tell what happened first.
    void mark(const QString &line) {
        QMutexLocker lock(&_mutex);
        _calls.append(line);
    }
    void refuse(bool on) {
        // A refused Notify returns before it takes an id or writes a line, so calls() shows
        // nothing of it.
        QMutexLocker lock(&_mutex);
        _refuse = on;
    }
    // What the service sends when the user clicks.
    void click(uint id, const QString &key) {
        // Emitted on the service's thread, one after the other in the order asked for. The id is
        // not looked up in _open, so a test can also click on a notification that is closed or
        // never existed.
        QMetaObject::invokeMethod(this, [this, id, key] { emit ActionInvoked(id, key); });
    }
    // Sets _connection without the lock, so it has to be called before the service's thread
    // starts, as initTestCase() does.
    void setConnection(const QString &name) { _connection = name; }
    int openCount() {
        QMutexLocker lock(&_mutex);
        return _open.size();
    }

public slots:
    QStringList GetCapabilities() {
        QMutexLocker lock(&_mutex);
        // The plain case leaves no line, so tests that count lines see only their notify and close
        // calls. The other two manners write "capabilities asked" first.
        if (_capabilities == Answer)
            return capabilityList();
        _calls.append("capabilities asked");
        if (_capabilities == Fail) {
            sendErrorReply(QDBusError::Failed, "not now");
        } else {
            setDelayedReply(true);
            // message() is valid only during the call; the copy is what release() needs to build
            // the reply later.
            _heldCapabilities.append(message());
        }
        // Ignored in both cases: an error has already been sent, or the reply is marked as
        // delayed.
        return {};
    }

    uint Notify(const QString &app, uint replaces, const QString &icon, const QString &summary,
                const QString &body, const QStringList &actions, const QVariantMap &hints,
                int timeout) {
        QMutexLocker lock(&_mutex);
        if (_refuse) {
            sendErrorReply(QDBusError::Failed, "refused");
            return 0;
        }
        // A replacement keeps its id only while the old notification is up. With 1 open, replaces
        // 1 gives 1 again; after "close 1" the same request gets the next new id. Replaces 0 is a
        // new notification, and ids start at 1, so 0 is free to mean none.
        const uint id = replaces && _open.contains(replaces) ? replaces : _next++;
        _open.insert(id);
        QStringList shownHints;
        // A fixed list of keys gives the line a fixed order and leaves out hints the tests do not
        // look at. The type is written for bytes, because the specification wants urgency as a
        // byte: a 2 sent as an int would show as "urgency=2" and not match "urgency=byte 2".
        for (const char *key : {"urgency", "suppress-sound", "category", "desktop-entry"})
            if (hints.contains(key))
                shownHints.append(QString(key) + "=" +
                                  (hints.value(key).typeId() == QMetaType::UChar
                                       ? "byte " + QString::number(hints.value(key).toInt())
                                       : hints.value(key).toString()));
        // Written before the reply is held back, so a test can read the id with idOf() while the
        // host is still waiting for it.
        _calls.append(QStringList{"notify " + QString::number(id), app,
                                  "replaces " + QString::number(replaces), icon, summary, body,
                                  actions.join(','), shownHints.join(','), QString::number(timeout)}
                          .join(" | "));
        if (_hold) {
            setDelayedReply(true);
            _held.append({message(), id});
        }
        return id;
    }

    void CloseNotification(uint id) {
        QMutexLocker lock(&_mutex);
        _calls.append("close " + QString::number(id));
        // Every call leaves a line, but only a notification that was up gives the signal. It is
        // queued so that it goes out after this call has returned and the lock is free.
        if (_open.remove(id))
            QMetaObject::invokeMethod(
                this, [this, id] { emit NotificationClosed(id, 3); }, Qt::QueuedConnection);
    }

signals:
    void ActionInvoked(uint id, const QString &key);
    void NotificationClosed(uint id, uint reason);

private:
    // Called with _mutex already held. Locking here as well would deadlock, since QMutex is not
    // recursive.
    QStringList capabilityList() const {
        return _markup ? QStringList{"body", "body-markup", "actions"}
                       : QStringList{"body", "actions"};
    }

    // Guards the fields below, which the test's thread sets and reads while the service's thread
    // answers calls. Only _connection is set without it, before that thread runs.
    QMutex _mutex;
    Capabilities _capabilities = Answer;
    bool _markup = true;
    QList<QDBusMessage> _heldCapabilities;
    QStringList _calls;
    // Ids now on show: Notify adds them, also when its answer is held, and CloseNotification takes
    // them out.
    QSet<uint> _open;
    // Never set back between tests. notificationsAreShownReplacedAndRemoved() expects the ids 1, 2
    // and 3 literally, so no test that shows a notification may run before it; the later ones read
    // their ids from the lines.
    uint _next = 1;
    bool _hold = false;
    bool _refuse = false;
    QList<QPair<QDBusMessage, uint>> _held;
    QString _connection;
};

namespace {
QString newDeviceFolder() {
    static QTemporaryDir devices;
    static int count = 0;
    const QString folder = devices.filePath(QString::number(++count));
    QDir().mkpath(folder);
    return folder;
}

// Standard error of this process into a file while it lives.
class StderrCapture {
public:
    StderrCapture() {
        _file.open();
        // Flushed before descriptor 2 is exchanged, or text still in the buffer from before would
        // end up in the capture.
        std::fflush(stderr);
        _saved = dup(2);
        // Done on the descriptor and not on the stream, so it catches whatever any library in this
        // process writes to standard error, the app logic included.
        dup2(_file.handle(), 2);
    }
    ~StderrCapture() { restore(); }
    void restore() {
        // A _saved of -1 means already restored, which lets the destructor run after an explicit
        // restore() without closing the descriptor twice.
        if (_saved < 0)
            return;
        std::fflush(stderr);
        dup2(_saved, 2);
        close(_saved);
        _saved = -1;
    }
    QString text() {
        std::fflush(stderr);
        // Read through a second QFile opened by name. Descriptor 2 shares its file position with
        // _file, so reading through _file would move the place where the next message is written.
        QFile read(_file.fileName());
        read.open(QIODevice::ReadOnly);
        return QString::fromUtf8(read.readAll());
    }

private:
    QTemporaryFile _file;
    int _saved = -1;
};

// The id the recorder gave in a "notify <id> | ..." line.
uint idOf(const QString &line) {
    // In "notify 3 | Tolvia | ..." the second word is "3", giving 3. A line with no number there
    // gives 0, which the recorder does not hand out.
    return line.section(' ', 1, 1).toUInt();
}
} // namespace

// One host window, one app logic and one recorder serve the whole suite. Qt Test runs the private
// slots in the order they are declared, and ids, open notifications and handlers carry over from
// one to the next, so the order matters: the test with fixed ids comes before the others that
// notify, and the one that destroys the window comes last.
class TestDesktop : public QObject {
    Q_OBJECT

    QTemporaryDir _home;
    QThread _serviceThread;
    // Lives on _serviceThread once moved there, so cleanupTestCase() has it deleted through
    // deleteLater() and not directly.
    NotificationRecorder *_recorder = nullptr;
    // Declared before _window, which is built on it, so it is destroyed after it.
    // cleanupTestCase() keeps the same order.
    std::unique_ptr<LinuxDesktop> _desktop;
    std::unique_ptr<HostWindow> _window;

    BinaryMessenger *appEnd() const { return _window->viewController()->engine()->appMessenger(); }

    // Null while the view has no content, or when the content has no such property, so startHost()
    // can ask again and again while the app is loading.
    AppController *controller() const {
        QQuickWindow *root = _window->viewController()->view()->content();
        return root ? root->property("controller").value<AppController *>() : nullptr;
    }

    void startHost() {
        _desktop = std::make_unique<LinuxDesktop>(SOUNDS_FOLDER);
        // The real app logic library is loaded with a new device folder, so nothing kept by an
        // earlier run or by the user plays a part.
        _window = std::make_unique<HostWindow>(
            EngineProject{TEST_APP_LIBRARY, {"--folder=" + newDeviceFolder()}}, *_desktop);
        QVERIFY(_window->Create(QStringLiteral("Tolvia"), QPoint(10, 10), QSize(800, 600)));
        QVERIFY(QTest::qWaitFor(
            [&] {
                AppController *app = controller();
                return app && app->ready;
            },
            20000));
        QVERIFY(controller());
    }

    void wait(QCoro::Task<> task) { ::await(std::move(task)); }

    int _clicksSeen = 0;

public slots:
    // These two are public slots because the bus connects them by name through SLOT(). As private
    // slots Qt Test would run them as tests.
    void clickSeen() { ++_clicksSeen; }
    void takeoverClickSeen() { ++_takeoverClicksSeen; }

private:
    int _takeoverClicksSeen = 0;

private slots:
    void initTestCase() {
        QVERIFY2(QDBusConnection::sessionBus().isConnected(),
                 "the suite runs on a session bus of its own (dbus-run-session)");
        // Set before the host starts, so that the desktop entry and the icons go below _home and
        // not into the user's own folders.
        qputenv("XDG_DATA_HOME", _home.filePath("data").toUtf8());
        qputenv("XDG_RUNTIME_DIR", _home.filePath("runtime").toUtf8());

        _recorder = new NotificationRecorder;
        // A connection apart from sessionBus(), which the host uses. The service so has a bus name
        // of its own, and its calls and signals really travel over the bus.
        QDBusConnection service =
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, "recorder");
        _recorder->setConnection("recorder");
        // Registered first: what the bus attaches to the object moves to its thread with it.
        QVERIFY(service.registerObject("/org/freedesktop/Notifications", _recorder,
                                       QDBusConnection::ExportAllSlots |
                                           QDBusConnection::ExportAllSignals));
        _recorder->moveToThread(&_serviceThread);
        _serviceThread.start();
        // The name is taken only when the object is in place and its thread is running, and before
        // the host starts, so whoever finds the service by name also gets an answer.
        QVERIFY(service.registerService(DesktopNotifications::kService));
        startHost();
    }

    void cleanupTestCase() {
        // The host goes first, while the service can still answer it. After the last test the
        // window is already gone and this does nothing. The recorder is marked for deletion before
        // the thread is told to quit, so that it is deleted over there.
        _window.reset();
        _desktop.reset();
        QDBusConnection::disconnectFromBus("recorder");
        _recorder->deleteLater();
        _serviceThread.quit();
        _serviceThread.wait();
    }

    void tagsAreTheHashOfTheConversation_data() {
        QTest::addColumn<QString>("conversation");
        QTest::addColumn<QString>("tag");
        QTest::newRow("empty") << ""
                               << "cbf29ce484222325";
        QTest::newRow("a") << "a"
                           << "af63dc4c8601ec8c";
        QTest::newRow("foobar") << "foobar"
                                << "85944171f73967e8";
        QTest::newRow("not ASCII") << "Grüße" << ToastTagFor("Grüße");
    }

    void tagsAreTheHashOfTheConversation() {
        QFETCH(QString, conversation);
        QFETCH(QString, tag);
        QCOMPARE(ToastTagFor(conversation), tag);
        // Sixteen hex digits for 64 bits: a hash that begins with zeros has to keep them.
        QCOMPARE(ToastTagFor(conversation).size(), 16);
    }

    void notificationsAreShownReplacedAndRemoved() {
        _recorder->clearCalls();
        // One step at a time, each once the service has seen the one before.
        int steps = 0;
        // Counts on each step adding exactly one line. A call that adds none would let this wait
        // run out, so such a call goes through wait() alone.
        const auto step = [&](QCoro::Task<> task) {
            wait(std::move(task));
            ++steps;
            QTRY_COMPARE(_recorder->calls().size(), steps);
        };
        step(Background::notify("c1", "Ada <3 & \"Bo\"", "see <b>this</b> & 'that'"));
        step(Background::notify("c1", "Ada", "second"));
        step(Background::notify("c2", "Bo", ""));
        step(Background::cancel("c1"));
        // Nothing is up for this conversation, so no line may come of it; a stray "close" would
        // show in the comparison at the end.
        wait(Background::cancel("nobody"));
        // The call and the drop-in share one notification: the drop-in replaces id 3 and
        // cancelCall() closes it, while the chats keep ids of their own.
        step(Background::notifyCall("Ada", true));
        step(Background::notifyDropIn("Bo"));
        step(Background::cancelCall());
        step(Background::cancel("c2"));
        const QString chat = "default,Open | category=im.received,desktop-entry=app.tolvia.Tolvia";
        // The body is escaped because this service offers body markup; the summary is plain text
        // in the specification and goes out as it is. A timeout of 0 keeps the ringing call up
        // until it is closed, and -1 leaves the time to the service.
        const QStringList expected{
            "notify 1 | Tolvia | replaces 0 | app.tolvia.Tolvia | Ada <3 & \"Bo\" | "
            "see &lt;b&gt;this&lt;/b&gt; &amp; 'that' | " +
                chat + " | -1",
            "notify 1 | Tolvia | replaces 1 | app.tolvia.Tolvia | Ada | second | " + chat + " | -1",
            "notify 2 | Tolvia | replaces 0 | app.tolvia.Tolvia | Bo |  | " + chat + " | -1",
            "close 1",
            "notify 3 | Tolvia | replaces 0 | app.tolvia.Tolvia | Ada | Incoming video call | "
            "default,Open,call,Open Tolvia | "
            "urgency=byte 2,suppress-sound=true,desktop-entry=app.tolvia.Tolvia | 0",
            "notify 3 | Tolvia | replaces 3 | app.tolvia.Tolvia | Bo dropped in | "
            "They can hear you and you can hear them. | default,Open,endCall,End | "
            "suppress-sound=true,desktop-entry=app.tolvia.Tolvia | -1",
            "close 3",
            "close 2"};
        QVERIFY2(_recorder->calls() == expected, qPrintable(_recorder->calls().join('\n')));
    }

    void aRemovalWhileTheServiceHasNotAnsweredStillRemoves() {
        _recorder->clearCalls();
        _recorder->hold(true);
        wait(Background::notify("c5", "Ada", "one"));
        wait(Background::cancel("c5"));
        wait(Background::notify("c6", "Bo", "one"));
        wait(Background::notify("c6", "Bo", "two"));
        wait(Background::notify("c6", "Bo", "three"));
        // Only the first text of each conversation has gone out. Without an id the host can
        // neither close c5 nor name the notification that "two" and "three" should replace, so
        // these have to wait inside it.
        QTRY_COMPARE(_recorder->calls().size(), 2);
        // Turned off before the release, so that the Notify for "three", which the release sets
        // off, is answered at once and not held in its turn.
        _recorder->hold(false);
        _recorder->release();
        // c5 goes once its id is known; c6 shows its newest text in place of the first.
        QTRY_COMPARE(_recorder->calls().size(), 4);
        const QStringList calls = _recorder->calls();
        const uint c5 = idOf(calls.at(0)), c6 = idOf(calls.at(1));
        // Looked up anywhere in the list, since the close of c5 and the replacement of c6 may
        // arrive in either order.
        QVERIFY(calls.contains("close " + QString::number(c5)));
        const QString replaced = calls.filter("three").value(0);
        QVERIFY2(replaced.startsWith(QString("notify %1 | Tolvia | replaces %1 ").arg(c6)),
                 qPrintable(calls.join('\n')));
        // "two" was overtaken by "three" while waiting and must never reach the service.
        QVERIFY(calls.filter("two").isEmpty());
        wait(Background::cancel("c6"));
        QTRY_VERIFY(_recorder->calls().contains("close " + QString::number(c6)));
    }

    void notificationsNeverWaitForTheService() {
        _recorder->clearCalls();
        // A service that takes its time to tell what it can do, and reads no markup.
        _recorder->capabilities(NotificationRecorder::Hold, false);
        // An object of its own, because the host's has dealt with this service before and the test
        // needs one that still has to ask what the service can do.
        DesktopNotifications notifications(QDBusConnection::sessionBus(), "Tolvia", AppId(),
                                           AppId(), {});
        const auto content = [](const QString &summary, const QString &body) {
            DesktopNotifications::Content c;
            c.summary = summary;
            c.body = body;
            return c;
        };
        // Five calls before any answer: t1 is shown twice and keeps its second text, t2 is shown
        // and removed again, t3 is shown once. That leaves two notifications to send.
        notifications.Show("t1", content("Ada", "one"));
        notifications.Show("t2", content("Bo", "gone"));
        notifications.Show("t1", content("Ada", "<two> & more"));
        notifications.Remove("t2");
        notifications.Show("t3", content("Cy", "three"));
        // Back before the service has answered anything.
        _recorder->mark("shown");
        QTRY_VERIFY(_recorder->calls().contains("capabilities asked"));
        _recorder->release();
        QTRY_COMPARE(_recorder->calls().filter("notify ").size(), 2);
        QStringList calls = _recorder->calls();
        // One question served all the notifications that were waiting.
        QCOMPARE(calls.filter("capabilities asked").size(), 1);
        QVERIFY2(calls.indexOf("shown") < calls.indexOf("capabilities answered"),
                 qPrintable(calls.join('\n')));
        // Then only the newest of each tag that is still wanted, as the service reads it.
        const QStringList shown = calls.mid(calls.indexOf("capabilities answered") + 1);
        QCOMPARE(shown.size(), 2);
        // "<two> & more" arrives unescaped, because the answer did not offer body markup and such
        // a service would show the entities literally.
        QVERIFY2(shown.at(0).contains("| replaces 0 | app.tolvia.Tolvia | Ada | <two> & more |"),
                 qPrintable(shown.join('\n')));
        QVERIFY2(shown.at(1).contains("| replaces 0 | app.tolvia.Tolvia | Cy | three |"),
                 qPrintable(shown.join('\n')));
        // The last test expects openCount() to be 0 once the host is gone, and these notifications
        // are not the host's, so they have to be taken down here.
        notifications.Clear();

        // A service that cannot tell: what waited goes out escaped, and later ones go at once
        // while it is asked again.
        _recorder->clearCalls();
        _recorder->capabilities(NotificationRecorder::Fail);
        DesktopNotifications unsure(QDBusConnection::sessionBus(), "Tolvia", AppId(), AppId(), {});
        unsure.Show("t4", content("Di", "x & y"));
        QTRY_COMPARE(_recorder->calls().filter("notify ").size(), 1);
        QVERIFY(_recorder->calls().filter("notify ").at(0).contains("| Di | x &amp; y |"));
        // The second question now stays open, so t5 can only arrive if it is sent without waiting
        // for the answer.
        _recorder->capabilities(NotificationRecorder::Hold, false);
        unsure.Show("t5", content("Ed", "later"));
        QTRY_COMPARE(_recorder->calls().filter("notify ").size(), 2);
        calls = _recorder->calls();
        QCOMPARE(calls.filter("capabilities asked").size(), 2);
        QVERIFY(!calls.contains("capabilities answered"));
        _recorder->capabilities(NotificationRecorder::Answer);
        // Answers the question still held, and the next line waits for it, so the following test
        // finds the service answering normally with nothing left over.
        _recorder->release();
        QTRY_VERIFY(_recorder->calls().contains("capabilities answered"));
        unsure.Clear();
    }

    void aNotificationThatCannotBeShownIsOnlyReported() {
        StderrCapture capture;
        _recorder->refuse(true);
        _recorder->clearCalls();
        wait(Background::notify("c7", "Ada", "hi"));
        QTRY_VERIFY(capture.text().contains("Tolvia: could not show a notification\n"));
        _recorder->refuse(false);
        // Without any bus at all, the same.
        LinuxDesktop offline(SOUNDS_FOLDER, QDBusConnection(QStringLiteral("no such bus")));
        // The capture already holds the first report, so the new one is counted on top of it.
        // There is no waiting here: without a bus the failure is known before the call returns.
        const QString before = capture.text();
        offline.ShowChatNotification("c1", "Ada", "hi");
        QCOMPARE(capture.text().count("Tolvia: could not show a notification\n"),
                 before.count("Tolvia: could not show a notification\n") + 1);
    }

    void clicksOpenTheChatOrEndTheCall() {
        QStringList seen;
        controller()->openConversation = [&](const QString &id) { seen.append("open " + id); };
        _recorder->clearCalls();
        wait(Background::notify("chat-1", "Ada", "hi"));
        wait(Background::notify("", "Nobody", "no conversation"));
        wait(Background::notifyDropIn("Bo"));
        QTRY_COMPARE(_recorder->calls().size(), 3);
        // Earlier tests have used up ids, so these are read from the lines and not assumed.
        const uint chat = idOf(_recorder->calls().at(0)), empty = idOf(_recorder->calls().at(1)),
                   dropIn = idOf(_recorder->calls().at(2));

        // A signal from anyone but the service, and keys that are not the notification's, are
        // not clicks.
        QDBusConnection spoofer =
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, "spoofer");
        QDBusMessage spoof = QDBusMessage::createSignal(
            "/org/freedesktop/Notifications", DesktopNotifications::kService, "ActionInvoked");
        spoof << chat << QString("default");
        QVERIFY(spoofer.send(spoof));
        // Asked for the round trip and not for the answer: the bus handles one connection's
        // messages in order, so the reply shows that the forged signal has gone through before the
        // connection is closed.
        QVERIFY(spoofer.interface()->isServiceRegistered(DesktopNotifications::kService));
        QDBusConnection::disconnectFromBus("spoofer");

        // Nor is one from a service that took the name over since: the notification is not its.
        {
            using Bus = QDBusConnectionInterface;
            QDBusConnection usurper =
                QDBusConnection::connectToBus(QDBusConnection::SessionBus, "usurper");
            const QString usurperName = usurper.baseService();
            // The recorder still owns the name, so this request is only queued, and the bus passes
            // the name on as soon as the recorder gives it up.
            QCOMPARE(usurper.interface()
                         ->registerService(DesktopNotifications::kService, Bus::QueueService,
                                           Bus::DontAllowReplacement)
                         .value(),
                     Bus::ServiceQueued);
            QVERIFY(QDBusConnection("recorder").unregisterService(DesktopNotifications::kService));
            QTRY_COMPARE(usurper.interface()->serviceOwner(DesktopNotifications::kService).value(),
                         usurper.baseService());
            // Listens to the second service by its unique name, on the very connection the host
            // uses, to learn when its click has arrived in this process.
            QVERIFY(QDBusConnection::sessionBus().connect(
                usurper.baseService(), "/org/freedesktop/Notifications",
                DesktopNotifications::kService, "ActionInvoked", this, SLOT(takeoverClickSeen())));
            QDBusMessage click = QDBusMessage::createSignal(
                "/org/freedesktop/Notifications", DesktopNotifications::kService, "ActionInvoked");
            click << chat << QString("default");
            QVERIFY(usurper.send(click));
            // This process has it, as the host's connection does.
            QTRY_COMPARE(_takeoverClicksSeen, 1);
            // Gives the host's own handler its turn too, so that an empty list means the click was
            // ignored and not that it was still on its way.
            QCoreApplication::processEvents();
            QVERIFY(seen.isEmpty());
            QDBusConnection::sessionBus().disconnect(
                usurper.baseService(), "/org/freedesktop/Notifications",
                DesktopNotifications::kService, "ActionInvoked", this, SLOT(takeoverClickSeen()));
            QVERIFY(usurper.unregisterService(DesktopNotifications::kService));
            // The recorder never left the bus, so it takes the name back under the same unique
            // name, and its clicks on the notifications from before count again.
            QVERIFY(QDBusConnection("recorder").registerService(DesktopNotifications::kService));
            QDBusConnection::disconnectFromBus("usurper");
            QTRY_VERIFY(QDBusConnection::sessionBus()
                            .interface()
                            ->serviceOwner(DesktopNotifications::kService)
                            .value() != usurperName);
        }
        // Three clicks that must do nothing: a key the chat does not offer, an unknown id, and a
        // notification with no conversation. They are sent before the good one and arrive in that
        // order, so a list holding only "open chat-1" shows that all three were dropped.
        _recorder->click(chat, "endCall");
        _recorder->click(9999, "default");
        _recorder->click(empty, "default");

        _recorder->click(chat, "default");
        QTRY_COMPARE(seen, QStringList{"open chat-1"});
        // The app took the launch conversation on its way to open it.
        QCOMPARE(::await(Background::takeLaunchConversation()), std::nullopt);

        QStringList ended;
        // From here on the handlers of Background are the test's own, so both lists are filled
        // without the app's view.
        Background::setHandlers([&] { ended.append("endCall"); },
                                [&](const QString &id) { seen.append("open " + id); }, {});
        _recorder->click(dropIn, "endCall");
        QTRY_COMPARE(ended, QStringList{"endCall"});
        // The body of the drop-in notification only brings the window forward.
        _recorder->click(dropIn, "default");
        // Sent after the drop-in's click to tell when that one has been dealt with: one more
        // "open" and no second "endCall" means it opened and ended nothing.
        _recorder->click(chat, "default");
        QTRY_COMPARE(seen, QStringList({"open chat-1", "open chat-1"}));
        QCOMPARE(ended, QStringList{"endCall"});
    }

    void theRingerPlaysAndStopsAtOnce() {
        wait(Ringer::start());
        const SoundPlayer *ring = _desktop->ringPlayer();
        QVERIFY(ring);
        QCOMPARE(ring->source(), QString(SOUNDS_FOLDER "/ring.wav"));
        QVERIFY(ring->loops());
        QCOMPARE(ring->state(), SoundPlayer::State::Playing);
        // The sound reaches the audio layer: it plays on, and round again from its beginning.
        QTRY_VERIFY_WITH_TIMEOUT(ring->position() > 0, 10000);
        // Two rewinds show that the loop goes on and does not stop after one repeat; the long
        // limit leaves room for the sound to play through in real time.
        QTRY_VERIFY_WITH_TIMEOUT(ring->rewinds() >= 2, 30000);
        QCOMPARE(ring->state(), SoundPlayer::State::Playing);
        QCOMPARE(ring->error(), QString());
        wait(Ringer::stop());
        QCOMPARE(ring->state(), SoundPlayer::State::Stopped);
        // A second start begins again from the start.
        wait(Ringer::start());
        QCOMPARE(ring->state(), SoundPlayer::State::Playing);
        QVERIFY(ring->position() < 500);
        // The count starts again with each start, so the rounds of the first ringing do not show
        // here.
        QCOMPARE(ring->rewinds(), 0);
        wait(Ringer::stop());
        // Stopping a ringer that is already silent has to leave it stopped.
        wait(Ringer::stop());
        QCOMPARE(ring->state(), SoundPlayer::State::Stopped);
    }

    void chirpsPlayTheirSound_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("sound");
        QTest::newRow("start") << "start"
                               << "chirp-start.wav";
        QTest::newRow("end") << "end"
                             << "chirp-end.wav";
        QTest::newRow("open") << "open"
                              << "chirp-open.wav";
        // A kind it does not know falls back to the start sound.
        QTest::newRow("another kind") << "boing"
                                      << "chirp-start.wav";
    }

    void chirpsPlayTheirSound() {
        QFETCH(QString, kind);
        QFETCH(QString, sound);
        wait(Ringer::chirp(kind));
        const SoundPlayer *chirp = _desktop->chirpPlayer();
        QVERIFY(chirp);
        QCOMPARE(chirp->source(), SOUNDS_FOLDER "/" + sound);
        QVERIFY(!chirp->loops());
        // Played to its end.
        QTRY_COMPARE_WITH_TIMEOUT(chirp->state(), SoundPlayer::State::Ended, 10000);
        QCOMPARE(chirp->error(), QString());
    }

    void aChirpThatCannotPlayIsReported_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::newRow("missing") << QByteArray();
        // The length is given because the data contains zero bytes, at the first of which a plain
        // string would end. The 20 bytes are a proper beginning of a WAV file followed by junk.
        QTest::newRow("not a sound") << QByteArray("RIFF\x10\0\0\0WAVEjunkjunkjunk", 20);
    }

    void aChirpThatCannotPlayIsReported() {
        QFETCH(QByteArray, file);
        QTemporaryDir sounds;
        // A null array stands for the row with no file at all. In the other row the file is closed
        // at the end of this block, so its bytes are on disk before the player opens it.
        if (!file.isNull()) {
            QFile broken(sounds.filePath("chirp-end.wav"));
            QVERIFY(broken.open(QIODevice::WriteOnly));
            broken.write(file);
        }
        LinuxDesktop desktop(sounds.path(), QDBusConnection(QStringLiteral("no such bus")));
        int failures = 0;
        desktop.PlayChirp("end", [&] { ++failures; });
        QTRY_COMPARE_WITH_TIMEOUT(failures, 1, 10000);
        // What the ringer then asks for: the window system's bell, which a program with no
        // widgets can ring too (the offscreen one has none to ring).
        desktop.Beep();

        // One that plays is not, nor one cut short by the next.
        LinuxDesktop good(SOUNDS_FOLDER, QDBusConnection(QStringLiteral("no such bus")));
        good.PlayChirp("end", [&] { ++failures; });
        // Cuts off "end" while it plays. Neither callback may run, so the count stays at the 1
        // from the broken sound above.
        good.PlayChirp("open", [&] { ++failures; });
        QTRY_COMPARE_WITH_TIMEOUT(good.chirpPlayer()->state(), SoundPlayer::State::Ended, 10000);
        QCOMPARE(failures, 1);
    }

    void theDesktopEntryIsWrittenAtEachStart() {
        const QString applications = _home.filePath("data/applications");
        const QString entry = applications + "/app.tolvia.Tolvia.desktop";
        QCOMPARE(DesktopEntryPath(), entry);
        QVERIFY(QDir().mkpath(applications));
        // An entry under the former file name, which the registration has to clear away when it
        // writes the new one.
        QFile old(applications + "/Corvane.desktop");
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.close();

        RegisterShellIntegration();
        QFile written(entry);
        QVERIFY(written.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(written.readAll());
        written.close();
        QCOMPARE(text, DesktopEntryText(QCoreApplication::applicationFilePath()));
        QVERIFY(text.contains("\nExec=\"" + QCoreApplication::applicationFilePath() + "\" %F\n"));
        QVERIFY(text.contains("\nName=Tolvia\n"));
        QVERIFY(text.contains("\nMimeType=application/octet-stream;text/plain;\n"));
        QVERIFY(!QFile::exists(old.fileName()));
        QCOMPARE(QGuiApplication::desktopFileName(), "app.tolvia.Tolvia");

        // A changed or moved entry is put right by the next start.
        QVERIFY(written.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // A program path that no longer holds, as after the program was moved. The whole text has
        // to be replaced, not only added to.
        written.write("[Desktop Entry]\nExec=/old/place/Corvane %F\n");
        written.close();
        RegisterShellIntegration();
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(written.readAll()),
                 DesktopEntryText(QCoreApplication::applicationFilePath()));
        written.close();

        // A sandbox brings its own.
        QVERIFY(QFile::remove(entry));
        qputenv("FLATPAK_ID", "app.tolvia.Tolvia");
        RegisterShellIntegration();
        // Taken back before the check, which may leave the test early; the icon test needs the
        // registration to write again.
        qunsetenv("FLATPAK_ID");
        QVERIFY(!QFile::exists(entry));
    }

    void theIconIsInstalledBesideTheEntry() {
        const QString theme = _home.filePath("data/icons/hicolor");
        QCOMPARE(IconThemeFolder(), theme);
        // Takes away one size, if it is there, so that at least this picture has to be made anew
        // by the call below.
        QFile::remove(theme + "/48x48/apps/app.tolvia.Tolvia.png");
        RegisterShellIntegration();
        QFile entry(DesktopEntryPath());
        QVERIFY(entry.open(QIODevice::ReadOnly));
        QVERIFY(QString::fromUtf8(entry.readAll()).contains("\nIcon=app.tolvia.Tolvia\n"));

        // The drawing as it was made, and a picture of it for each size: the app's ink with its
        // lime in the middle.
        QFile drawing(ICON_SVG), installed(theme + "/scalable/apps/app.tolvia.Tolvia.svg");
        QVERIFY(drawing.open(QIODevice::ReadOnly));
        QVERIFY(installed.open(QIODevice::ReadOnly));
        // Byte for byte the same drawing.
        QCOMPARE(installed.readAll(), drawing.readAll());
        for (const int size : {16, 24, 32, 48, 64, 128, 256, 512}) {
            const QString path = theme + QString("/%1x%1/apps/app.tolvia.Tolvia.png").arg(size);
            const QImage picture(path);
            QVERIFY2(!picture.isNull(), qPrintable(path));
            QCOMPARE(picture.size(), QSize(size, size));
            QCOMPARE(picture.pixelColor(size / 2, size / 2).name(), QString("#c6f432"));
            // The corner is transparent, so the shape has its own outline and does not fill the
            // square.
            QCOMPARE(picture.pixelColor(0, 0).alpha(), 0);
        }

        // One changed by hand is put right by the next start; the window shows the same.
        const QString big = theme + "/256x256/apps/app.tolvia.Tolvia.png";
        const QImage before(big);
        QFile spoiled(big);
        QVERIFY(spoiled.open(QIODevice::WriteOnly | QIODevice::Truncate));
        spoiled.write("not a picture");
        spoiled.close();
        RegisterShellIntegration();
        // Compares the decoded pictures, so the pixels have to match and not the bytes of the
        // file.
        QCOMPARE(QImage(big), before);
        const QIcon icon = _window->GetHandle()->icon();
        QVERIFY(icon.availableSizes().contains(QSize(16, 16)));
        QVERIFY(icon.availableSizes().contains(QSize(256, 256)));
        // The 512-pixel picture is the icon theme's only: the window would hold it decoded.
        QVERIFY(!icon.availableSizes().contains(QSize(512, 512)));
        const QImage shown = icon.pixmap(QSize(256, 256)).toImage();
        QCOMPARE(shown.size(), QSize(256, 256));
        QCOMPARE(shown.pixelColor(128, 128).name(), QString("#c6f432"));
    }

    void theProgramPathIsQuotedForTheEntry_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("exec");
        QTest::newRow("plain") << "/opt/tolvia/Corvane"
                               << "Exec=\"/opt/tolvia/Corvane\" %F";
        QTest::newRow("spaces") << "/opt/my apps/Corvane"
                                << "Exec=\"/opt/my apps/Corvane\" %F";
        // Two rules apply in turn. Inside quotes a quote, dollar or backtick takes a backslash,
        // and then the entry's string rule doubles each backslash. So the path's a"b becomes a\"b
        // and then a\\"b in the file.
        QTest::newRow("quote, dollar, backtick") << "/opt/a\"b$c`d/Corvane"
                                                 << "Exec=\"/opt/a\\\\\"b\\\\$c\\\\`d/Corvane\" %F";
        // One backslash becomes two by the quoting and four by the string rule, which the literal
        // here writes as eight. A percent sign is doubled, since a single one would begin a field
        // code such as %F.
        QTest::newRow("backslash and percent") << "/opt/a\\b%c/Corvane"
                                               << "Exec=\"/opt/a\\\\\\\\b%%c/Corvane\" %F";
    }

    void theProgramPathIsQuotedForTheEntry() {
        QFETCH(QString, program);
        QFETCH(QString, exec);
        // Looked for as a whole line, so nothing may stand before or after it.
        QVERIFY2(DesktopEntryText(program).split('\n').contains(exec),
                 qPrintable(DesktopEntryText(program)));
    }

    // Last: the host goes away.
    void atExitEveryNotificationGoesAndLaterClicksDoNothing() {
        QStringList seen;
        controller()->openConversation = [&](const QString &id) { seen.append("open " + id); };
        // Both ways to open a conversation write to the same list, so a click that got through
        // would show whichever one it took.
        Background::setHandlers({}, [&](const QString &id) { seen.append("open " + id); }, {});
        _recorder->clearCalls();
        wait(Background::notify("c8", "Ada", "one"));
        wait(Background::notifyCall("Bo", false));
        QTRY_COMPARE(_recorder->calls().size(), 2);
        const uint chat = idOf(_recorder->calls().at(0)), call = idOf(_recorder->calls().at(1));
        // One whose id the service has not given yet goes too.
        _recorder->hold(true);
        wait(Background::notify("c9", "Cy", "late"));
        QTRY_COMPARE(_recorder->calls().size(), 3);
        const uint late = idOf(_recorder->calls().at(2));
        _recorder->hold(false);
        // Only queued, so the host may be going down before the answer with this id reaches it,
        // and it still has to close the notification.
        _recorder->release();

        _window.reset();
        // Gone, and so is every other notification of this run that was still up.
        const QStringList closed = _recorder->calls().filter("close ");
        for (const uint id : {chat, call, late})
            QVERIFY(closed.contains("close " + QString::number(id)));
        // Covers also what clicksOpenTheChatOrEndTheCall() left up, not only the three shown here.
        QCOMPARE(_recorder->openCount(), 0);

        // The click reaches this process (the host's connection sees it as this watcher does)
        // and is dropped.
        QVERIFY(QDBusConnection::sessionBus().connect(
            DesktopNotifications::kService, "/org/freedesktop/Notifications",
            DesktopNotifications::kService, "ActionInvoked", this, SLOT(clickSeen())));
        _recorder->click(chat, "default");
        QTRY_COMPARE(_clicksSeen, 1);
        QCoreApplication::processEvents();
        // The watcher has had the signal and the events have run, so an empty list means the click
        // was dropped and is not still to come.
        QVERIFY(seen.isEmpty());
    }
};

QTEST_MAIN(TestDesktop)
#include "test_desktop.moc"
