// The voice recorder gives its pipeline back, with the encoder, muxer and file sink in it, however
// a recording ends: a process that records many voice messages keeps none of them.
#include "voice_recorder.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <gst/gst.h>

#include <atomic>
#include <memory>
#include <utility>

namespace {
// The recorder's pipelines that are not finalised yet, followed through the test tone it is
// given: the tone's parent is the recorder's pipeline. The count is the process's, so that a
// pipeline that outlives its row cannot call back into a row already gone.
std::atomic<int> pipelinesAlive{0};

struct Pipelines {
    GstElement *lastSource = nullptr;

    VoiceRecorder::SourceFactory factory() {
        return [this]() -> GstElement * {
            GstElement *tone = gst_element_factory_make("audiotestsrc", nullptr);
            g_object_set(tone, "is-live", TRUE, nullptr);
            lastSource = tone;
            return tone;
        };
    }
    // Called right after start(), while the pipeline holds the tone.
    bool followLast() {
        GstObject *pipeline =
            lastSource ? gst_object_get_parent(GST_OBJECT(std::exchange(lastSource, nullptr)))
                       : nullptr;
        if (!pipeline || !GST_IS_PIPELINE(pipeline)) {
            if (pipeline)
                gst_object_unref(pipeline);
            return false;
        }
        ++pipelinesAlive;
        g_object_weak_ref(
            G_OBJECT(pipeline), [](gpointer, GObject *) { --pipelinesAlive; }, nullptr);
        gst_object_unref(pipeline);
        return true;
    }
};

enum class End { Stop, Cancel, Destroy };
} // namespace

Q_DECLARE_METATYPE(End)

class TestVoiceRecorderLife : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { VoiceRecorder::initGStreamer(); }

    void endedRecordingsLeaveNoPipeline_data() {
        QTest::addColumn<End>("end");
        QTest::addColumn<int>("recordings");
        QTest::newRow("stopped with its file") << End::Stop << 1;
        QTest::newRow("cancelled") << End::Cancel << 1;
        QTest::newRow("recorder destroyed while recording") << End::Destroy << 1;
        QTest::newRow("three in turn on one recorder") << End::Stop << 3;
    }
    void endedRecordingsLeaveNoPipeline() {
        QFETCH(End, end);
        QFETCH(int, recordings);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const int before = pipelinesAlive.load();
        Pipelines pipelines;
        auto recorder = std::make_unique<VoiceRecorder>(pipelines.factory());
        QSignalSpy amplitude(recorder.get(), &VoiceRecorder::amplitude);
        QSignalSpy stopped(recorder.get(), &VoiceRecorder::stopped);
        for (int i = 0; i < recordings; ++i) {
            const QString path = dir.filePath(QStringLiteral("voice_%1.m4a").arg(i));
            QVERIFY2(recorder->start(path), qPrintable(recorder->error()));
            QVERIFY(pipelines.followLast());
            // A few readings in: state changes, levels and the stream's start are on the bus.
            amplitude.clear();
            QTRY_VERIFY_WITH_TIMEOUT(amplitude.size() >= 3, 30000);
            switch (end) {
            case End::Stop:
                recorder->stop();
                QTRY_COMPARE_WITH_TIMEOUT(stopped.size(), i + 1, 30000);
                QCOMPARE(stopped.last().at(0).toString(), path);
                QVERIFY(QFileInfo(path).size() > 0);
                break;
            case End::Cancel:
                recorder->cancel();
                QVERIFY(!QFileInfo::exists(path));
                break;
            case End::Destroy:
                break;
            }
            // A recording that has ended gives its pipeline back once the loop has delivered
            // the bus's last messages, while the recorder lives on.
            if (end != End::Destroy)
                QTRY_COMPARE(pipelinesAlive.load(), before);
        }
        recorder.reset();
        QTRY_COMPARE(pipelinesAlive.load(), before);
    }
};

QTEST_GUILESS_MAIN(TestVoiceRecorderLife)
#include "test_voice_recorder_life.moc"
