#pragma once

#include "rtc.h"
#include "shown_name.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

class Call;
class SignalChannel;

enum class LinkState { waiting, connecting, connected };
QString linkStateName(LinkState state);

// One remote participant of a call: a peer connection and the signalling channel to that peer.
// The initiator dialled the peer and sends the offer; the answerer holds the peer's offer until
// it answers. A link closes once; it then leaves its call and deletes itself later.
class PeerLink : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString peerId READ peerIdText CONSTANT)
    // As screens show it (shownName); `name` keeps it as it came.
    Q_PROPERTY(QString name READ nameText CONSTANT)
    Q_PROPERTY(QString state READ stateName NOTIFY changed)
    Q_PROPERTY(bool remoteMic READ isRemoteMic NOTIFY changed)
    Q_PROPERTY(bool remoteCamera READ isRemoteCamera NOTIFY changed)
    Q_PROPERTY(bool hasVideo READ remoteVideo NOTIFY changed)
    Q_PROPERTY(rtc::VideoRenderer *renderer READ rendererObject CONSTANT)

public:
    // Takes the channel over: its later messages and its close come to this link.
    PeerLink(Call *call, SignalChannel *channel, bool initiator, QString peerId, QString name,
             std::optional<QJsonObject> offer = std::nullopt);
    ~PeerLink() override;

    QPointer<Call> call;
    QString peerId;
    QString name;
    QPointer<SignalChannel> channel;
    bool initiator = false;
    std::optional<QJsonObject> offer;
    LinkState state = LinkState::waiting;
    bool remoteCamera = true;
    bool remoteMic = true;
    std::unique_ptr<rtc::PeerConnection> connection;
    rtc::VideoRenderer renderer;
    bool hasVideo = false;
    bool remoteSet = false;
    bool closed = false;
    QList<rtc::IceCandidate> pendingCandidates;
    bool walkieAudio = false;
    bool offering = false;
    bool renegotiatePending = false;

    QCoro::Task<> sendOffer();
    QCoro::Task<> answer();
    // Sends {"type": send} first when given, then closes quietly ("Closed").
    void close(const std::optional<QString> &send = std::nullopt);
    void send(const QJsonObject &map);
    QCoro::Task<> _renegotiate();
    // Walkie-talkie: the microphone track into the audio sender, or none for silence.
    void _useMic(std::shared_ptr<rtc::MediaTrack> track);
    void _closed(const QString &reason, bool quiet = false);

    QString peerIdText() const { return peerId; }
    QString nameText() const { return shownName(name); }
    QString stateName() const { return linkStateName(state); }
    bool isRemoteMic() const { return remoteMic; }
    bool isRemoteCamera() const { return remoteCamera; }
    bool remoteVideo() const { return hasVideo; }
    rtc::VideoRenderer *rendererObject() { return &renderer; }
    // The newest analysis of the peer's sound as it arrives, where the platform analyses it.
    std::optional<rtc::AudioReading> remoteAudioReading() const;
    // Whether an "answer" was applied (the initiator applies only the first).
    bool answered() const { return _answered; }

signals:
    void changed();

private:
    void _onMessage(const QJsonObject &map);
    QCoro::Task<> _handle(QJsonObject map);
    QCoro::Task<> _setUp();
    QCoro::Task<> _applyAnswer(QString sdp);
    QCoro::Task<> _onReoffer(QString sdp);
    // Applies the peer's offer, answers it and sends the answer as `replyType`; false when the
    // link closed on the way.
    QCoro::Task<bool> _answerOffer(QString sdp, QString replyType);
    QCoro::Task<> _onReanswer(QString sdp);
    QCoro::Task<> _addCandidate(rtc::IceCandidate candidate);
    QCoro::Task<> _flushCandidates();
    void _afterNegotiation();
    void _onState(const QJsonObject &map);
    void _release();
    bool _polite() const;

    bool _answered = false;
    bool _offerSent = false;
    QList<QJsonObject> _earlyCandidates;
    // Remote tracks play for as long as they are held.
    QList<std::shared_ptr<rtc::RemoteTrack>> _remoteTracks;
    // The polite side's renegotiation offer, set locally only once its answer comes.
    std::optional<rtc::SessionDescription> _unsetOffer;
};
