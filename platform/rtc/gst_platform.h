#pragma once

#include "rtc.h"

#include <QMutex>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace rtc {

// The WebRTC layer on GStreamer's webrtcbin. Every connection is a pipeline of its own around
// one webrtcbin; every captured track is a pipeline of its own that encodes once and hands each
// encoded buffer to every connection the track was added to.
class GstPlatform : public Platform {
public:
    // Where capture comes from and where received sound goes.
    struct Sources {
        // A GStreamer launch description of the microphone (e.g. "pulsesrc"); empty: a steady
        // test tone at toneHz.
        QString audio;
        double toneHz = 440;
        // A launch description of the camera; empty: the first /dev/video* through v4l2src.
        QString video;
        // Received sound plays to the default output; otherwise it is analysed (audioReading)
        // and dropped.
        bool playRemoteAudio = true;
        // Seconds after connecting without any media from the peer before "no inbound RTP" is
        // reported.
        int inboundCheckSeconds = 4;
        // A launch description of a source of what the output plays (the sound server's
        // monitor of it), the far end that echo cancellation takes out of the microphone;
        // empty: no echo cancellation.
        QString played = {};
        // The voice processing of a microphone (audio above), all on as WebRTC has it for a
        // microphone asked without constraints: echo cancellation against `played`, noise
        // suppression and automatic gain. Test tones and silence are sent as they are.
        bool echoCancellation = true;
        bool noiseSuppression = true;
        bool autoGainControl = true;
        // How much sound each Opus packet carries, in milliseconds. A 20 ms frame waits 10 ms
        // longer in the encoder than a 10 ms one, on every packet; older builds send 20 ms
        // frames, which the decoder takes as well (the description names no packet time).
        int audioFrameMs = 10;
    };

    explicit GstPlatform(Sources sources);
    ~GstPlatform() override;

    // The microphone through the sound server, the camera through v4l2, sound to the default
    // output, whose monitor is the echo canceller's far end.
    static std::shared_ptr<GstPlatform> devices();
    // A steady tone at toneHz, a moving test picture, received sound analysed and dropped.
    static std::shared_ptr<GstPlatform> testSources(double toneHz = 440);

    // The tone of streams opened from now on (test sources only).
    void setTone(double hz);
    double tone() const;
    Sources sources() const;

    // The newest reading of received sound on any connection of this platform, the most
    // recently analysed track first; none before any arrived.
    std::optional<AudioReading> heard() const;

    // The pipelines of connections and captures in this process that are still alive, on any
    // platform: each goes when GStreamer drops its last reference, so the count is back where
    // it was once every call has been cleared.
    static int livePipelines();

    std::unique_ptr<PeerConnection> createPeerConnection() override;
    QCoro::Task<std::shared_ptr<MediaStream>> getUserMedia(Constraints constraints) override;
    void prepare() override;
    void releasePrepared() override;

    struct Shared;

private:
    std::shared_ptr<Shared> _shared;
};

} // namespace rtc
