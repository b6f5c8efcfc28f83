// What the host's ringer makes heard, listened to at the sound server: a PulseAudio server of
// the test's own with one null sink, whose monitor parec records while the real host ringer
// (RingerChannel on the Linux desktop) plays into it. The app's end of "corvane/ringer" asks
// for the sounds over the real messenger and codec, as the call glue does: a ring from "start"
// until "stop", a drop-in's chime as "start" and "stop" 1400 ms later, a walkie-talkie's
// chirps.
//
// The recording is read as levels over windows of its own samples, so a busy machine that
// starts a sound late, or lets the recording lag, changes nothing that is asserted; a ring has
// sound in every window of three seconds (more than one period), which a ring that fell silent
// does not.
#include "linux_desktop.h"
#include "method_channel.h"
#include "ringer_channel.h"

#include <QDBusConnection>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <QCoro/QCoroTask>

#include <cmath>
#include <functional>
#include <optional>

namespace {
constexpr int kRate = 8000; // samples a second, one channel: plenty for the ring's tones
constexpr qint64 kSecond = kRate;
// Root mean square levels of 16-bit samples: the ring's tones are near 5700, the chirps near
// 8000, the null sink's silence is 0. Generous both ways.
constexpr double kSound = 300;
constexpr double kQuiet = 50;
constexpr int kLongWait = 150000; // a whole ring of 45 s and more, on a busy machine

bool waitFor(const std::function<bool()> &condition, int ms) {
    return QTest::qWaitFor(condition, ms);
}

// A PulseAudio server in a folder of its own with only a null sink; nothing is heard.
class SoundServer {
public:
    SoundServer() {
        _folder.setAutoRemove(true);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *key : {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME"})
            env.insert(key, _folder.path());
        env.remove("PULSE_SERVER");
        _process.setProcessEnvironment(env);
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process.setStandardOutputFile(QProcess::nullDevice());
        _process.start("pulseaudio",
                       {"--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                        "--use-pid-file=no", "-n", "-F", "/dev/null", "--log-level=error", "-L",
                        "module-null-sink sink_name=nowhere rate=48000", "-L",
                        "module-native-protocol-unix socket=" + socket() + " auth-anonymous=1"});
        _process.waitForStarted(10000);
    }
    ~SoundServer() {
        _process.terminate();
        if (!_process.waitForFinished(10000))
            _process.kill();
        _process.waitForFinished();
    }
    QString socket() const { return _folder.filePath("native"); }
    QString server() const { return "unix:" + socket(); }
    bool answers() {
        if (_process.state() == QProcess::NotRunning)
            return false;
        QProcess info;
        info.start("pactl", {"--server", server(), "info"});
        return info.waitForFinished(10000) && info.exitCode() == 0;
    }
    bool running() const { return _process.state() == QProcess::Running; }
    // The streams open on the server now.
    QStringList streams() {
        QProcess list;
        list.start("pactl", {"--server", server(), "list", "short", "sink-inputs"});
        if (!list.waitForFinished(10000))
            return {"pactl did not answer"};
        return QString::fromUtf8(list.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    }

private:
    QTemporaryDir _folder;
    QProcess _process;
};

// What the null sink plays, as it plays it: 16-bit mono samples at kRate.
class Recording {
public:
    explicit Recording(const QString &server) {
        _parec.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&_parec, &QProcess::readyReadStandardOutput, &_parec,
                         [this] { _pcm += _parec.readAllStandardOutput(); });
        _parec.start("parec", {"--server", server, "-d", "nowhere.monitor", "--format=s16le",
                               "--rate=" + QString::number(kRate), "--channels=1", "--raw",
                               "--latency-msec=50"});
    }
    ~Recording() {
        _parec.kill();
        _parec.waitForFinished();
    }
    bool started() { return _parec.waitForStarted(10000); }
    // The samples recorded so far, with whatever waits in the pipe.
    qint64 samples() {
        _pcm += _parec.readAllStandardOutput();
        return _pcm.size() / 2;
    }
    double level(qint64 from, qint64 count) {
        samples();
        const auto *pcm = reinterpret_cast<const qint16 *>(_pcm.constData());
        const qint64 end = std::min<qint64>(from + count, _pcm.size() / 2);
        if (from < 0 || end <= from)
            return 0;
        double sum = 0;
        for (qint64 i = from; i < end; ++i)
            sum += double(pcm[i]) * pcm[i];
        return std::sqrt(sum / double(end - from));
    }
    // The first tenth of a second, from `from` on, that sounds.
    std::optional<qint64> firstSound(qint64 from) {
        const qint64 step = kSecond / 10;
        for (qint64 at = from; at + step <= samples(); at += step)
            if (level(at, step) > kSound)
                return at;
        return std::nullopt;
    }
    // Whether two quiet seconds, longer than the ring's pause, have been recorded since `from`.
    bool quietSince(qint64 from) {
        const qint64 step = kSecond / 10;
        int quiet = 0;
        for (qint64 at = from; at + step <= samples(); at += step) {
            quiet = level(at, step) < kQuiet ? quiet + 1 : 0;
            if (quiet >= 20)
                return true;
        }
        return false;
    }
    // The windows of three seconds between `from` and `to` without sound, as "a-b s" counted
    // from `from`.
    QStringList silentWindows(qint64 from, qint64 to) {
        QStringList silent;
        const qint64 window = 3 * kSecond;
        for (qint64 at = from; at + window <= to; at += kSecond / 2)
            if (level(at, window) <= kSound)
                silent.append(QStringLiteral("%1-%2 s")
                                  .arg(double(at - from) / kSecond, 0, 'f', 1)
                                  .arg(double(at - from + window) / kSecond, 0, 'f', 1));
        return silent;
    }

private:
    QProcess _parec;
    QByteArray _pcm;
};
} // namespace

class TestRingerSound : public QObject {
    Q_OBJECT

    std::unique_ptr<SoundServer> _sound;
    std::unique_ptr<Recording> _recording;
    // The real ringer on the real desktop, at the host's end of the app's messenger.
    std::unique_ptr<MessengerLink> _link;
    std::unique_ptr<LinuxDesktop> _desktop;
    std::unique_ptr<RingerChannel> _ringer;

    Recording &recording() { return *_recording; }

    // What the app sends: the method, answered (the ringer answers null to all three).
    void ask(const QString &method, const QVariant &argument = {}) {
        const QVariant answer = QCoro::waitFor(
            MethodChannel(RingerChannel::kChannel, &_link->app).invokeMethod(method, argument));
        QVERIFY(answer.isNull());
    }

    // Waits for the first sound since `from`.
    std::optional<qint64> heardSince(qint64 from) {
        std::optional<qint64> heard;
        waitFor([&] { return (heard = recording().firstSound(from)).has_value(); }, 30000);
        return heard;
    }

    // Waits until the sink has been quiet for two seconds since `from`, and the sound's stream
    // has been closed: none is kept open between sounds.
    void settle(qint64 from) {
        QVERIFY2(waitFor([&] { return recording().quietSince(from); }, 30000),
                 "the sound did not stop");
        QStringList open;
        QVERIFY2(waitFor([&] { return (open = _sound->streams()).isEmpty(); }, 30000),
                 qPrintable("streams left open: " + open.join("; ")));
    }

private slots:
    void initTestCase() {
        _sound = std::make_unique<SoundServer>();
        QVERIFY2(waitFor([&] { return _sound->answers() || !_sound->running(); }, 30000) &&
                     _sound->running(),
                 "the test's PulseAudio server did not start");
        // The sounds go to the test's server, never to one of this machine's.
        qputenv("PULSE_SERVER", _sound->server().toUtf8());
        _recording = std::make_unique<Recording>(_sound->server());
        QVERIFY(_recording->started());

        _link = std::make_unique<MessengerLink>();
        _desktop = std::make_unique<LinuxDesktop>(SOUNDS_FOLDER,
                                                  QDBusConnection(QStringLiteral("no such bus")));
        _ringer = std::make_unique<RingerChannel>(&_link->host, nullptr, *_desktop);
    }

    void cleanupTestCase() {
        _ringer.reset();
        _desktop.reset();
        _link.reset();
        _recording.reset();
        _sound.reset();
    }

    // Three incoming calls of one run: the first and the third ring out their 45 s, the second
    // is answered after its first ring. Each rings from its first sound until "stop", and
    // "stop" silences it.
    void theRingSoundsThroughEveryCallOfARun() {
        for (int call = 1; call <= 3; ++call) {
            const QString which = QStringLiteral("call %1: ").arg(call);
            const qint64 asked = recording().samples();
            ask("start");
            const std::optional<qint64> onset = heardSince(asked);
            QVERIFY2(onset, qPrintable(which + "no ring at all"));
            if (call != 2) {
                // 45 s of the sink's own time since the ring was asked for.
                QVERIFY(waitFor([&] { return recording().samples() >= asked + 45 * kSecond; },
                                kLongWait));
            }
            const qint64 stopped = recording().samples();
            ask("stop");
            const QStringList silent = recording().silentWindows(*onset, stopped);
            QVERIFY2(silent.isEmpty(),
                     qPrintable(which + QString::number(silent.size()) +
                                " windows silent while ringing, from " + silent.value(0) + " to " +
                                silent.value(silent.size() - 1)));
            settle(stopped);
            if (QTest::currentTestFailed())
                return;
        }
    }

    // A drop-in's chime, as the call glue asks for it, sounds at every drop-in.
    void everyDropInChimes() {
        for (int dropIn = 1; dropIn <= 3; ++dropIn) {
            const qint64 asked = recording().samples();
            ask("start");
            bool stopped = false;
            QTimer::singleShot(1400, [&] {
                ask("stop");
                stopped = true;
            });
            QVERIFY(waitFor([&] { return stopped; }, 30000));
            const std::optional<qint64> heard = heardSince(asked);
            QVERIFY2(heard, qPrintable(QStringLiteral("drop-in %1 was not heard").arg(dropIn)));
            settle(*heard);
            if (QTest::currentTestFailed())
                return;
        }
    }

    // A walkie-talkie that opens, three presses and releases of talk, and its end: each
    // chirps.
    void everyChirpIsHeard() {
        QStringList kinds{"open"};
        for (int press = 0; press < 3; ++press)
            kinds << "start"
                  << "end";
        kinds << "end";
        for (int i = 0; i < kinds.size(); ++i) {
            const qint64 asked = recording().samples();
            ask("chirp", QVariantMap{{"kind", kinds.at(i)}});
            const std::optional<qint64> heard = heardSince(asked);
            QVERIFY2(
                heard,
                qPrintable(
                    QStringLiteral("chirp %1 (%2) was not heard").arg(i + 1).arg(kinds.at(i))));
            settle(*heard);
            if (QTest::currentTestFailed())
                return;
        }
    }
};

QTEST_MAIN(TestRingerSound)
#include "test_ringer_sound.moc"
