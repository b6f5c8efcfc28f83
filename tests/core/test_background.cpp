// The app side of the host channels against a recording host on the other end of a real
// messenger link: the exact methods and arguments the app sends, what it makes of the answers,
// and how it handles the host's calls. Also the life-cycle state as a real window gains and loses
// the focus.

#include "background.h"
#include "method_channel.h"
#include "ringer.h"
#include "test_env.h"

#include <QTest>
#include <QWindow>

#include <functional>

namespace {

// The name is spelled out here, so these tests also pin the channel that Ringer sends on: the
// recording host listens on no other name besides Background::kChannel.
const QString kRinger = QStringLiteral("corvane/ringer");

// Equal in value and in type, all the way down.
bool same(const QVariant &a, const QVariant &b) {
    // An invalid QVariant stands for a missing argument or a null answer. It equals another
    // invalid one and nothing else, not even an empty map.
    if (a.isValid() != b.isValid())
        return false;
    if (!a.isValid())
        return true;
    // QVariant's own == compares numbers across types, so an int 1 would pass for a double 1.0.
    // Checking the type first makes such a change in what is sent show up.
    if (a.typeId() != b.typeId())
        return false;
    // Maps are walked by hand so that the strict type check also reaches the values inside them;
    // == on the whole map would compare those loosely.
    if (a.typeId() == QMetaType::QVariantMap) {
        const QVariantMap x = a.toMap(), y = b.toMap();
        // QVariantMap keeps its keys sorted, so comparing the key lists does not depend on the
        // order of insertion. With equal key sets, walking x alone covers y too.
        if (x.keys() != y.keys())
            return false;
        for (auto it = x.cbegin(); it != x.cend(); ++it)
            if (!same(it.value(), y.value(it.key())))
                return false;
        return true;
    }
    return a == b;
}

// The temporary QDebug writes into the string and is destroyed at the end of its statement, so the
// text is complete before it is returned.
QString show(const QVariant &value) {
    QString out;
    QDebug(&out) << value;
    return out;
}

struct Received {
    QString channel;
    QString method;
    QVariant argument;
};

// The host program as far as the app can tell: it records every call on its two channels and
// answers as the host does, or, when told to, answers every call with an error.
struct RecordingHost {
    // The handlers below are registered on link.host and capture this, so a RecordingHost must
    // stay where it was built and must not be copied or moved.
    MessengerLink link;
    QList<Received> calls;
    QStringList *events = nullptr; // shared with the app's actions, to see the order of things
    std::optional<QString> launchConversation;
    bool failing = false;

    // Both handlers are in place before the app side is attached, so no call from the app can find
    // the host half set up. The MethodChannel objects are temporaries; the handlers stay with the
    // messenger after them.
    RecordingHost() {
        MethodChannel(Background::kChannel, &link.host)
            .setMethodCallHandler([this](QString method, QVariant argument) {
                return answer(this, Background::kChannel, std::move(method), std::move(argument));
            });
        MethodChannel(kRinger, &link.host)
            .setMethodCallHandler([this](QString method, QVariant argument) {
                return answer(this, kRinger, std::move(method), std::move(argument));
            });
        Background::attach(&link.app);
    }
    // The destructor body runs before the members are destroyed, so Background lets go of link.app
    // while the link still exists.
    ~RecordingHost() { Background::attach(nullptr); }

    // Calls the app as the host does; the test waits for the answer, the host would not.
    QCoro::Task<QVariant> callApp(const QString &method, const QVariant &argument) {
        return MethodChannel(Background::kChannel, &link.host).invokeMethod(method, argument);
    }

    // A static coroutine with its arguments by value: the strings and the argument live in the
    // coroutine frame, and nothing refers back to the lambda that started it. It chooses the
    // answer by channel and method.
    static QCoro::Task<QVariant> answer(RecordingHost *host, QString channel, QString method,
                                        QVariant argument) {
        // Recorded before the failing check, so that a call answered with an error still counts as
        // one that was sent.
        host->calls.append({channel, method, argument});
        if (host->events)
            host->events->append("host " + method);
        if (host->failing)
            throw MethodChannelError(QStringLiteral("E_HOST"), QStringLiteral("no luck"));
        static const QStringList background{"notify",     "cancel", "notifyCall", "notifyDropIn",
                                            "cancelCall", "start",  "stop"};
        static const QStringList ringer{"start", "stop", "chirp"};
        // std::exchange empties the stored id as it is read. A first call gets for example "g-7",
        // the next one an invalid QVariant.
        if (channel == Background::kChannel && method == "takeLaunchConversation") {
            const std::optional<QString> taken = std::exchange(host->launchConversation, {});
            co_return taken ? QVariant(*taken) : QVariant();
        }
        if (channel == Background::kChannel && method == "requestNotificationPermission")
            co_return true;
        // The accepted names depend on the channel: "start" and "stop" exist on both, "chirp" on
        // the ringer alone. Anything else ends in MethodNotImplemented, so a misspelt method or a
        // wrong channel fails the operation under test.
        if ((channel == Background::kChannel && background.contains(method)) ||
            (channel == kRinger && ringer.contains(method)))
            co_return QVariant();
        throw MethodNotImplemented(channel, method);
    }
};

using Operation = std::function<QCoro::Task<>()>;

// Turns the way an operation ends into text that a data row can hold: "none", "error E_HOST" or
// "not implemented". The operation is started inside the try, so a throw while starting is caught
// like one from the awaited task. Other exceptions pass through.
QString failureOf(Operation operation) {
    try {
        await(operation());
        return QStringLiteral("none");
    } catch (const MethodChannelError &e) {
        return "error " + e.code;
    } catch (const MethodNotImplemented &) {
        return QStringLiteral("not implemented");
    }
}

} // namespace

// Lets QTest columns, which store their values as QVariant, carry an Operation. The macro
// specialises a template of Qt's, so it has to stand at global scope, outside the unnamed
// namespace.
Q_DECLARE_METATYPE(Operation)

class TestBackground : public QObject {
    Q_OBJECT

private slots:
    // Runs first: no handler has been installed in this process yet.
    void hostCallsBeforeTheHandlerAreNotHandled() {
        // QTest runs the slots in the order of declaration, and later tests install handlers that
        // stay for the whole process. This test therefore has to remain the first.
        RecordingHost host;
        try {
            await(host.callApp(QStringLiteral("open"), QStringLiteral("c1")));
            QFAIL("answered");
        } catch (const MethodNotImplemented &) {
        }
        // The refused "open" must not have made the app ask for the launch conversation either.
        QVERIFY(host.calls.isEmpty());
    }

    // The rows hold functions rather than started tasks, because the data is built before the test
    // has a host attached. The call must not begin until sendsTheContract runs it.
    void sendsTheContract_data() {
        QTest::addColumn<Operation>("operation");
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QVariant>("argument");

        const QString background = Background::kChannel;
        QTest::newRow("notify") << Operation([] {
            return Background::notify("c1", "Ada", "hi there");
        }) << background << "notify"
                                << QVariant(QVariantMap{{"conversation", QStringLiteral("c1")},
                                                        {"title", QStringLiteral("Ada")},
                                                        {"body", QStringLiteral("hi there")}});
        QTest::newRow("cancel") << Operation([] { return Background::cancel("web-access"); })
                                << background << "cancel"
                                << QVariant(
                                       QVariantMap{{"conversation", QStringLiteral("web-access")}});
        QTest::newRow("video call")
            << Operation([] { return Background::notifyCall("Ada", true); }) << background
            << "notifyCall"
            << QVariant(QVariantMap{{"name", QStringLiteral("Ada")}, {"video", true}});
        QTest::newRow("group voice call")
            << Operation([] { return Background::notifyCall("Bo · Team", false); }) << background
            << "notifyCall"
            << QVariant(QVariantMap{{"name", QStringLiteral("Bo · Team")}, {"video", false}});
        // The app composes the texts itself: the name "Ada" goes in, and the title "Ada dropped
        // in" goes out.
        QTest::newRow("drop-in") << Operation([] { return Background::notifyDropIn("Ada"); })
                                 << background << "notifyDropIn"
                                 << QVariant(QVariantMap{
                                        {"title", QStringLiteral("Ada dropped in")},
                                        {"text", QStringLiteral(
                                                     "They can hear you and you can hear them.")}});
        // Shares the host method "notifyDropIn" with the row above; title and text alone tell the
        // two apart.
        QTest::newRow("walkie-talkie")
            << Operation([] { return Background::notifyWalkie("Ada"); }) << background
            << "notifyDropIn"
            << QVariant(QVariantMap{
                   {"title", QStringLiteral("Walkie-talkie with Ada")},
                   {"text",
                    QStringLiteral("You hear them when they talk. Your microphone stays off.")}});
        // Calls without arguments must send an invalid QVariant. An empty map would fail in
        // same().
        QTest::newRow("cancel call") << Operation([] { return Background::cancelCall(); })
                                     << background << "cancelCall" << QVariant();
        QTest::newRow("ring") << Operation([] { return Ringer::start(); }) << kRinger << "start"
                              << QVariant();
        QTest::newRow("stop ringing")
            << Operation([] { return Ringer::stop(); }) << kRinger << "stop" << QVariant();
        QTest::newRow("chirp") << Operation([] { return Ringer::chirp("open"); }) << kRinger
                               << "chirp"
                               << QVariant(QVariantMap{{"kind", QStringLiteral("open")}});
    }

    void sendsTheContract() {
        QFETCH(Operation, operation);
        QFETCH(QString, channel);
        QFETCH(QString, method);
        QFETCH(QVariant, argument);
        // The host attaches itself on construction, so it has to exist before the operation
        // starts.
        RecordingHost host;
        await(operation());
        // A failed QCOMPARE returns from the test, so the indexing below is not reached with an
        // empty list.
        QCOMPARE(host.calls.size(), 1);
        QCOMPARE(host.calls[0].channel, channel);
        QCOMPARE(host.calls[0].method, method);
        QVERIFY2(same(host.calls[0].argument, argument), qPrintable(show(host.calls[0].argument)));
    }

    // Two outcomes per row: what the caller sees when the host answers with an error, and when the
    // host has no handler at all. Chirps swallow both, the other operations pass both on.
    void failuresReachTheCallerExceptChirps_data() {
        QTest::addColumn<Operation>("operation");
        QTest::addColumn<QString>("hostErrs");
        QTest::addColumn<QString>("hostGone");

        QTest::newRow("notify") << Operation([] { return Background::notify("c1", "A", "b"); })
                                << "error E_HOST"
                                << "not implemented";
        QTest::newRow("cancel call")
            << Operation([] { return Background::cancelCall(); }) << "error E_HOST"
            << "not implemented";
        QTest::newRow("ring") << Operation([] { return Ringer::start(); }) << "error E_HOST"
                              << "not implemented";
        // takeLaunchConversation yields a value, which an Operation cannot return. The small
        // coroutine awaits it and drops the result, while an exception still gets through.
        QTest::newRow("launch conversation")
            << Operation([]() -> QCoro::Task<> { co_await Background::takeLaunchConversation(); })
            << "error E_HOST"
            << "not implemented";
        QTest::newRow("chirp") << Operation([] { return Ringer::chirp("end"); }) << "none"
                               << "none";
    }

    void failuresReachTheCallerExceptChirps() {
        QFETCH(Operation, operation);
        QFETCH(QString, hostErrs);
        QFETCH(QString, hostGone);
        {
            RecordingHost host;
            host.failing = true;
            QCOMPARE(failureOf(operation), hostErrs);
            // Chirp is held to this as well: its failure is hidden from the caller, yet the call
            // itself has to reach the host.
            QCOMPARE(host.calls.size(), 1);
        }
        {
            // A host program that has not installed its handlers.
            MessengerLink bare;
            Background::attach(&bare.app);
            QCOMPARE(failureOf(operation), hostGone);
            // Detached while the bare link still exists. It also sets up the last check, which
            // needs no host to be attached.
            Background::attach(nullptr);
        }
        // Without a host nothing is sent and everything completes.
        QCOMPARE(failureOf(operation), "none");
    }

    // Both calls must reach the host, so the app may not remember the first answer or skip the
    // second question. With the host detached the answer is empty too.
    void launchConversationIsTakenOnce() {
        RecordingHost host;
        host.launchConversation = QStringLiteral("g-7");
        QCOMPARE(await(Background::takeLaunchConversation()), std::optional<QString>("g-7"));
        QCOMPARE(await(Background::takeLaunchConversation()), std::nullopt);
        QCOMPARE(host.calls.size(), 2);
        for (const Received &call : host.calls) {
            QCOMPARE(call.method, "takeLaunchConversation");
            QVERIFY(!call.argument.isValid());
        }
        Background::attach(nullptr);
        QCOMPARE(await(Background::takeLaunchConversation()), std::nullopt);
    }

    // The host would answer this request with true, but the app has to grant it without sending
    // anything.
    void notificationPermissionAsksNobody() {
        RecordingHost host;
        QVERIFY(await(Background::requestNotificationPermission()));
        QVERIFY(host.calls.isEmpty());
    }

    void handlesTheHostsCalls_data() {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QVariant>("argument");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QString>("answer");

        // The order matters: the app first takes the launch conversation from the host and then
        // opens the group, so the same tap is not found again later.
        QTest::newRow("open a group")
            << "open" << QVariant(QStringLiteral("group-1"))
            << QStringList{"host takeLaunchConversation", "open group-1"} << "null";
        // Neither a missing id nor a map is accepted. The empty event list shows that the argument
        // is refused before the host is asked or a handler runs.
        QTest::newRow("open without an id") << "open" << QVariant() << QStringList() << "error";
        QTest::newRow("open with a map")
            << "open" << QVariant(QVariantMap{{"id", QStringLiteral("c1")}}) << QStringList()
            << "error";
        QTest::newRow("end call") << "endCall" << QVariant() << QStringList{"endCall"} << "null";
        QTest::newRow("service stopped")
            << "serviceStopped" << QVariant() << QStringList{"serviceStopped"} << "null";
        // Once handlers are installed, an unknown method is answered with null rather than as not
        // implemented, which would escape the catch below and fail the test.
        QTest::newRow("unknown") << "somethingElse" << QVariant(1) << QStringList() << "null";
    }

    void handlesTheHostsCalls() {
        QFETCH(QString, method);
        QFETCH(QVariant, argument);
        QFETCH(QStringList, events);
        QFETCH(QString, answer);

        // Declared before the host, so it outlives the pointer that the host keeps to it.
        QStringList seen;
        RecordingHost host;
        host.events = &seen;
        // The host keeps the id of the notification it reports with "open".
        if (argument.typeId() == QMetaType::QString)
            host.launchConversation = argument.toString();
        Background::setHandlers([&] { seen.append("endCall"); },
                                [&](const QString &id) { seen.append("open " + id); },
                                [&] { seen.append("serviceStopped"); });
        QString outcome;
        try {
            const QVariant value = await(host.callApp(method, argument));
            outcome = value.isValid() ? show(value) : QStringLiteral("null");
        } catch (const MethodChannelError &) {
            outcome = QStringLiteral("error");
        }
        QCOMPARE(outcome, answer);
        // Compared before the next question, which would itself add "host takeLaunchConversation"
        // to the list.
        QCOMPARE(seen, events);
        // Once "open" took it, the app root finds no launch conversation.
        QCOMPARE(await(Background::takeLaunchConversation()), std::nullopt);
    }

    void openingWorksWithoutAReplyAndWithoutALaunchConversation() {
        QStringList opened;
        // Set once for both hosts below: the handlers belong to the process and not to an attached
        // link.
        Background::setHandlers({}, [&](const QString &id) { opened.append(id); }, {});
        {
            // As the host sends it: without waiting for an answer.
            RecordingHost host;
            MethodChannel(Background::kChannel, &host.link.host)
                .invokeMethodWithoutReply(QStringLiteral("open"), QStringLiteral("c1"));
            // No answer comes back to wait for, so the event loop has to run until the handler has
            // been called.
            QVERIFY(QTest::qWaitFor([&] { return opened.size() == 1; }));
            QCOMPARE(host.calls.size(), 1);
            QCOMPARE(host.calls[0].method, "takeLaunchConversation");
        }
        {
            // A host that fails to give the launch conversation still gets the tap opened.
            RecordingHost host;
            host.failing = true;
            QCOMPARE(await(host.callApp(QStringLiteral("open"), QStringLiteral("c2"))), QVariant());
            // The list carries on from the first host, hence both ids.
            QCOMPARE(opened, QStringList({"c1", "c2"}));
        }
    }

    void lifecycleFollowsTheWindowFocus() {
        QStringList changes;
        const int observer =
            Background::addLifecycleObserver([&](const QString &state) { changes.append(state); });
        // The state before any tracking is "resumed", so this holds as long as no earlier test
        // changes the life cycle.
        QCOMPARE(Background::lifecycle(), "resumed");
        Background::trackLifecycle();
        // Tracking takes in the current state at once: no window is active yet, so it turns to
        // "inactive" without waiting for a signal.
        QCOMPARE(Background::lifecycle(), "inactive");
        QVERIFY(!Background::appVisible());

        QWindow window;
        window.resize(100, 100);
        window.show();
        window.requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        // The window being active and the life cycle having followed are separate events, so the
        // second gets a wait of its own.
        QVERIFY(QTest::qWaitFor([] { return Background::appVisible(); }));
        QCOMPARE(Background::lifecycle(), "resumed");

        // What the platform reports when the app goes away and comes back.
        emit qGuiApp->applicationStateChanged(Qt::ApplicationHidden);
        // Emitting the signal by hand does not change what qGuiApp itself reports, so the state
        // has to come from the signal's argument. Hidden becomes "hidden", Suspended "paused" and
        // Inactive "inactive".
        QCOMPARE(Background::lifecycle(), "hidden");
        emit qGuiApp->applicationStateChanged(Qt::ApplicationSuspended);
        QCOMPARE(Background::lifecycle(), "paused");
        emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
        QCOMPARE(Background::lifecycle(), "inactive");
        QVERIFY(!Background::appVisible());
        // Removed before the last change, so the "resumed" set next must be missing from the list.
        // The initial "resumed" is missing as well, since it was a state and not a change.
        Background::removeLifecycleObserver(observer);
        Background::setLifecycle(QStringLiteral("resumed"));
        QCOMPARE(changes, QStringList({"inactive", "resumed", "hidden", "paused", "inactive"}));
    }
};

QTEST_MAIN(TestBackground)
#include "test_background.moc"
