// The sound players give their pipelines back: a ring, a chirp or a voice message that has ended
// or been stopped leaves nothing in memory, however many the process plays. The ringer's sounds
// are made, started and ended away from the thread that plays them, the program's event loop.
#include "audio_file_player.h"
#include "sound_player.h"

#include <QSignalSpy>
#include <QtTest>

#include <gst/gst.h>

#include <QHash>
#include <QMutex>
#include <QThread>

#include <atomic>

namespace {
// A tracer of the test's own follows every pipeline GStreamer makes in this process and counts
// those not finalised yet, by type name.
QHash<QString, int> aliveByType;
QMutex aliveLock; // the last reference may go on a streaming thread

struct PipelineCounter {
    GstTracer parent;
};
struct PipelineCounterClass {
    GstTracerClass parent;
};
G_DEFINE_TYPE(PipelineCounter, pipeline_counter, GST_TYPE_TRACER)

// What GStreamer was asked to do on the test's own thread, where the players live.
QThread *playersThread = nullptr;
std::atomic<int> madeThere{0};
std::atomic<int> changedThere{0};

void onElementNew(GObject *, guint64, GstElement *element) {
    if (QThread::currentThread() == playersThread)
        ++madeThere;
    if (!GST_IS_PIPELINE(element))
        return;
    const QString type = QString::fromUtf8(G_OBJECT_TYPE_NAME(element));
    QMutexLocker locked(&aliveLock);
    ++aliveByType[type];
    g_object_weak_ref(
        G_OBJECT(element),
        [](gpointer name, GObject *) {
            auto *type = static_cast<QString *>(name);
            QMutexLocker locked(&aliveLock);
            --aliveByType[*type];
            delete type;
        },
        new QString(type));
}

void onChangeState(GObject *, guint64, GstElement *, GstStateChange) {
    if (QThread::currentThread() == playersThread)
        ++changedThere;
}

void pipeline_counter_class_init(PipelineCounterClass *) {}
void pipeline_counter_init(PipelineCounter *self) {
    gst_tracing_register_hook(GST_TRACER(self), "element-new", G_CALLBACK(onElementNew));
    gst_tracing_register_hook(GST_TRACER(self), "element-change-state-pre",
                              G_CALLBACK(onChangeState));
}

int alive(const char *typeName) {
    QMutexLocker locked(&aliveLock);
    return aliveByType.value(QString::fromLatin1(typeName));
}

QString sound(const char *name) {
    return QStringLiteral(SOUNDS_FOLDER "/") + QLatin1String(name);
}
} // namespace

class TestPlayerLife : public QObject {
    Q_OBJECT
    gpointer _counter = nullptr;
private slots:
    void initTestCase() {
        gst_init(nullptr, nullptr);
        _counter = g_object_new(pipeline_counter_get_type(), nullptr);
        playersThread = QThread::currentThread();
    }

    void soundsLeaveNoPipeline() {
        const int before = alive("GstPipeline");
        SoundPlayer player;
        QSignalSpy ended(&player, &SoundPlayer::ended);
        for (int i = 0; i < 3; ++i) {
            player.play(sound("chirp-start.wav"), false);
            QTRY_COMPARE_WITH_TIMEOUT(ended.size(), i + 1, 30000);
            QCOMPARE(player.state(), SoundPlayer::State::Ended);
            QTRY_COMPARE(alive("GstPipeline"), before);
        }
        player.play(sound("ring.wav"), true);
        QTRY_VERIFY_WITH_TIMEOUT(player.rewinds() >= 1, 30000);
        player.stop();
        QTRY_COMPARE(alive("GstPipeline"), before);
    }

    // Each of these took the event loop for a good part of a frame, longer on a busy machine:
    // a chirp played out, a ring that goes round, a ring stopped and another sound after it.
    void soundsAreMadeAndEndedAwayFromThePlayer() {
        const int made = madeThere;
        const int changed = changedThere;
        SoundPlayer player;
        QSignalSpy ended(&player, &SoundPlayer::ended);
        player.play(sound("chirp-open.wav"), false);
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, 30000);
        player.play(sound("ring.wav"), true);
        QTRY_VERIFY_WITH_TIMEOUT(player.rewinds() >= 1, 30000);
        player.stop();
        player.play(sound("chirp-end.wav"), false);
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 2, 30000);
        QCOMPARE(player.error(), QString());
        QCOMPARE(madeThere - made, 0);
        QCOMPARE(changedThere - changed, 0);
    }

    void voiceMessagesLeaveNoPipeline() {
        const int before = alive("GstPlayBin");
        AudioFilePlayer player;
        QSignalSpy finished(&player, &AudioFilePlayer::finished);
        QSignalSpy failed(&player, &AudioFilePlayer::failed);
        for (int i = 0; i < 3; ++i) {
            player.play(sound("chirp-end.wav"));
            QTRY_COMPARE_WITH_TIMEOUT(finished.size(), i + 1, 30000);
            QVERIFY(failed.isEmpty());
            QTRY_COMPARE(alive("GstPlayBin"), before);
        }
        // Stopped halfway, and unloaded by a second play().
        player.play(sound("ring.wav"));
        QTRY_VERIFY_WITH_TIMEOUT(player.position() > 0, 30000);
        player.play(sound("ring.wav"), 500);
        QTRY_VERIFY_WITH_TIMEOUT(player.position() > 500, 30000);
        player.stop();
        QTRY_COMPARE(alive("GstPlayBin"), before);
    }
};

QTEST_GUILESS_MAIN(TestPlayerLife)
#include "test_player_life.moc"
