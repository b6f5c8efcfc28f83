// Voice messages: the recorder on GStreamer's test tone, what a recording sends under a clock of
// the test's own, the description a voice message carries, and the one player on a message that
// came from another device over loopback HTTP.
#include "calls/voice.h"
#include "calls/voice_player.h"
#include "calls/voice_recording.h"
#include "test_devices.h"

#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QtTest>

#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>

#include <atomic>
#include <cmath>

using namespace testing_devices;

// The expected description travels through the data table as a column, and QTest::addColumn and
// QFETCH handle values through Qt's meta-type system, which has to know the type.
Q_DECLARE_METATYPE(std::optional<VoiceInfo>)

namespace {
// A test tone whose loudness the test turns, through the source's "volume".
struct Tone {
    // A reference of the tone's own, so that the volume can still be set whatever the pipeline
    // does with the element. It is null until the factory has run, so setVolume belongs after the
    // recording's start.
    GstElement *source = nullptr;
    ~Tone() {
        if (source)
            gst_object_unref(source);
    }
    // The returned function keeps a pointer to this Tone, which therefore has to outlive the
    // recording that calls it. Called again, it drops the earlier element and follows the new one.
    VoiceRecorder::SourceFactory factory(double volume) {
        return [this, volume]() -> GstElement * {
            GstElement *made = gst_element_factory_make("audiotestsrc", nullptr);
            // A live source runs at the pace of the clock. Without it audiotestsrc delivers as
            // fast as the pipeline takes the sound, and the number of readings would no longer say
            // how much time has passed.
            g_object_set(made, "is-live", TRUE, "volume", volume, "wave", 0 /* sine */, nullptr);
            if (source)
                gst_object_unref(source);
            // A new element carries a floating reference, which the pipeline takes over on
            // adopting it. gst_object_ref adds a second one and leaves the floating one alone, so
            // the two owners release independently.
            source = GST_ELEMENT(gst_object_ref(made));
            return made;
        };
    }
    void setVolume(double volume) { g_object_set(source, "volume", volume, nullptr); }
};

// A live tone whose streaming thread the test can hold up once, as a starved machine does: the
// sound of that while is pushed late, in a burst, once the thread runs again.
struct StallingTone {
    // The test's thread sets the request and the streaming thread takes it, hence the atomics here
    // and below.
    std::atomic<int> stallMs{0};
    std::atomic<bool> stalled{false};
    static void onHandoff(GstElement *, GstBuffer *, gpointer data) {
        auto *self = static_cast<StallingTone *>(data);
        // The handler runs for buffer after buffer, but exchange(0) hands the request to one call:
        // with 900 stored, that call gets 900 and the next one gets 0 and passes straight on.
        if (const int ms = self->stallMs.exchange(0); ms > 0) {
            // Set before the sleep, so the test can wait for the hold to begin and act while it
            // lasts.
            self->stalled = true;
            // Sleeping here blocks the thread that carries the sound, before this buffer is pushed
            // on. g_usleep counts microseconds, so 900 ms becomes 900000.
            g_usleep(gulong(ms) * 1000);
        }
    }
    // Wraps the tone and an identity element in a bin that looks like a single source. The handler
    // gets this object's address, so the object must outlive the pipeline.
    VoiceRecorder::SourceFactory factory() {
        return [this]() -> GstElement * {
            GstElement *bin = gst_bin_new(nullptr);
            GstElement *tone = gst_element_factory_make("audiotestsrc", nullptr);
            GstElement *hold = gst_element_factory_make("identity", nullptr);
            g_object_set(tone, "is-live", TRUE, "volume", 0.5, nullptr);
            g_object_set(hold, "signal-handoffs", TRUE, nullptr);
            g_signal_connect(hold, "handoff", G_CALLBACK(onHandoff), this);
            gst_bin_add_many(GST_BIN(bin), tone, hold, nullptr);
            gst_element_link(tone, hold);
            // The bin can be linked from outside only through a pad of its own, so a ghost pad
            // stands in for the inner one. The ghost pad holds its own reference to its target,
            // and the one obtained here is given back.
            GstPad *out = gst_element_get_static_pad(hold, "src");
            gst_element_add_pad(bin, gst_ghost_pad_new("src", out));
            gst_object_unref(out);
            return bin;
        };
    }
};

// How a recording ended, filled in by follow(). Info and path come together on a send; a cancelled
// recording leaves both unset.
struct Recorded {
    std::optional<VoiceInfo> info;
    QString path;
    bool cancelled = false;
    // True for either ending, so a wait on it also stops when the recording fails, and the checks
    // after it tell which ending it was.
    bool over() const { return info || cancelled; }
};

// Call it before start(), so that an ending reported early is not missed. The recording is also
// the context object, so the connections go away with it.
void follow(VoiceRecording &recording, Recorded &out) {
    QObject::connect(&recording, &VoiceRecording::sent, &recording,
                     [&out](const VoiceInfo &info, const QString &path) {
                         out.info = info;
                         out.path = path;
                     });
    QObject::connect(&recording, &VoiceRecording::cancelled, &recording,
                     [&out] { out.cancelled = true; });
}

// What GStreamer's discoverer reads from a file: its length and its one audio stream.
struct FileFacts {
    // Stays -1 when the file cannot be read. No sent recording is shorter than 600 ms, so this
    // value cannot pass for a length within the 100 ms tolerance.
    qint64 ms = -1;
    QString caps;
    int rate = 0;
    int channels = 0;
    int streams = 0;
};

// Reads the file with GStreamer's own tool instead of the code under test, so that the two can be
// compared. The call blocks until the file is analysed or ten seconds have passed.
FileFacts discover(const QString &path) {
    FileFacts facts;
    GError *error = nullptr;
    GstDiscoverer *discoverer = gst_discoverer_new(10 * GST_SECOND, &error);
    // A GError pointer must be null when it is passed to a call that may set it. Clearing frees an
    // error and resets the pointer, which makes it fit for the second use below.
    g_clear_error(&error);
    // The discoverer takes a URI and not a path; the encoded form escapes spaces and other special
    // characters in the folder's name.
    const QByteArray uri = QUrl::fromLocalFile(path).toEncoded();
    GstDiscovererInfo *info = gst_discoverer_discover_uri(discoverer, uri.constData(), &error);
    g_clear_error(&error);
    // An info object can come back for a file that failed to parse, so its result is checked as
    // well as the pointer.
    if (info && gst_discoverer_info_get_result(info) == GST_DISCOVERER_OK) {
        // GStreamer counts in nanoseconds. The division drops the rest: 1650900000 ns gives 1650
        // ms.
        facts.ms = qint64(gst_discoverer_info_get_duration(info) / GST_MSECOND);
        GList *streams = gst_discoverer_info_get_audio_streams(info);
        facts.streams = int(g_list_length(streams));
        if (streams) {
            // The stream is borrowed from the list and is read before the list is freed below. The
            // format comes from the first stream; a second one would show in the count.
            auto *audio = GST_DISCOVERER_AUDIO_INFO(streams->data);
            facts.rate = int(gst_discoverer_audio_info_get_sample_rate(audio));
            facts.channels = int(gst_discoverer_audio_info_get_channels(audio));
            // The caps are a reference of our own and the text is allocated by GLib, so each is
            // released in its own way once QString has its copy.
            GstCaps *caps = gst_discoverer_stream_info_get_caps(GST_DISCOVERER_STREAM_INFO(audio));
            gchar *text = gst_caps_to_string(caps);
            facts.caps = QString::fromUtf8(text);
            g_free(text);
            gst_caps_unref(caps);
        }
        gst_discoverer_stream_info_list_free(streams);
    }
    if (info)
        g_object_unref(info);
    g_object_unref(discoverer);
    return facts;
}

// A message as it would come from a peer, with no file path set. The defaults are a MIME type and
// a kind that a voice message may have, so a test changes just the part it is about.
Message voiceItem(const QString &body, const QString &mime = "audio/mp4",
                  const QString &kind = "file") {
    Message m("v1", "peer", false, kind, 1, MessageStatus::received, "peer", body);
    m.setFileName("Voice message.m4a");
    m.setMime(mime);
    return m;
}

// Hidden and system entries count too, so a leftover under a dot name is noticed. A folder that
// does not exist gives the same empty list as an empty one.
QStringList filesIn(const QString &folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
}
} // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data fills the table for its
// namesake. The tests make their own devices and folders but share the one VoicePlayer, so those
// that use it leave it without a current message.
class TestVoice : public QObject {
    Q_OBJECT

private slots:
    // Runs once before the other slots. The source factories and discover() call GStreamer
    // directly, which must be initialised first.
    void initTestCase() { VoiceRecorder::initGStreamer(); }

    // Two kinds of bad input are told apart here: numbers out of range are clamped and the message
    // stays a voice message, while a wrong type or shape gives no description at all.
    void descriptionOfAMessage_data() {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("mime");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<std::optional<VoiceInfo>>("expected");
        const auto info = [](qint64 ms, QList<double> wave) {
            return std::optional<VoiceInfo>(VoiceInfo{ms, std::move(wave)});
        };
        const std::optional<VoiceInfo> none;
        QTest::newRow("recorded") << QString(R"({"voice":true,"ms":4200,"wave":[20,35,100,0]})")
                                  << QString("audio/mp4") << QString("file")
                                  << info(4200, {0.2, 0.35, 1.0, 0.0});
        QTest::newRow("without ms or wave") << QString(R"({"voice":true})") << QString("audio/mp4")
                                            << QString("file") << info(0, {});
        // Levels are hundredths held to 0 to 1: 150 would be 1.5 and becomes 1.0, -20 becomes 0.0,
        // and 1e300 ends at 1.0 as well.
        QTest::newRow("levels clamped")
            << QString(R"({"voice":true,"ms":1000,"wave":[150,-20,1e300]})") << QString("audio/mp4")
            << QString("file") << info(1000, {1.0, 0.0, 1.0});
        QTest::newRow("any audio type") << QString(R"({"voice":true,"ms":5})")
                                        << QString("audio/ogg") << QString("file") << info(5, {});
        // An explicit null counts as a missing key, unlike the text and object values further
        // down, which are refused.
        QTest::newRow("null ms and wave") << QString(R"({"voice":true,"ms":null,"wave":null})")
                                          << QString("audio/mp4") << QString("file") << info(0, {});
        QTest::newRow("not audio") << QString(R"({"voice":true,"ms":5})") << QString("video/mp4")
                                   << QString("file") << none;
        QTest::newRow("not a file") << QString(R"({"voice":true,"ms":5})") << QString("audio/mp4")
                                    << QString("text") << none;
        QTest::newRow("a caption")
            << QString("voice note") << QString("audio/mp4") << QString("file") << none;
        // The space is legal JSON, yet the body is refused: the description has to begin with its
        // brace.
        QTest::newRow("leading space")
            << QString(R"( {"voice":true})") << QString("audio/mp4") << QString("file") << none;
        QTest::newRow("voice false") << QString(R"({"voice":false,"ms":5})") << QString("audio/mp4")
                                     << QString("file") << none;
        // The flag must be the JSON value true; the text "true" does not do.
        QTest::newRow("voice as text") << QString(R"({"voice":"true","ms":5})")
                                       << QString("audio/mp4") << QString("file") << none;
        QTest::newRow("voice missing")
            << QString(R"({"ms":5,"wave":[1]})") << QString("audio/mp4") << QString("file") << none;
        QTest::newRow("broken JSON")
            << QString(R"({"voice":true,"ms":)") << QString("audio/mp4") << QString("file") << none;
        QTest::newRow("an array") << QString(R"([{"voice":true}])") << QString("audio/mp4")
                                  << QString("file") << none;
        QTest::newRow("ms as text") << QString(R"({"voice":true,"ms":"4200"})")
                                    << QString("audio/mp4") << QString("file") << none;
        QTest::newRow("wave as object") << QString(R"({"voice":true,"wave":{"0":5}})")
                                        << QString("audio/mp4") << QString("file") << none;
        QTest::newRow("wave with text") << QString(R"({"voice":true,"wave":[5,"x"]})")
                                        << QString("audio/mp4") << QString("file") << none;
        // A peer's numbers beyond any integer: the length stays defined and never negative.
        QTest::newRow("huge ms") << QString(R"({"voice":true,"ms":1e300})") << QString("audio/mp4")
                                 << QString("file") << info(qint64(1e15), {});
        QTest::newRow("negative ms") << QString(R"({"voice":true,"ms":-5000})")
                                     << QString("audio/mp4") << QString("file") << info(0, {});
        QTest::newRow("very negative ms") << QString(R"({"voice":true,"ms":-1e300})")
                                          << QString("audio/mp4") << QString("file") << info(0, {});
        // Five thousand arrays inside one another have to end in a plain refusal and not use up
        // the stack of the parser.
        QTest::newRow("deep nesting") << (QStringLiteral("{\"voice\":true,\"wave\":") +
                                          QString(5000, '[') + QString(5000, ']') + "}")
                                      << QString("audio/mp4") << QString("file") << none;
        // A null QString marks the row whose message has no body at all, which differs from an
        // empty text; the test resets the body for it.
        QTest::newRow("no body") << QString() << QString("audio/mp4") << QString("file") << none;
        // The waveform is 40 bars: a body with more is not a voice message, however many more.
        const auto bars = [](int count, const QString &level) {
            QStringList levels;
            for (int i = 0; i < count; ++i)
                levels.append(level);
            // With two bars of "50" this gives {"voice":true,"ms":3000,"wave":[50,50]}.
            return QStringLiteral(R"({"voice":true,"ms":3000,"wave":[%1]})")
                .arg(levels.join(QLatin1Char(',')));
        };
        QTest::newRow("40 bars") << bars(40, "50") << QString("audio/mp4") << QString("file")
                                 << info(3000, QList<double>(40, 0.5));
        // A body may be long because its numbers are written at length and still have the right
        // number of bars, so length by itself must not refuse this one.
        QTest::newRow("40 bars written at length")
            << bars(40, "50.000000000000001") << QString("audio/mp4") << QString("file")
            << info(3000, QList<double>(40, 0.5));
        QTest::newRow("41 bars") << bars(41, "50") << QString("audio/mp4") << QString("file")
                                 << none;
        // One million digits and 999999 commas, about two million characters from a peer, have to
        // be refused like the row with a single bar too many.
        QTest::newRow("a million bars")
            << bars(1000000, "7") << QString("audio/mp4") << QString("file") << none;
    }
    void descriptionOfAMessage() {
        QFETCH(QString, body);
        QFETCH(QString, mime);
        QFETCH(QString, kind);
        QFETCH(std::optional<VoiceInfo>, expected);
        Message message = voiceItem(body, mime, kind);
        // Building the message from a null QString would still give it a body, so the body is
        // taken away here.
        if (body.isNull())
            message.body.reset();
        const auto got = VoiceInfo::of(message);
        QCOMPARE(got.has_value(), expected.has_value());
        // The comparison above has shown that none was expected either; past this point both sides
        // hold a value.
        if (!got)
            return;
        QCOMPARE(got->ms, expected->ms);
        // Equal sizes first, as the loop indexes both lists with one counter.
        QCOMPARE(got->wave.size(), expected->wave.size());
        for (qsizetype i = 0; i < got->wave.size(); ++i)
            QVERIFY2(std::abs(got->wave[i] - expected->wave[i]) < 1e-9,
                     qPrintable(QString::number(i)));
    }

    // Compares the whole text, which fixes the order of the keys and the lack of spaces. Levels
    // are rounded to the nearest hundredth, 0.354 to 35 and 0.356 to 36, and clamped: 1.7 is
    // written as 100 and -0.3 as 0.
    void encodedKeysInOrder() {
        const VoiceInfo info{4200, {0.2, 0.354, 0.356, 1.0, 0.0, 1.7, -0.3}};
        QCOMPARE(info.encode(),
                 QStringLiteral(R"({"voice":true,"ms":4200,"wave":[20,35,36,100,0,100,0]})"));
        QCOMPARE((VoiceInfo{0, {}}.encode()), QStringLiteral(R"({"voice":true,"ms":0,"wave":[]})"));
        // What it writes reads back as it was, in whole hundredths.
        const auto back = VoiceInfo::of(voiceItem(info.encode()));
        QVERIFY(back);
        QCOMPARE(back->ms, 4200);
        // These lists are compared exactly, with no tolerance: a level of 35 has to read back as
        // the very double that 0.35 is.
        QCOMPARE(back->wave, (QList<double>{0.2, 0.35, 0.36, 1.0, 0.0, 1.0, 0.0}));
    }

    // Whatever the number of readings, 40 bars come out. Fewer readings are repeated, more are
    // gathered by their maximum, and none at all gives a flat line at 0.2.
    void levelsAndBars_data() {
        QTest::addColumn<QList<double>>("levels");
        QTest::addColumn<QList<double>>("bars");
        QTest::newRow("none") << QList<double>{} << QList<double>(40, 0.2);
        QTest::newRow("one") << QList<double>{0.7} << QList<double>(40, 0.7);
        QList<double> ten, tenBars;
        // With ten readings a reading covers 40 / 10 = 4 bars, so bars 4 to 7 all show the second
        // one, 0.2.
        for (int i = 0; i < 10; ++i) {
            ten.append(0.1 * (i + 1));
            for (int k = 0; k < 4; ++k)
                tenBars.append(0.1 * (i + 1));
        }
        QTest::newRow("ten, each four times") << ten << tenBars;
        QList<double> eighty, eightyBars;
        // Bar k covers readings 2k and 2k + 1, here 0.1 and 0.9. The expected 0.9 tells the
        // maximum from a mean, which would be 0.5.
        for (int i = 0; i < 80; ++i)
            eighty.append(i % 2 ? 0.9 : 0.1);
        for (int i = 0; i < 40; ++i)
            eightyBars.append(0.9);
        QTest::newRow("eighty, the louder of each pair") << eighty << eightyBars;
        QList<double> fortyOne(41, 0.1), fortyOneBars(40, 0.1);
        fortyOne[40] = 0.8; // the last bar takes the last two readings
        fortyOneBars[39] = 0.8;
        QTest::newRow("forty-one") << fortyOne << fortyOneBars;
    }
    void levelsAndBars() {
        QFETCH(QList<double>, levels);
        QFETCH(QList<double>, bars);
        // The readings are passed in directly, so this needs no recording and no GStreamer
        // pipeline.
        const QList<double> got = VoiceRecording::downsample(levels);
        QCOMPARE(got.size(), 40);
        for (int i = 0; i < 40; ++i)
            QVERIFY2(std::abs(got[i] - bars[i]) < 1e-9, qPrintable(QString::number(i)));
    }

    // Decibels become a bar height. The points fit a straight line, (dB + 50) / 50, held to 0.05
    // to 1: -25 gives 0.5, while -90 would give -0.8 and is raised to 0.05. Minus infinity is the
    // logarithm of zero, complete silence, and must end at the floor too.
    void levelOfAReading() {
        QCOMPARE(VoiceRecording::levelOf(-90), 0.05);
        QCOMPARE(VoiceRecording::levelOf(-50), 0.05);
        QCOMPARE(VoiceRecording::levelOf(-25), 0.5);
        QCOMPARE(VoiceRecording::levelOf(0), 1.0);
        QCOMPARE(VoiceRecording::levelOf(6), 1.0);
        QCOMPARE(VoiceRecording::levelOf(-INFINITY), 0.05);
    }

    // A quiet tone, then a loud one: an AAC-LC, 44.1 kHz, mono file as long as the time recorded
    // (within 100 ms), whose bars are low before the step and high after it.
    void recordsTheToneWithItsStep() {
        TestDevice dir;
        Environment env = dir.env();
        Tone tone;
        env.voiceSource = tone.factory(0.01); // about -40 dBFS
        VoiceRecording recording(env);
        Recorded out;
        follow(recording, out);
        recording.start();
        // The second condition ends the wait at once if the recording fails, and the next check
        // then reports it.
        QVERIFY(eventually([&] { return recording.levels().size() >= 15 || out.over(); }));
        QVERIFY(!out.over());
        tone.setVolume(0.9); // about -1 dBFS
        // The step is put in the middle by waiting for as many loud readings as there were quiet
        // ones. With 15 before it the recording ends at about 30, and the step falls near bar 20
        // of 40.
        const qsizetype before = recording.levels().size();
        QVERIFY(eventually([&] { return recording.levels().size() >= 2 * before; }));
        recording.send();
        QVERIFY(eventually([&] { return out.over(); }));
        QVERIFY(out.info);
        const QString folder = VoiceRecording::folderIn(env.supportDir);
        QCOMPARE(QFileInfo(out.path).absolutePath(), folder);
        QVERIFY(QFileInfo(out.path).fileName().startsWith("voice_"));

        const FileFacts facts = discover(out.path);
        QCOMPARE(facts.streams, 1);
        QVERIFY2(facts.caps.startsWith("audio/mpeg") && facts.caps.contains("mpegversion=(int)4"),
                 qPrintable(facts.caps));
        QVERIFY2(facts.caps.contains("profile=(string)lc"), qPrintable(facts.caps));
        QCOMPARE(facts.rate, 44100);
        QCOMPARE(facts.channels, 1);
        // The two lengths are close but not equal: AAC stores sound in frames of 1024 samples,
        // about 23 ms at 44.1 kHz, so a file cannot end at just any millisecond.
        QVERIFY2(std::abs(facts.ms - out.info->ms) <= 100,
                 qPrintable(QString("file %1 ms, recorded %2 ms").arg(facts.ms).arg(out.info->ms)));
        // The length the bubble shows is the file's own, read from its header.
        QCOMPARE(VoicePlayer::lengthOf(out.path), std::optional<qint64>(facts.ms));
        QVERIFY(!VoicePlayer::lengthOf(out.path + ".missing"));

        const QList<double> &bars = out.info->wave;
        QCOMPARE(bars.size(), 40);
        // Bars 15 to 24 are left unchecked, as the step may fall a little to either side of the
        // middle. A tone at -40 dB gives (-40 + 50) / 50 = 0.2, well below the limit of 0.35.
        for (int i = 0; i < 15; ++i)
            QVERIFY2(bars[i] < 0.35, qPrintable(QString("bar %1: %2").arg(i).arg(bars[i])));
        for (int i = 25; i < 40; ++i)
            QVERIFY2(bars[i] > 0.9, qPrintable(QString("bar %1: %2").arg(i).arg(bars[i])));
    }

    // Send pressed while the source is behind the clock: the file still holds the sound up to the
    // press, which the source pushes once it runs again, instead of ending where the source was.
    void recordsUpToThePressWhenTheSourceIsBehind() {
        TestDevice dir;
        Environment env = dir.env();
        StallingTone tone;
        env.voiceSource = tone.factory();
        VoiceRecording recording(env);
        Recorded out;
        follow(recording, out);
        recording.start();
        QVERIFY(eventually([&] { return recording.levels().size() >= 12 || out.over(); }));
        QVERIFY(!out.over());
        // Asks for the hold; it begins with the next buffer, which is why the following line waits
        // for it.
        tone.stallMs = 900;
        QVERIFY(eventually([&] { return tone.stalled.load(); }));
        // The press then comes some 500 ms into a hold of 900 ms. A file ending where the source
        // stood would be about half a second short, far beyond the 100 ms allowed below.
        QTest::qWait(500);
        recording.send();
        QVERIFY(eventually([&] { return out.over(); }));
        QVERIFY(out.info);
        const FileFacts facts = discover(out.path);
        QVERIFY2(std::abs(facts.ms - out.info->ms) <= 100,
                 qPrintable(QString("file %1 ms, recorded %2 ms").arg(facts.ms).arg(out.info->ms)));
    }

    // Under the test's clock: 599 ms is dropped with its file, 600 ms is sent, and a recording
    // that reaches five minutes sends itself.
    void whatARecordingSends_data() {
        QTest::addColumn<qint64>("length");
        QTest::addColumn<bool>("pressSend");
        QTest::addColumn<bool>("sent");
        QTest::newRow("599 ms is dropped") << qint64(599) << true << false;
        QTest::newRow("600 ms is sent") << qint64(600) << true << true;
        // Nobody presses send in this row; the recording has to notice the limit from the clock.
        QTest::newRow("300 s sends itself") << qint64(300000) << false << true;
    }
    void whatARecordingSends() {
        QFETCH(qint64, length);
        QFETCH(bool, pressSend);
        QFETCH(bool, sent);
        TestDevice dir;
        Environment env = dir.env();
        qint64 clock = 1700000000000;
        // The clock is captured by reference, so moving the variable later moves the recording's
        // time. It stands still in between, which makes the lengths exact to the millisecond.
        env.now = [&clock] { return clock; };
        VoiceRecording recording(env);
        Recorded out;
        follow(recording, out);
        recording.start();
        // A first reading shows that sound is flowing and the recording has begun. Moving the
        // clock before that could also move its start.
        QVERIFY(eventually([&] { return !recording.levels().isEmpty() || out.over(); }));
        QVERIFY(!out.over());
        // Five minutes pass in one step, while hardly any sound has been recorded in real time.
        clock += length;
        if (pressSend)
            recording.send();
        QVERIFY(eventually([&] { return out.over(); }));
        QCOMPARE(bool(out.info), sent);
        QCOMPARE(out.cancelled, !sent);
        const QString folder = VoiceRecording::folderIn(env.supportDir);
        if (sent) {
            // Exactly the step of the clock: the length sent is measured with env.now and not
            // taken from the sound in the file.
            QCOMPARE(out.info->ms, length);
            QCOMPARE(out.info->wave.size(), 40);
            QVERIFY(QFileInfo::exists(out.path));
            QCOMPARE(filesIn(folder), QStringList{QFileInfo(out.path).fileName()});
        } else {
            QCOMPARE(filesIn(folder), QStringList{});
        }
        // Once over, nothing more: neither another send nor a discard.
        recording.send();
        recording.discard();
        // Gives late events a chance to arrive. A cancel after a send would set the flag, and a
        // send after a cancel would fill in the info, so the two checks below would see either.
        QTest::qWait(50);
        QCOMPARE(bool(out.info), sent);
        QCOMPARE(out.cancelled, !sent);
    }

    // Discarding, a source that cannot be opened, and a stop whose end of stream never reaches
    // the file (no index written): nothing is sent and no file stays behind.
    void whatIsNotSent_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("discarded") << "discard";
        QTest::newRow("no source") << "no source";
        QTest::newRow("source fails to open") << "unopenable";
        QTest::newRow("stopped without its end of stream") << "no eos";
        QTest::newRow("the bar goes away") << "destroyed";
    }
    // The cases differ in how the recording is brought to an end and share the checks at the
    // bottom: no info, and an empty folder.
    void whatIsNotSent() {
        QFETCH(QString, how);
        TestDevice dir;
        Environment env = dir.env();
        // Set by one case alone, when its factory runs, and it then holds a reference that is
        // released near the end.
        GstElement *gate = nullptr;
        if (how == "no source") {
            env.voiceSource = [] { return static_cast<GstElement *>(nullptr); };
        } else if (how == "unopenable") {
            // A sound server that is not there, as on a machine without one.
            env.voiceSource = [] {
                GstElement *source = gst_element_factory_make("pulsesrc", nullptr);
                // The element itself can be made; the failure comes when it is opened. A socket
                // path that does not exist gives the same result on a machine that does have a
                // sound server.
                g_object_set(source, "server", "unix:/nonexistent/socket", nullptr);
                return source;
            };
        } else if (how == "no eos") {
            // The tone through a valve the test closes: the end of stream goes no further.
            env.voiceSource = [&gate] {
                GError *error = nullptr;
                // TRUE asks for ghost pads on the unlinked ends, so the bin can be linked like a
                // single source. The valve's name is how the test finds it again.
                GstElement *bin = gst_parse_bin_from_description(
                    "audiotestsrc is-live=true ! valve name=gate", TRUE, &error);
                g_clear_error(&error);
                gate = gst_bin_get_by_name(GST_BIN(bin), "gate");
                return bin;
            };
        }
        const QString folder = VoiceRecording::folderIn(env.supportDir);
        // On the heap, so that the last case can destroy the recording in the middle of the test.
        auto recording = std::make_unique<VoiceRecording>(env);
        Recorded out;
        follow(*recording, out);
        recording->start();
        // These two end by themselves after start(), with no call from the test.
        if (how == "no source" || how == "unopenable") {
            QVERIFY(eventually([&] { return out.over(); }));
        } else {
            QVERIFY(eventually([&] { return recording->levels().size() >= 5; }));
            // The file must exist now; otherwise the empty folder at the end would prove nothing
            // about its removal.
            QCOMPARE(filesIn(folder).size(), 1);
            if (how == "discard") {
                recording->discard();
                QVERIFY(eventually([&] { return out.over(); }));
            } else if (how == "no eos") {
                // Closed before send(), so that the end of stream meets a shut valve. The
                // recording then has to give up by itself within the time eventually() allows.
                g_object_set(gate, "drop", TRUE, nullptr);
                recording->send();
                QVERIFY(eventually([&] { return out.over(); }));
            } else {
                // There is no wait after this: the file has to be gone by the time the destructor
                // returns.
                recording.reset();
            }
        }
        if (gate)
            gst_object_unref(gate);
        QVERIFY(!out.info);
        // Destroying the recording is silent, as nobody is left to tell; the other cases report
        // that they were cancelled.
        QCOMPARE(out.cancelled, how != "destroyed");
        QCOMPARE(filesIn(folder), QStringList{});
    }

    // Recordings go to a folder only the owner may enter, also when it was there before with
    // looser rights.
    void recordingsFolderIsTheOwnersOnly() {
        TestDevice dir;
        const Environment env = dir.env();
        const QString folder = env.supportDir + "/recordings";
        QVERIFY(QDir().mkpath(folder));
        // Starts from a folder that everyone may enter and list, so the test shows that folderIn()
        // tightens an existing folder and not just one it creates.
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                          QFileDevice::ExeOther | QFileDevice::ReadGroup |
                                          QFileDevice::ExeGroup);
        QCOMPARE(VoiceRecording::folderIn(env.supportDir), folder);
        // The mask keeps the group and other bits, and the result must be empty. The owner's own
        // rights are not compared.
        QCOMPARE(QFileInfo(folder).permissions() &
                     (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                      QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther),
                 QFileDevice::Permissions());
        QVERIFY(!QDir(folder).absolutePath().startsWith(QDir::tempPath() + "/voice_"));
    }

    // A voice message that cannot be sent (its copy into the attachment folder fails) says so to
    // the caller and takes its recording with it; the recordings folder keeps nothing.
    void aFailedSendLeavesNoRecording() {
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada"), b(network, "b", "Bo");
        meet({&a, &b});
        VoiceRecording recording(a.env);
        Recorded out;
        follow(recording, out);
        recording.start();
        QVERIFY(eventually([&] { return recording.levels().size() >= 10; }));
        recording.send();
        QVERIFY(eventually([&] { return out.over(); }));
        QVERIFY(out.info);
        const QString folder = QFileInfo(out.path).absolutePath();
        // Shows that the recording is on disk before the failed send, so its absence afterwards is
        // the work of sendVoice.
        QCOMPARE(filesIn(folder).size(), 1);
        // A file where the attachment folder was: no copy can be made there, not even by root.
        const QString files = a->store->filesDir();
        // The folder has to go first, as a file cannot be opened for writing under the name of an
        // existing directory.
        QVERIFY(QDir(files).removeRecursively());
        QFile blocker(files);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const qsizetype before = a->thread(b.id()).size();
        bool failed = false;
        // await() throws here what sendVoice failed with, and catching it turns the failure into a
        // value to check.
        try {
            await(a->sendVoice(b.id(), *out.info, out.path, std::nullopt));
        } catch (const std::exception &) {
            failed = true;
        }
        QVERIFY(failed);
        // The failed send must not leave a half-made message in the conversation either.
        QCOMPARE(a->thread(b.id()).size(), before);
        QVERIFY(!QFileInfo::exists(out.path));
        QCOMPARE(filesIn(folder), QStringList{});
    }

    // A recording goes to another device as a voice message, which plays there, reports its
    // position, and ends; played again, deleting it for everyone stops it, and so does hiding
    // one's own copy.
    void aVoiceMessagePlaysOnTheOtherDeviceUntilDeleted() {
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada"), b(network, "b", "Bo");
        meet({&a, &b});

        // Makes a finished recording with at least the given number of readings. QVERIFY returns
        // without a value and cannot be used in a lambda that has a result, so a failure comes
        // back as a Recorded without info, and the caller checks that.
        auto record = [&](int readings) {
            VoiceRecording recording(a.env);
            Recorded out;
            follow(recording, out);
            recording.start();
            if (!eventually([&] { return recording.levels().size() >= readings; }))
                return out;
            recording.send();
            eventually([&] { return out.over(); });
            return out;
        };
        const Recorded first = record(20); // some 1.6 s
        QVERIFY(first.info);
        // From here the recording's file is sendVoice's to dispose of, on success as well as on
        // failure.
        await(a->sendVoice(b.id(), *first.info, first.path, std::nullopt));
        QVERIFY(!QFileInfo::exists(first.path)); // the item keeps its own copy
        const auto sent = a->thread(b.id()).last();
        QCOMPARE(sent->fileName(), std::optional<QString>("Voice message.m4a"));
        QCOMPARE(sent->mime(), std::optional<QString>("audio/mp4"));
        QCOMPARE(sent->body, std::optional<QString>(first.info->encode()));

        // The message can be there before its file is, so the wait is for the file path; without
        // one the player has nothing to play.
        QVERIFY(eventually([&] {
            const auto got = b->messageById(sent->id);
            return got && got->filePath();
        }));
        const auto got = b->messageById(sent->id);
        const auto info = VoiceInfo::of(*got);
        QVERIFY(info);
        QCOMPARE(info->ms, first.info->ms);

        VoicePlayer *player = VoicePlayer::instance();
        QList<qint64> positions;
        QList<bool> playingSeen;
        const auto watch = QObject::connect(player, &VoicePlayer::changed, player, [&] {
            // The player goes back to position 0 when it lets go of a message. Leaving zeros out
            // keeps that reset from breaking the rising order checked below.
            if (player->current() == got->id && player->position() > 0)
                positions.append(player->position());
            playingSeen.append(player->playing());
        });
        await(player->toggle(*got));
        QCOMPARE(player->current(), std::optional<QString>(got->id));
        QVERIFY(player->playing());
        // To the end: it moved forward on the way and let go of the message.
        QVERIFY2(eventually([&] { return !player->current(); }),
                 qPrintable(QString::number(player->audio().position())));
        QVERIFY(!player->playing());
        QCOMPARE(player->position(), 0);
        QVERIFY2(!positions.isEmpty(), "no position events while playing");
        QVERIFY(std::is_sorted(positions.begin(), positions.end()));
        // A quarter of the length, some 400 ms of 1600, asks for real progress without depending
        // on how often the player reports or how near the end its last report comes.
        QVERIFY(positions.last() > info->ms / 4);

        // Deleted for everyone while it plays on Bo's device.
        await(player->toggle(*got));
        // Waits until sound is really playing, so that the deletion meets a running player and not
        // one still starting.
        QVERIFY(eventually([&] { return player->position() > 0; }));
        await(a->deleteForEveryone(sent));
        QVERIFY(eventually([&] { return b->messageById(sent->id)->deleted; }));
        // Checked without waiting: once Bo's copy is marked as deleted, the player must already
        // have let go of it.
        QVERIFY(!player->current());
        QVERIFY(!player->playing());
        QCOMPARE(player->position(), 0);

        // Ada plays her own and deletes it for herself only.
        const Recorded second = record(10);
        QVERIFY(second.info);
        await(a->sendVoice(b.id(), *second.info, second.path, std::nullopt));
        const auto own = a->thread(b.id()).last();
        QVERIFY(own->filePath());
        await(player->toggle(*own));
        QCOMPARE(player->current(), std::optional<QString>(own->id));
        await(a->deleteForMe(own));
        // Again no wait, as the player has to be stopped by the time deleteForMe is done.
        QVERIFY(!player->current());
        // The player outlives this test, and the watcher refers to local variables, so the
        // connection must not remain.
        QObject::disconnect(watch);
    }

    // A disappearing voice message that expires while it plays stops playing.
    void anExpiringMessageStopsPlaying() {
        FakeDnsSdNetwork network;
        qint64 clock = QDateTime::currentMSecsSinceEpoch();
        Node a(network, "a", "Ada", &clock);
        VoiceRecording recording(a.env);
        Recorded out;
        follow(recording, out);
        recording.start();
        // Some two seconds of sound. It has to last through both purges below, as a message that
        // ended by itself would fail the check between them.
        QVERIFY(eventually([&] { return recording.levels().size() >= 25; }));
        // The test's clock stood still while the tone was recorded. Without this step the length
        // would be 0 ms and the recording would be dropped for being under 600 ms.
        clock += 2000;
        recording.send();
        QVERIFY(eventually([&] { return out.over(); }));
        QVERIFY(out.info);
        auto item = std::make_shared<Message>(newId(), "peer", false, "file", clock,
                                              MessageStatus::received, "peer", out.info->encode());
        item->setFileName("Voice message.m4a");
        item->setMime("audio/mp4");
        item->setFilePath(out.path);
        item->setTtl(60);
        // Puts the message straight into the device's own records, with no peer involved, where
        // messageById and the purge can find it.
        a->_index(item);
        VoicePlayer *player = VoicePlayer::instance();
        await(player->toggle(*item));
        QCOMPARE(player->current(), std::optional<QString>(item->id));
        // Half of the 60 seconds have passed: the purge must leave the message and its playback
        // alone.
        clock += 30000;
        await(a->_purgeExpired());
        QCOMPARE(player->current(), std::optional<QString>(item->id));
        // Now 30000 + 31000 = 61000 ms have passed, one second beyond the message's time.
        clock += 31000;
        await(a->_purgeExpired());
        QVERIFY(!a->messageById(item->id));
        QVERIFY(!player->current());
        QVERIFY(!player->playing());
    }

    // Tapping the waveform of a message that is not playing starts it at the tapped point.
    void seekStartsTheMessageThere() {
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada");
        VoiceRecording recording(a.env);
        Recorded out;
        follow(recording, out);
        recording.start();
        QVERIFY(eventually([&] { return recording.levels().size() >= 25; }));
        recording.send();
        QVERIFY(eventually([&] { return out.over(); }));
        QVERIFY(out.info);
        Message m = voiceItem(out.info->encode());
        m.id = "seeked";
        m.setFilePath(out.path);
        VoicePlayer *player = VoicePlayer::instance();
        // The player is shared by the whole run, so anything left playing by an earlier test is
        // stopped first.
        await(player->stopIfPlaying(player->current().value_or(QString())));
        await(player->seek(m, out.info->ms, 0.5));
        QCOMPARE(player->current(), std::optional<QString>("seeked"));
        QVERIFY(player->playing());
        // The point asked for is half the length, for example 1000 ms of 2000. The one millisecond
        // of slack allows for rounding.
        QVERIFY(player->position() >= out.info->ms / 2 - 1);
        // The player reports the new position at once, while the audio underneath may take a
        // moment to get there, hence the wait.
        QVERIFY(eventually([&] { return player->audio().position() >= out.info->ms / 2; }));
        // Stopping is tied to the message's id: another id changes nothing, so deleting one
        // message does not silence a different one.
        await(player->stopIfPlaying("another"));
        QCOMPARE(player->current(), std::optional<QString>("seeked"));
        await(player->stopIfPlaying("seeked"));
        QVERIFY(!player->current());
        // A message whose file has not arrived does not play.
        m.setFilePath(std::nullopt);
        // The call completes without an exception and leaves the player without a current message.
        await(player->toggle(m));
        QVERIFY(!player->current());
    }
};

// Supplies main() with an application object, whose event loop the timers, signals and waits in
// these tests rely on.
QTEST_MAIN(TestVoice)
#include "test_voice.moc"
