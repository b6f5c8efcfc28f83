// What a voice message sounds like: a file in the recorder's format, whose tone changes every
// second, played by the one player into a PulseAudio server of the test's own, whose null sink's
// monitor the test records with parec. Which second is heard is read from the recording by its
// frequency, so a jump is checked by ear. The bubble's length is the file's.
#include "calls/voice.h"
#include "calls/voice_player.h"
#include "test_devices.h"
#include "voice_recorder.h"

#include <QDir>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>

#include <cmath>
#include <memory>

using namespace testing_devices;

namespace {
constexpr int kFileRate = 44100;
constexpr int kHeardRate = 48000;
constexpr int kSeconds = 15;
constexpr qint64 kFileMs = 14800; // the last second is cut short

// The tone of second k of the file.
double toneOf(int second) {
    return 400.0 + 150.0 * second;
}

// A PulseAudio server in a folder of its own with one null sink, "nowhere"; nothing is heard.
struct SoundServer {
    QTemporaryDir folder;
    QProcess process;
    QString server;

    bool start() {
        if (QStandardPaths::findExecutable("pulseaudio").isEmpty() ||
            QStandardPaths::findExecutable("parec").isEmpty())
            return false;
        QFile::setPermissions(folder.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                 QFileDevice::ExeOwner);
        const QString socket = folder.path() + "/native";
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", folder.path());
        env.insert("XDG_RUNTIME_DIR", folder.path());
        env.insert("XDG_CONFIG_HOME", folder.path());
        env.remove("PULSE_SERVER");
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.setStandardOutputFile(QProcess::nullDevice());
        process.start("pulseaudio",
                      {"--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                       "--use-pid-file=no", "-n", "-F", "/dev/null", "--log-level=error", "-L",
                       "module-null-sink sink_name=nowhere", "-L",
                       "module-native-protocol-unix socket=" + socket + " auth-anonymous=1"});
        if (!process.waitForStarted())
            return false;
        server = "unix:" + socket;
        return eventually([&] {
                   if (process.state() != QProcess::Running)
                       return true;
                   QProcess pactl;
                   pactl.setStandardOutputFile(QProcess::nullDevice());
                   pactl.setStandardErrorFile(QProcess::nullDevice());
                   pactl.start("pactl", {"--server", server, "info"});
                   return pactl.waitForFinished() && pactl.exitStatus() == QProcess::NormalExit &&
                          pactl.exitCode() == 0;
               }) &&
               process.state() == QProcess::Running;
    }
    ~SoundServer() {
        if (process.state() == QProcess::Running) {
            process.terminate();
            if (!process.waitForFinished(10000))
                process.kill();
            process.waitForFinished();
        }
    }
};

// What the sink plays, as 16-bit mono samples at 48 kHz, from start() until stop().
struct Listener {
    QProcess parec;
    QString file;

    bool start(const QString &server, const QString &path) {
        file = path;
        parec.setStandardOutputFile(file);
        parec.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        parec.start("parec", {"--server", server, "-d", "nowhere.monitor", "--format=s16le",
                              "--rate=48000", "--channels=1", "--raw", "--latency-msec=20"});
        return parec.waitForStarted();
    }
    QList<qint16> stop() {
        parec.terminate();
        parec.waitForFinished();
        QFile in(file);
        QList<qint16> samples;
        if (!in.open(QIODevice::ReadOnly))
            return samples;
        const QByteArray bytes = in.readAll();
        samples.resize(bytes.size() / 2);
        memcpy(samples.data(), bytes.constData(), size_t(samples.size()) * 2);
        return samples;
    }
};

// The level of one frequency in a window of samples (Goertzel).
double levelAt(const qint16 *x, int n, double frequency) {
    const double c = 2 * std::cos(2 * M_PI * frequency / kHeardRate);
    double s1 = 0, s2 = 0;
    for (int i = 0; i < n; ++i) {
        const double s0 = x[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - c * s1 * s2)) / n;
}

// The second of the file heard in each 50 ms of the recording; -1 for silence or no clear tone.
QList<int> secondsHeard(const QList<qint16> &samples) {
    constexpr int window = kHeardRate / 20;
    QList<int> heard;
    for (qsizetype at = 0; at + window <= samples.size(); at += window) {
        const qint16 *x = samples.constData() + at;
        int loudest = 0;
        for (int i = 0; i < window; ++i)
            loudest = std::max(loudest, std::abs(int(x[i])));
        if (loudest < 500) {
            heard.append(-1);
            continue;
        }
        int best = -1;
        double bestLevel = 0, total = 0;
        for (int k = 0; k < kSeconds; ++k) {
            const double level = levelAt(x, window, toneOf(k));
            total += level;
            if (level > bestLevel) {
                bestLevel = level;
                best = k;
            }
        }
        // One tone well above all the others together, or the window is a mix (a jump).
        heard.append(bestLevel > 0.6 * total ? best : -1);
    }
    return heard;
}

QString describe(const QList<int> &heard) {
    QStringList runs;
    for (qsizetype i = 0; i < heard.size();) {
        qsizetype j = i;
        while (j < heard.size() && heard[j] == heard[i])
            ++j;
        runs.append(QStringLiteral("%1×%2")
                        .arg(heard[i] < 0 ? QStringLiteral("-") : QString::number(heard[i]))
                        .arg(j - i));
        i = j;
    }
    return runs.join(' ');
}

// Writes the file: second k a sine of toneOf(k), AAC-LC at 48 kbit/s, 44.1 kHz, mono in .m4a,
// as the recorder makes them.
bool writeToneFile(const QString &raw, const QString &path) {
    QFile out(raw);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    const qint64 total = kFileMs * kFileRate / 1000;
    QByteArray pcm(total * 2, Qt::Uninitialized);
    auto *samples = reinterpret_cast<qint16 *>(pcm.data());
    double phase = 0;
    for (qint64 i = 0; i < total; ++i) {
        phase += 2 * M_PI * toneOf(int(i / kFileRate)) / kFileRate;
        samples[i] = qint16(12000 * std::sin(phase));
    }
    out.write(pcm);
    out.close();
    const QByteArray launch =
        QStringLiteral("filesrc location=\"%1\" ! rawaudioparse format=pcm pcm-format=s16le "
                       "sample-rate=%2 num-channels=1 ! audioconvert ! voaacenc bitrate=48000 ! "
                       "aacparse ! mp4mux ! filesink location=\"%3\"")
            .arg(raw)
            .arg(kFileRate)
            .arg(path)
            .toUtf8();
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(launch.constData(), &error);
    if (!pipeline) {
        g_clear_error(&error);
        return false;
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus *bus = gst_element_get_bus(pipeline);
    GstMessage *end = gst_bus_timed_pop_filtered(
        bus, 60 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool ok = end && GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS;
    if (end)
        gst_message_unref(end);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return ok;
}

// The file's length as GStreamer's discoverer reads it.
qint64 discoveredLength(const QString &path) {
    GError *error = nullptr;
    GstDiscoverer *discoverer = gst_discoverer_new(10 * GST_SECOND, &error);
    g_clear_error(&error);
    const QByteArray uri = QUrl::fromLocalFile(path).toEncoded();
    GstDiscovererInfo *info = gst_discoverer_discover_uri(discoverer, uri.constData(), &error);
    g_clear_error(&error);
    qint64 ms = -1;
    if (info && gst_discoverer_info_get_result(info) == GST_DISCOVERER_OK)
        ms = qint64(gst_discoverer_info_get_duration(info) / GST_MSECOND);
    if (info)
        g_object_unref(info);
    g_object_unref(discoverer);
    return ms;
}

Message voiceItem(const QString &id, const QString &path, qint64 statedMs) {
    Message m(id, "peer", false, "file", 1, MessageStatus::received, "peer",
              VoiceInfo{statedMs, QList<double>(40, 0.5)}.encode());
    m.setFileName("Voice message.m4a");
    m.setMime("audio/mp4");
    m.setFilePath(path);
    return m;
}
} // namespace

class TestVoiceSound : public QObject {
    Q_OBJECT

    std::unique_ptr<SoundServer> _sound;
    QTemporaryDir _files;
    QString _tone;

private slots:
    void initTestCase() {
        _sound = std::make_unique<SoundServer>();
        QVERIFY2(_sound->start(), "pulseaudio and parec are needed; run scripts/install-deps");
        // Before GStreamer is made ready, so that its sinks reach the test's server only.
        qputenv("PULSE_SERVER", _sound->server.toUtf8());
        VoiceRecorder::initGStreamer();
        _tone = _files.filePath("tone.m4a");
        QVERIFY(writeToneFile(_files.filePath("tone.raw"), _tone));
    }

    // A tap on the wave of a message that is not playing plays from the tapped point, never
    // from the beginning; a second tap while it plays jumps again, and the sound goes on from
    // there with the time moving.
    void twoSeeksPlayFromTheTappedPoints() {
        VoicePlayer *player = VoicePlayer::instance();
        const Message m = voiceItem("tone", _tone, kFileMs);
        Listener ear;
        QVERIFY(ear.start(_sound->server, _files.filePath("heard.raw")));
        // The sink's monitor is being recorded before anything plays.
        QVERIFY(eventually([&] { return QFileInfo(ear.file).size() > 0; }));

        await(player->seek(m, kFileMs, 5100.0 / kFileMs));
        QCOMPARE(player->current(), std::optional<QString>("tone"));
        QVERIFY(player->playing());
        QVERIFY(eventually([&] { return player->position() >= 5900; }));
        await(player->seek(m, kFileMs, 11100.0 / kFileMs));
        QVERIFY(player->position() >= 11100 && player->position() < 11900);
        QVERIFY(eventually([&] { return player->position() >= 12200; }));
        QVERIFY(player->playing());
        await(player->stopIfPlaying("tone"));
        const QList<int> heard = secondsHeard(ear.stop());

        // Runs of the second heard per 50 ms ("-" for silence or a mix), for the log.
        const QString said = describe(heard);
        qInfo("heard: %s", qPrintable(said));
        QVERIFY2(heard.count(5) >= 6, qPrintable(said));
        QVERIFY2(heard.count(11) >= 6, qPrintable(said));
        QVERIFY2(heard.indexOf(5) < heard.indexOf(11), qPrintable(said));
        // Nothing before the first tapped second was played.
        for (int k = 0; k < 5; ++k)
            QVERIFY2(!heard.contains(k), qPrintable(said));
    }

    // The bubble shows the length of the file, whatever the message says, rounded to seconds:
    // 14.8 s is "0:15" though the message claims 16 s.
    void theBubbleShowsTheFilesLength() {
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada");
        QQmlEngine engine;
        engine.addImportPath("qrc:/");
        QQmlComponent component(&engine, QUrl("qrc:/Tolvia/Conversation/VoiceBubble.qml"));
        QVERIFY2(component.isReady(), qPrintable(component.errorString()));
        std::unique_ptr<QObject> bubble(
            component.createWithInitialProperties({{"controller", QVariant::fromValue(a.c.get())},
                                                   {"messageId", "bubble"},
                                                   {"filePath", _tone},
                                                   {"ms", 16000.0}}));
        QVERIFY2(bubble, qPrintable(component.errorString()));
        auto *time = bubble->findChild<QObject *>("voiceTime");
        QVERIFY(time);
        const qint64 length = discoveredLength(_tone);
        QVERIFY2(std::abs(length - kFileMs) < 50, qPrintable(QString::number(length)));
        QCOMPARE(time->property("text").toString(), formatDuration(length));
        QCOMPARE(time->property("text").toString(), QStringLiteral("0:15"));
        // Without a file there is only what the message says.
        bubble->setProperty("filePath", "");
        QCOMPARE(time->property("text").toString(), QStringLiteral("Waiting for audio…"));
    }
};

QTEST_MAIN(TestVoiceSound)
#include "test_voice_sound.moc"
