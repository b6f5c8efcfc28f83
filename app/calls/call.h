#pragma once

#include "peer_link.h"
#include "rtc.h"
#include "shown_name.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>

class SignalChannel;

enum class CallState { ringing, dialing, connecting, connected, ended };
QString callStateName(CallState state);

// Someone a call rings: a device id and the name to show.
struct Invitee {
    QString id;
    QString name;
};

// What a call takes from its device: the WebRTC layer, the clock, and how fast its timers run
// (tests run them faster; 1 is real time).
struct CallEnvironment {
    std::shared_ptr<rtc::Platform> rtc;
    std::function<qint64()> now;
    double timeScale = 1.0;
};

// What the controller makes a call with.
struct CallSetup {
    QString conversationId;
    QString callId;
    bool incoming = false;
    bool video = false;
    bool dropIn = false;
    bool walkie = false;
    QString myId;
    QString myName;
    QString title;
    std::function<QList<Invitee>()> invitees;
    // An open signalling channel to the peer (the call owns it from then on), or none.
    std::function<QCoro::Task<SignalChannel *>(QString peerId)> dial;
    std::function<void(const QString &)> log;
};

// One voice or video call, drop-in or walkie-talkie with one contact or the members of a group:
// a full mesh of one PeerLink per remote participant. changed() follows every change of its
// state, links and flags, until it is disposed. Everything runs on the app's one event loop;
// every wait re-checks that the call still lives, so a call cleared meanwhile is never touched.
class Call : public QObject {
    Q_OBJECT
    Q_PROPERTY(int revision READ revision NOTIFY changed)
    Q_PROPERTY(QString callId READ id CONSTANT)
    Q_PROPERTY(QString conversationId READ conversation CONSTANT)
    Q_PROPERTY(QString state READ stateName NOTIFY changed)
    Q_PROPERTY(QString endReason READ endReasonText NOTIFY changed)
    // The title and the inviter's name as screens show them (shownName); the members keep them
    // as they came.
    Q_PROPERTY(QString title READ titleText CONSTANT)
    Q_PROPERTY(bool video READ isVideo CONSTANT)
    Q_PROPERTY(bool incoming READ isIncoming CONSTANT)
    Q_PROPERTY(bool dropIn READ isDropIn CONSTANT)
    Q_PROPERTY(bool walkie READ isWalkie CONSTANT)
    Q_PROPERTY(bool group READ isGroup CONSTANT)
    Q_PROPERTY(bool isGroup READ isGroup CONSTANT)
    Q_PROPERTY(QString myId READ myIdText CONSTANT)
    Q_PROPERTY(QString myName READ myNameText CONSTANT)
    Q_PROPERTY(QString inviterName READ inviterNameText NOTIFY changed)
    // Milliseconds since the epoch when the first link connected; 0 before.
    Q_PROPERTY(double connectedAt READ connectedAtMs NOTIFY changed)
    Q_PROPERTY(bool micOn READ isMicOn NOTIFY changed)
    Q_PROPERTY(bool cameraOn READ isCameraOn NOTIFY changed)
    Q_PROPERTY(bool hasLocalVideo READ localVideo NOTIFY changed)
    Q_PROPERTY(QString mediaNotice READ mediaNoticeText NOTIFY changed)
    Q_PROPERTY(bool canTalk READ canTalkNow NOTIFY changed)
    Q_PROPERTY(int linkCount READ linkCount NOTIFY changed)
    // The live links (PeerLink objects) in the order they were made.
    Q_PROPERTY(QList<QObject *> links READ linkObjects NOTIFY changed)
    // The links sorted by peer name: the order the screens show people in.
    Q_PROPERTY(QList<QObject *> participants READ participantObjects NOTIFY changed)
    // Walkie-talkie: the connected links whose peer is talking now.
    Q_PROPERTY(QList<QObject *> talkers READ talkerObjects NOTIFY changed)
    // Walkie-talkie: the microphone could not be opened, so this side only listens.
    Q_PROPERTY(bool listeningOnly READ isListeningOnly NOTIFY changed)
    // Walkie-talkie: the own talk is heard: talking, and the microphone's sound has gone out.
    // Between the press and then the microphone is still opening and words would be lost.
    Q_PROPERTY(bool talkLive READ isTalkLive NOTIFY changed)
    // The most other participants connected at once.
    Q_PROPERTY(double peakLinks READ peakLinkCount NOTIFY changed)
    // The other side of a one-to-one call, or null.
    Q_PROPERTY(PeerLink *peer READ peer NOTIFY changed)
    Q_PROPERTY(rtc::VideoRenderer *localRenderer READ localRendererObject CONSTANT)

public:
    Call(CallSetup setup, CallEnvironment env, QObject *parent = nullptr);
    ~Call() override;

    // --- Fields ---
    QString callId;
    QString conversationId;
    QString title;
    bool video = false;
    bool incoming = false;
    bool dropIn = false;
    bool walkie = false;
    bool canTalk = true;
    QTimer *idleTimer = nullptr;
    std::shared_ptr<rtc::MediaStream> micStream;
    QTimer *micReleaseTimer = nullptr;
    QString myId, myName;
    std::function<QList<Invitee>()> invitees;
    std::function<QCoro::Task<SignalChannel *>(QString)> dial;
    std::function<void(const QString &)> log;
    CallState state = CallState::dialing;
    std::optional<QString> endReason;
    std::function<void(PeerLink *, bool)> onTalk;
    qint64 startedAt = 0;
    std::optional<qint64> endedAt;
    bool declined = false;
    // One to one: the peer could not be dialled, so it was never rung.
    bool unreachable = false;
    qint64 peakLinks = 0;
    std::optional<QString> inviterName, inviterId;
    std::optional<qint64> connectedAt;
    bool micOn = true;
    bool cameraOn = true;
    bool hasLocalVideo = false;
    std::optional<QString> mediaNotice;
    // Live links by peer id, in insertion order; at most one per peer.
    QList<PeerLink *> links;
    rtc::VideoRenderer localRenderer;
    std::shared_ptr<rtc::MediaStream> localStream;
    QTimer *ringTimer = nullptr;
    bool disposed = false;

    // --- Operations ---
    QCoro::Task<> start();
    QCoro::Task<> accept();
    void hangUp();
    void addIncoming(PeerLink *link);
    // Push to talk: starts the switch and does not wait for it (see _setTalking).
    Q_INVOKABLE void setTalking(bool on);
    QCoro::Task<> _setTalking(bool on);
    // Walkie-talkie: runs `then` once the talk under way is heard (at once when it is); never
    // when the talk ends first.
    void whenTalkLive(std::function<void()> then);
    Q_INVOKABLE void toggleMic();
    Q_INVOKABLE void toggleCam();
    void dispose();

    // For the screens: each starts the operation and does not wait for it.
    Q_INVOKABLE void acceptCall();
    Q_INVOKABLE void hangUpCall() { hangUp(); }
    Q_INVOKABLE void switchMic() { toggleMic(); }
    Q_INVOKABLE void switchCamera() { toggleCam(); }

    // --- Getters ---
    bool isGroup() const;
    PeerLink *peer() const { return links.isEmpty() ? nullptr : links.first(); }
    PeerLink *linkTo(const QString &peerId) const;
    QList<PeerLink *> participants() const;
    QList<PeerLink *> talkers() const;
    bool ended() const { return state == CallState::ended; }
    // Dialing, connecting or connected.
    bool live() const;
    const CallEnvironment &environment() const { return _env; }
    int scaled(int ms) const;

    int revision() const { return _revision; }
    QString id() const { return callId; }
    QString conversation() const { return conversationId; }
    QString stateName() const { return callStateName(state); }
    QString endReasonText() const { return endReason.value_or(QString()); }
    QString titleText() const { return shownName(title); }
    bool isVideo() const { return video; }
    bool isIncoming() const { return incoming; }
    bool isDropIn() const { return dropIn; }
    bool isWalkie() const { return walkie; }
    QString inviterNameText() const { return shownName(inviterName); }
    double connectedAtMs() const { return connectedAt ? double(*connectedAt) : 0.0; }
    bool isMicOn() const { return micOn; }
    bool isCameraOn() const { return cameraOn; }
    bool localVideo() const { return hasLocalVideo; }
    QString mediaNoticeText() const { return mediaNotice.value_or(QString()); }
    bool canTalkNow() const { return canTalk; }
    int linkCount() const { return int(links.size()); }
    QList<QObject *> linkObjects() const;
    QList<QObject *> participantObjects() const;
    QList<QObject *> talkerObjects() const;
    bool isListeningOnly() const { return walkie && !canTalk; }
    bool isTalkLive() const { return walkie && micOn && _micSounding; }
    double peakLinkCount() const { return double(peakLinks); }
    QString myIdText() const { return myId; }
    QString myNameText() const { return myName; }
    rtc::VideoRenderer *localRendererObject() { return &localRenderer; }

    // --- Used by the links and the controller ---
    void _linkConnected(PeerLink *link);
    void _linkClosed(PeerLink *link, const QString &reason, bool quiet);
    void _changed();
    void _touch();
    void _shareState(PeerLink *link = nullptr);
    std::shared_ptr<rtc::MediaTrack> _micTrack() const;
    // Walkie-talkie: what a link's audio sender carries: the microphone while it is open, else
    // silence; with the stream it belongs to. None before the call's media is open.
    std::pair<std::shared_ptr<rtc::MediaTrack>, std::shared_ptr<rtc::MediaStream>>
    _walkieTrack() const;
    // Walkie-talkie: the silence that holds every audio sender's place while the microphone is
    // closed.
    std::shared_ptr<rtc::MediaTrack> _silenceTrack() const;
    void _startRingTimer();
    void _end(const QString &reason);

signals:
    void changed();

private:
    QCoro::Task<> _ring(QString id, QString name);
    void _checkAlone();
    void _startReleaseTimer();
    void _setState(CallState next);
    QCoro::Task<> _openMedia();
    QCoro::Task<std::shared_ptr<rtc::MediaStream>> _getMedia();
    QCoro::Task<std::shared_ptr<rtc::MediaStream>> _openMic();
    void _releaseMic();
    void _releaseMedia();
    void _ringTimedOut();
    void _quietSpell();
    bool _quietSpellDue() const;
    void _answerHeld();
    void _letPreparedGo();

    CallEnvironment _env;
    // The media layer was readied for this call while it rang and is kept for it until the
    // call ends.
    bool _prepared = false;
    int _revision = 0;
    // A microphone opening under way, shared by overlapping talk presses.
    bool _micOpening = false;
    // Walkie-talkie: the microphone's sound has gone out since Talk was pressed; only then do
    // the others hear "mic" on.
    bool _micSounding = false;
    // What waits for the talk under way to be heard (whenTalkLive).
    std::function<void()> _whenTalkLive;
    // Dials under way: nobody is alone while an invitee may still answer.
    int _dialing = 0;
    // Walkie-talkie: silence in every link's audio sender while the microphone is closed. The
    // platform cannot add or switch a transceiver once negotiated, so the sender is there from
    // the start and talking swaps the microphone into it.
    std::shared_ptr<rtc::MediaStream> _silence;
};
