/*
 * Passes notices from the app to the host over one method channel, and the host's calls back to
 * the handlers the app installed. The state is file-level and shared by the static methods: the
 * attached messenger, the handlers, the life-cycle state with its observers, and a service flag.
 * The messenger and the handlers may be set in either order, because both paths end in
 * installHandler(). The notice methods go through _notice(), which completes without a call while
 * no messenger is attached.
 */
#include "background.h"

#include "method_channel.h"

#include <QGuiApplication>
#include <QPointer>

#include <map>
#include <memory>
#include <stdexcept>

const QString Background::kChannel = QStringLiteral("corvane/background");

namespace {
Background::Handlers installed;
bool handlersSet = false;
bool serviceRunning = false;
// A QPointer, so it reads as null once the messenger is destroyed, and calls then take the path
// for no messenger.
QPointer<BinaryMessenger> attached;
QString state = QStringLiteral("resumed");
QPointer<QGuiApplication> trackedApp;
std::map<int, std::function<void(const QString &)>> observers;
int nextObserver = 1;

// Built anew for each use, so it takes whichever messenger is attached at that moment.
MethodChannel channel() {
    return MethodChannel(Background::kChannel, attached);
}

// The app's answer to the host's calls. Every call is answered null; unknown methods too, since
// the host does not look at the answers.
QCoro::Task<QVariant> answerHost(QString method, QVariant argument) {
    if (method == QLatin1String("open")) {
        if (argument.typeId() != QMetaType::QString)
            throw MethodChannelError(QStringLiteral("error"),
                                     QStringLiteral("open needs the conversation id as text"));
        const QString conversation = argument.toString();
        // Taking the launch conversation makes the host forget it, so that the app root does not
        // open it a second time when the app comes to the front. Its answer is this very
        // conversation, and a host that cannot give it must not keep the tap from opening it.
        try {
            co_await Background::takeLaunchConversation();
        } catch (...) {
        }
        // Read after the wait, so a handler replaced meanwhile is the one used; the copy keeps the
        // function alive if it calls setHandlers() itself.
        const auto open = installed.open;
        if (open)
            open(conversation);
    } else if (method == QLatin1String("serviceStopped")) {
        const auto serviceStopped = installed.serviceStopped;
        if (serviceStopped)
            serviceStopped();
    } else if (method == QLatin1String("endCall")) {
        const auto endCall = installed.endCall;
        if (endCall)
            endCall();
    }
    co_return QVariant();
}

// Does nothing until setHandlers() has run, so attaching first leaves the messenger without a
// handler until then.
void installHandler() {
    if (handlersSet)
        channel().setMethodCallHandler(answerHost);
}

QString stateName(Qt::ApplicationState value) {
    switch (value) {
    case Qt::ApplicationActive:
        return QStringLiteral("resumed");
    case Qt::ApplicationInactive:
        return QStringLiteral("inactive");
    case Qt::ApplicationHidden:
        return QStringLiteral("hidden");
    case Qt::ApplicationSuspended:
        return QStringLiteral("paused");
    }
    // Reached only by a value outside the four cases, which then counts as not in front.
    return QStringLiteral("inactive");
}
} // namespace

void Background::attach(BinaryMessenger *messenger) {
    if (attached == messenger)
        return;
    // The old messenger loses its handler before the switch, since channel() would afterwards
    // address the new one.
    if (attached)
        channel().setMethodCallHandler({});
    attached = messenger;
    installHandler();
}

BinaryMessenger *Background::messenger() {
    return attached;
}

void Background::setLifecycle(const QString &value) {
    if (state == value)
        return;
    state = value;
    // A copy: an observer may add or remove observers.
    const auto current = observers;
    // Observers run in the order they were added, as ids only rise. One removed during this round
    // is still called from the copy; one added waits for the next change.
    for (const auto &[id, observer] : current)
        if (observer)
            observer(value);
}

QString Background::lifecycle() {
    return state;
}

void Background::trackLifecycle() {
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    // A second call for the same application would connect twice. Once that application is
    // destroyed trackedApp is null, so a later one can be tracked.
    if (!app || trackedApp == app)
        return;
    trackedApp = app;
    QObject::connect(app, &QGuiApplication::applicationStateChanged, app,
                     [](Qt::ApplicationState value) { setLifecycle(stateName(value)); });
    QObject::connect(app, &QCoreApplication::aboutToQuit, app,
                     [] { setLifecycle(QStringLiteral("detached")); });
    // The signal reports only later changes, so the present state is read once here.
    setLifecycle(stateName(QGuiApplication::applicationState()));
}

int Background::addLifecycleObserver(std::function<void(const QString &)> observer) {
    const int id = nextObserver++;
    observers.emplace(id, std::move(observer));
    return id;
}

void Background::removeLifecycleObserver(int id) {
    observers.erase(id);
}

bool Background::appVisible() {
    // An "inactive" window may still be on screen but counts as not visible here.
    return state == QLatin1String("resumed");
}

QCoro::Task<> Background::_notice(QString method, QVariant argument) {
    const MethodChannel background = channel();
    if (!background.messenger())
        co_return;
    co_await background.invokeMethod(method, argument);
}

QCoro::Task<> Background::notify(QString conversation, QString title, QString body) {
    const QVariantMap argument{{QStringLiteral("conversation"), conversation},
                               {QStringLiteral("title"), title},
                               {QStringLiteral("body"), body}};
    const QString method = QStringLiteral("notify");
    co_await _notice(method, argument);
}

QCoro::Task<> Background::cancel(QString conversation) {
    const QVariantMap argument{{QStringLiteral("conversation"), conversation}};
    const QString method = QStringLiteral("cancel");
    co_await _notice(method, argument);
}

QCoro::Task<> Background::notifyCall(QString name, bool video) {
    const QVariantMap argument{{QStringLiteral("name"), name}, {QStringLiteral("video"), video}};
    const QString method = QStringLiteral("notifyCall");
    co_await _notice(method, argument);
}

QCoro::Task<> Background::notifyDropIn(QString name) {
    const QVariantMap argument{
        {QStringLiteral("title"), name + QStringLiteral(" dropped in")},
        {QStringLiteral("text"), QStringLiteral("They can hear you and you can hear them.")}};
    const QString method = QStringLiteral("notifyDropIn");
    co_await _notice(method, argument);
}

QCoro::Task<> Background::notifyWalkie(QString name) {
    const QVariantMap argument{
        {QStringLiteral("title"), QStringLiteral("Walkie-talkie with ") + name},
        {QStringLiteral("text"),
         QStringLiteral("You hear them when they talk. Your microphone stays off.")}};
    // The host gets the same method as for a drop-in; only the title and text differ.
    const QString method = QStringLiteral("notifyDropIn");
    co_await _notice(method, argument);
}

QCoro::Task<> Background::cancelCall() {
    const QString method = QStringLiteral("cancelCall");
    const QVariant none;
    co_await _notice(method, none);
}

QCoro::Task<std::optional<QString>> Background::takeLaunchConversation() {
    const MethodChannel background = channel();
    if (!background.messenger())
        co_return std::nullopt;
    const QString method = QStringLiteral("takeLaunchConversation");
    const QVariant none;
    const QVariant answer = co_await background.invokeMethod(method, none);
    // Null and empty text both give none; an answer of another type makes the task fail, which
    // answerHost() swallows.
    if (!answer.isValid())
        co_return std::nullopt;
    if (answer.typeId() != QMetaType::QString)
        throw std::runtime_error("The launch conversation from the host is not text");
    const QString conversation = answer.toString();
    if (conversation.isEmpty())
        co_return std::nullopt;
    co_return conversation;
}

QCoro::Task<bool> Background::requestNotificationPermission() {
    co_return true;
}

void Background::setHandlers(std::function<void()> endCall,
                             std::function<void(const QString &)> open,
                             std::function<void()> serviceStopped) {
    // The braces fill Handlers in declaration order. endCall and serviceStopped have the same
    // type, so swapping them would still compile.
    installed = {std::move(endCall), std::move(open), std::move(serviceStopped)};
    handlersSet = true;
    installHandler();
}

const Background::Handlers &Background::handlers() {
    return installed;
}

QCoro::Task<> Background::start(bool microphone) {
    Q_UNUSED(microphone);
    // QCoro tasks begin at once, so running() is true when start() returns, even if nobody awaits
    // it.
    serviceRunning = true;
    co_return;
}

void Background::stop() {
    serviceRunning = false;
}

bool Background::running() {
    return serviceRunning;
}
