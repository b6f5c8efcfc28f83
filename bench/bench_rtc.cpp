// The WebRTC layer in one process: two connections on test sources, each with a platform of its
// own, trading descriptions and candidates directly. Set-up is timed from the offer's creation to
// both sides connected, over a series of fresh connections; the cost of a running connection is
// the process's CPU time over wall time while a voice or a 720p30 video connection runs (both
// sides' capture, encoding, decoding and, for video, the pictures handed to a renderer). The cost
// of a microphone's voice processing (echo cancellation against what the output plays, noise
// suppression, gain) is the difference between a voice connection whose sides capture through it
// and the same connection with it off, both with a live source in the microphone's place
// and another in the place of the output's monitor.

#include "bench_quick.h"
#include "gst_platform.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

using namespace rtc;

namespace {
struct Side {
    std::shared_ptr<GstPlatform> platform;
    std::unique_ptr<PeerConnection> pc;
    std::shared_ptr<MediaStream> stream;
    QList<std::shared_ptr<RemoteTrack>> remote;
    QList<IceCandidate> early;
    bool remoteSet = false;
};

struct Link {
    Side a, b;

    Link(const GstPlatform::Sources &sa, const GstPlatform::Sources &sb) {
        a.platform = std::make_shared<GstPlatform>(sa);
        b.platform = std::make_shared<GstPlatform>(sb);
        wire(a, b);
        wire(b, a);
    }

    static void wire(Side &from, Side &to) {
        from.pc = from.platform->createPeerConnection();
        QObject::connect(from.pc.get(), &PeerConnection::remoteTrack, from.pc.get(),
                         [&from](std::shared_ptr<RemoteTrack> t) { from.remote << t; });
        QObject::connect(from.pc.get(), &PeerConnection::iceCandidate, from.pc.get(),
                         [&from, &to](const IceCandidate &c) {
                             if (c.candidate.isEmpty())
                                 return;
                             if (to.remoteSet)
                                 QCoro::waitFor(to.pc->addIceCandidate(c));
                             else
                                 from.early << c;
                         });
    }

    static void open(Side &side, const Constraints &constraints) {
        side.stream = QCoro::waitFor(side.platform->getUserMedia(constraints));
        for (const auto &track : side.stream->tracks())
            side.pc->addTrack(track, side.stream);
    }

    static void flush(Side &from, Side &to) {
        to.remoteSet = true;
        for (const auto &c : std::exchange(from.early, {}))
            QCoro::waitFor(to.pc->addIceCandidate(c));
    }

    // Milliseconds from the offer's creation to both sides connected; -1 when they did not.
    double connect() {
        QElapsedTimer clock;
        clock.start();
        const auto offer = QCoro::waitFor(a.pc->createOffer());
        QCoro::waitFor(a.pc->setLocalDescription(offer));
        QCoro::waitFor(b.pc->setRemoteDescription(offer));
        flush(a, b);
        const auto answer = QCoro::waitFor(b.pc->createAnswer());
        QCoro::waitFor(b.pc->setLocalDescription(answer));
        QCoro::waitFor(a.pc->setRemoteDescription(answer));
        flush(b, a);
        const bool up = QTest::qWaitFor(
            [this] {
                return a.pc->state() == PeerConnection::State::Connected &&
                       b.pc->state() == PeerConnection::State::Connected;
            },
            20000);
        return up ? double(clock.nsecsElapsed()) / 1e6 : -1;
    }
};

GstPlatform::Sources tone(double hz) {
    GstPlatform::Sources sources;
    sources.toneHz = hz;
    sources.video = QStringLiteral("videotestsrc is-live=true horizontal-speed=4");
    sources.playRemoteAudio = false;
    return sources;
}

// A microphone and an output's monitor of live test sources, so that capture goes through the
// voice processing as a device's microphone does.
GstPlatform::Sources microphone(double hz, bool processed) {
    GstPlatform::Sources sources = tone(hz);
    sources.echoCancellation = processed;
    sources.noiseSuppression = processed;
    sources.autoGainControl = processed;
    sources.audio =
        QStringLiteral("audiotestsrc is-live=true wave=sine volume=0.3 freq=%1").arg(hz);
    sources.played =
        QStringLiteral("audiotestsrc is-live=true wave=sine volume=0.3 freq=%1").arg(hz * 1.5);
    return sources;
}

// Runs the loop for `ms` without spinning (QTest::qWait polls, which would count as the
// connection's CPU).
void idle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    if (values.empty())
        return -1;
    const size_t at = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[at];
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The share of one core the process used while the connection ran for `seconds`, once it
// carried media both ways.
// Without `microphones`, the sides send test tones; with them, microphones whose voice
// processing is on or off.
double cpuWhileRunning(const Constraints &constraints, int seconds, QSize *shown,
                       std::optional<bool> microphones = std::nullopt) {
    Link link(microphones ? microphone(440, *microphones) : tone(440),
              microphones ? microphone(660, *microphones) : tone(660));
    Link::open(link.a, constraints);
    Link::open(link.b, constraints);
    if (link.connect() < 0)
        return -1;
    VideoRenderer atA, atB;
    if (constraints.video) {
        if (!QTest::qWaitFor([&] { return link.a.remote.size() == 2 && link.b.remote.size() == 2; },
                             20000))
            return -1;
        for (const auto &track : link.a.remote)
            track->render(&atA);
        for (const auto &track : link.b.remote)
            track->render(&atB);
        if (!QTest::qWaitFor([&] { return atB.framesShown() > 0; }, 20000))
            return -1;
    }
    idle(1000); // past the start
    QElapsedTimer wall;
    const double before = cpuSeconds();
    wall.start();
    idle(seconds * 1000);
    const double used = cpuSeconds() - before;
    const double share = used / (double(wall.nsecsElapsed()) / 1e9);
    if (shown)
        *shown = atB.frameSize();
    link.a.pc->close();
    link.b.pc->close();
    link.a.stream->stop();
    link.b.stream->stop();
    return share;
}
} // namespace

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    const int connections = benchSize(20, 2);
    std::vector<double> setUp;
    for (int i = 0; i < connections; ++i) {
        Link link(tone(440), tone(660));
        Link::open(link.a, Constraints{});
        Link::open(link.b, Constraints{});
        const double ms = link.connect();
        if (ms < 0) {
            std::fprintf(stderr, "connection %d did not connect\n", i + 1);
            return 1;
        }
        setUp.push_back(ms);
        link.a.pc->close();
        link.b.pc->close();
    }
    std::printf("offer to connected: p50 %.0f ms, p95 %.0f ms over %d voice connections in one "
                "process\n",
                percentile(setUp, 0.5), percentile(setUp, 0.95), connections);

    const int seconds = benchSize(10, 1);
    const double voice = cpuWhileRunning(Constraints{}, seconds, nullptr);
    Constraints hd;
    hd.video = true;
    hd.width = 1280;
    hd.height = 720;
    hd.frameRate = 30;
    QSize shown;
    const double video = cpuWhileRunning(hd, seconds, &shown);
    // Processing off first and on second, then again, so that a machine that grows busier
    // during the run does not count against one of them only.
    double plain = 0, processed = 0;
    for (int round = 0; round < 2; ++round) {
        const double off = cpuWhileRunning(Constraints{}, seconds, nullptr, false);
        const double on = cpuWhileRunning(Constraints{}, seconds, nullptr, true);
        if (off < 0 || on < 0) {
            std::fprintf(stderr, "a connection with microphones did not connect\n");
            return 1;
        }
        plain += off / 2;
        processed += on / 2;
    }
    if (voice < 0 || video < 0) {
        std::fprintf(stderr, "a running connection did not connect\n");
        return 1;
    }
    std::printf("voice connection CPU: %.1f %% of a core for both sides, %.1f %% per side, "
                "over %d s\n",
                voice * 100, voice * 50, seconds);
    std::printf("720p30 video connection CPU: %.0f %% of a core for both sides, %.0f %% per "
                "side, over %d s (pictures shown at %dx%d)\n",
                video * 100, video * 50, seconds, shown.width(), shown.height());
    std::printf("voice processing CPU: %.1f %% of a core per call (echo cancellation, noise "
                "suppression and gain on one side's microphone); a voice connection with it %.1f "
                "%% per side, without it %.1f %% per side (%.2fx), over 2 x %d s each\n",
                (processed - plain) * 50, processed * 50, plain * 50,
                plain > 0 ? processed / plain : 0.0, seconds);
    return 0;
}
