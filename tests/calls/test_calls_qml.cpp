// The call screen, the walkie-talkie screen and the walkie bar under Qt Quick Test: each on a
// real call whose peers are scripted ends of sealed signalling channels (call_rig.h), and the
// whole way of a call between two real devices' windows, on the recording peer connections of
// fake_rtc.h. The host's ringer channel is recorded, so that the chirps can be read back.
#include "call_rig.h"
#include "method_channel.h"
#include "ringer.h"
#include "test_devices.h"

#include <QQmlEngine>
#include <QQuickStyle>
#include <QtQuickTest>

namespace {
QCoro::Task<QVariant> nullAnswer() {
    co_return QVariant();
}
} // namespace

// What the QML tests drive: one rigged call at a time, and two devices that can call each other.
class Rigs : public QObject {
    Q_OBJECT
public:
    // The host's end of the channels; once the application exists.
    void attachHost() {
        MethodChannel(Ringer::kChannel, &_link.host)
            .setMethodCallHandler([this](QString method, QVariant argument) {
                if (method == QLatin1String("chirp"))
                    _chirps.append(argument.toMap().value("kind").toString());
                return nullAnswer();
            });
        MethodChannel(Background::kChannel, &_link.host)
            .setMethodCallHandler([](QString, QVariant) { return nullAnswer(); });
        Background::attach(&_link.app);
    }
    ~Rigs() override {
        reset();
        Background::attach(nullptr);
    }

    // A new outgoing call with the named peers, its offers delivered.
    Q_INVOKABLE Call *dial(bool video, const QStringList &names, bool dropIn = false,
                           bool walkie = false) {
        _fresh();
        return _kept(_rig->dial(video, names, dropIn, walkie));
    }
    // A new incoming call from the named peers, ringing; the first `offering` (all: -1) offered.
    Q_INVOKABLE Call *ring(bool video, const QStringList &names, int offering = -1,
                           bool walkie = false) {
        _fresh();
        return _kept(_rig->ring(video, names, offering, walkie));
    }
    Q_INVOKABLE bool connectAll(bool video) { return _rig->connectAll(video); }
    Q_INVOKABLE void answer(int peer, bool video) { _rig->answer(peer, video); }
    Q_INVOKABLE void offerFrom(int peer) { _rig->offerFrom(peer); }
    Q_INVOKABLE bool waitConnected(int links) { return _rig->waitConnected(links); }
    Q_INVOKABLE void state(int peer, bool camera, bool mic) { _rig->state(peer, camera, mic); }
    Q_INVOKABLE void bye(int peer) { _rig->bye(peer); }
    // Painted camera pictures on every video, own and the peers', until the call goes.
    Q_INVOKABLE void showPictures() { _rig->showPictures(true); }
    // The types of the messages peer i got.
    Q_INVOKABLE QStringList got(int peer) const {
        QStringList out;
        for (const auto &m : _rig->peers[size_t(peer)]->got)
            out.append(m.value("type").toString());
        return out;
    }
    // The "mic" of the last "state" peer i got; null before any.
    Q_INVOKABLE QVariant lastMic(int peer) const {
        const auto &got = _rig->peers[size_t(peer)]->got;
        for (auto it = got.crbegin(); it != got.crend(); ++it)
            if (it->value("type").toString() == QLatin1String("state"))
                return it->value("mic").toBool();
        return {};
    }
    // Capture of the next call: "NotFoundError" or "NotAllowedError" for the camera, or for
    // the microphone; empty for none.
    Q_INVOKABLE void failCamera(const QString &error) { _cameraError = error; }
    Q_INVOKABLE void failMicrophone(const QString &error) { _micError = error; }
    // Makes the call's first link connect `agoMs` before now, for the elapsed time.
    Q_INVOKABLE void connectedAgo(double agoMs) {
        if (_rig && _rig->call)
            _rig->call->connectedAt = QDateTime::currentMSecsSinceEpoch() - qint64(agoMs);
    }
    // Microphones opened from now on send nothing until sendMicSound().
    Q_INVOKABLE void holdMicSound() { _rig->platform->holdSound = true; }
    // The held microphone of the call sends its first sound; false when it has none.
    Q_INVOKABLE bool sendMicSound() {
        auto *mic = static_cast<fake_rtc::Track *>(_rig->call->_micTrack().get());
        if (!mic)
            return false;
        mic->sendFirst();
        return true;
    }
    Q_INVOKABLE QStringList chirps() const { return _chirps; }
    Q_INVOKABLE void clearChirps() { _chirps.clear(); }
    Q_INVOKABLE void reset() {
        _rig.reset();
        _cameraError.clear();
        _micError.clear();
    }

    // Two devices that know each other, with fast call timers; {a, b}.
    Q_INVOKABLE QVariantList phones() {
        if (!_a) {
            const auto adjust = [](Environment &env) {
                env.rtc = std::make_shared<fake_rtc::Platform>();
                env.callTimeScale = 0.1;
            };
            _a = std::make_unique<testing_devices::Node>(_network, "a", "Ada Lovelace", nullptr,
                                                         adjust);
            _b = std::make_unique<testing_devices::Node>(_network, "b", "Bo Ekdahl", nullptr,
                                                         adjust);
            testing_devices::meet({_a.get(), _b.get()});
            AppController *a = _a->c.get(), *b = _b->c.get();
            await(a->contactForPeer(*a->discovery->peerById(_b->id())));
            await(b->contactForPeer(*b->discovery->peerById(_a->id())));
        }
        return {QVariant::fromValue(_a->c.get()), QVariant::fromValue(_b->c.get())};
    }
    Q_INVOKABLE QString idOf(AppController *controller) const { return controller->selfId(); }
    // The call records of a conversation, as their "result" texts.
    Q_INVOKABLE QStringList records(AppController *controller, const QString &conv) const {
        QStringList out;
        for (const auto &m : controller->thread(conv))
            if (m->kind == QLatin1String("call"))
                out.append(QJsonDocument::fromJson(m->body.value_or(QString()).toUtf8())
                               .object()
                               .value("result")
                               .toString());
        return out;
    }

private:
    // The rig owns its call: the engine must not collect it.
    static Call *_kept(Call *call) {
        QQmlEngine::setObjectOwnership(call, QQmlEngine::CppOwnership);
        return call;
    }
    void _fresh() {
        _rig = std::make_unique<call_rig::Rig>();
        if (!_cameraError.isEmpty())
            _rig->platform->cameraError = _cameraError;
        if (!_micError.isEmpty())
            _rig->platform->micError = _micError;
    }

    MessengerLink _link;
    QStringList _chirps;
    std::unique_ptr<call_rig::Rig> _rig;
    QString _cameraError, _micError;
    FakeDnsSdNetwork _network;
    std::unique_ptr<testing_devices::Node> _a, _b;
};

class Setup : public QObject {
    Q_OBJECT
public slots:
    void qmlEngineAvailable(QQmlEngine *engine) {
        // The app's modules are in its resources.
        engine->addImportPath(QStringLiteral("qrc:/"));
        if (!_attached) {
            _attached = true;
            _rigs.attachHost();
        }
        qmlRegisterSingletonInstance("Tolvia.CallsTesting", 1, 0, "Rigs", &_rigs);
    }

private:
    Rigs _rigs;
    bool _attached = false;
};

int main(int argc, char **argv) {
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QTEST_SET_MAIN_SOURCE_PATH
    Setup setup;
    return quick_test_main_with_setup(argc, argv, "calls", QUICK_TEST_SOURCE_DIR, &setup);
}

#include "test_calls_qml.moc"
