// Voice messages, each against a plain gst-launch-1.0 pipeline of the same elements started in
// the same run: from the tap on the microphone to the first level reading (the recording bar
// moves), and from the tap on send to the item queued (the end of stream has reached the file,
// its index is written, the item is stored and its delivery started). The source is the test
// tone, so the figures do not depend on a sound card. Each figure is the median of its runs.

#include "bench_devices.h"
#include "bench_quick.h"
#include "calls/voice_recording.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;
const int kRuns = benchSize(7, 1);

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

// The same elements as the recorder, from the command line; -m prints each bus message and -e
// turns an interrupt into the end of stream.
QStringList launchArguments(const QString &file) {
    return QStringList{"-m",
                       "-e",
                       "audiotestsrc",
                       "is-live=true",
                       "volume=0.3",
                       "!",
                       "level",
                       "interval=80000000",
                       "!",
                       "audioconvert",
                       "!",
                       "audioresample",
                       "!",
                       "audio/x-raw,rate=44100,channels=1",
                       "!",
                       "voaacenc",
                       "bitrate=48000",
                       "!",
                       "aacparse",
                       "!",
                       "mp4mux",
                       "!",
                       "filesink",
                       "location=" + file};
}

struct Times {
    double start = -1; // ms to the first level reading
    double stop = -1;  // ms from the stop to the file complete (and, for the app, queued)
};

Times plainPipeline(const QString &folder, int n) {
    QProcess launch;
    launch.setProcessChannelMode(QProcess::MergedChannels);
    const QString file = folder + QStringLiteral("/plain_%1.m4a").arg(n);
    const auto tapped = Clock::now();
    launch.start(QStringLiteral("gst-launch-1.0"), launchArguments(file));
    Times pair;
    QByteArray seen;
    while (launch.state() != QProcess::NotRunning && pair.start < 0) {
        launch.waitForReadyRead(20);
        seen += launch.readAll();
        if (seen.contains("element/GstLevel") || seen.contains("level, endtime"))
            pair.start = msSince(tapped);
    }
    // As long again as the app records, so both files are alike.
    QTest::qWait(600);
    const auto stopped = Clock::now();
    ::kill(pid_t(launch.processId()), SIGINT);
    if (launch.waitForFinished(10000) && launch.exitCode() == 0)
        pair.stop = msSince(stopped);
    return pair;
}

Times app(AppController &a, const QString &to) {
    Times pair;
    VoiceRecording recording(a.environment());
    std::optional<std::pair<VoiceInfo, QString>> result;
    bool cancelled = false;
    QObject::connect(
        &recording, &VoiceRecording::sent, &recording,
        [&](const VoiceInfo &info, const QString &path) { result = std::make_pair(info, path); });
    QObject::connect(&recording, &VoiceRecording::cancelled, &recording, [&] { cancelled = true; });
    const auto tapped = Clock::now();
    QObject::connect(&recording, &VoiceRecording::changed, &recording, [&] {
        if (pair.start < 0 && !recording.levels().isEmpty())
            pair.start = msSince(tapped);
    });
    recording.start();
    if (!QTest::qWaitFor([&] { return pair.start >= 0 || cancelled; }, 10000) || cancelled)
        return {};
    QTest::qWait(600);
    const auto stopped = Clock::now();
    recording.send();
    if (!QTest::qWaitFor([&] { return result || cancelled; }, 10000) || !result)
        return {};
    await(a.sendVoice(to, result->first, result->second, std::nullopt));
    pair.stop = msSince(stopped);
    return pair;
}
} // namespace

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    QTemporaryDir folder(QDir::currentPath() + QStringLiteral("/voice-XXXXXX"));
    Pair devices;
    std::vector<double> appStart, appStop, plainStart, plainStop;
    for (int i = 0; i < kRuns; ++i) {
        const Times plain = plainPipeline(folder.path(), i);
        const Times ours = app(*devices.a.controller, devices.b->selfId());
        if (plain.start < 0 || plain.stop < 0 || ours.start < 0 || ours.stop < 0) {
            std::fprintf(stderr, "a recording failed (gst-launch %.1f/%.1f, app %.1f/%.1f)\n",
                         plain.start, plain.stop, ours.start, ours.stop);
            return 1;
        }
        plainStart.push_back(plain.start);
        plainStop.push_back(plain.stop);
        appStart.push_back(ours.start);
        appStop.push_back(ours.stop);
    }
    std::printf("voice start, tap to first level reading: %.1f ms (gst-launch-1.0 of the same "
                "pipeline %.1f ms, %.2fx), median of %d\n",
                median(appStart), median(plainStart), median(plainStart) / median(appStart), kRuns);
    std::printf("voice stop, send to item queued: %.1f ms (gst-launch-1.0 end of stream to exit "
                "%.1f ms, %.2fx), median of %d\n",
                median(appStop), median(plainStop), median(plainStop) / median(appStop), kRuns);
    return 0;
}
