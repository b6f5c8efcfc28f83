#pragma once

#include "avatars.h"
#include "discovery.h"
#include "environment.h"
#include "identity.h"
#include "models.h"
#include "peer_toolkit.h"
#include "pending_index.h"
#include "store.h"

#include "calls/call.h"
#include "calls/voice.h"

#include "http.h"

#include <QCoro/QCoroQmlTask>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

class SignalServer;
class ShareHub;
class RelayHub;
class WebAccess;
class HttpClient;
class SignalChannel;
class OpenedStreamSource;
class GrowingFile;

// Someone who can be in a group: a device id and the name to show.
struct Person {
    QString id;
    QString name;
    bool operator==(const Person &) const = default;
};

// For an item that a device hands over itself: "not the author" when it names another sender
// (another member, or this device), else none.
std::optional<QString> directAuthorRefusal(const QJsonValue &msg, const QString &from);

enum class ThemeMode { system, light, dark };
QString themeModeName(ThemeMode mode);

// The theme mode as an observable value that the app root binds to.
class ThemeModeHolder : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString mode READ modeName NOTIFY changed)
public:
    ThemeMode value() const { return _value; }
    void setValue(ThemeMode mode);
    QString modeName() const { return themeModeName(_value); }

signals:
    void changed();

private:
    ThemeMode _value = ThemeMode::dark;
};

// The hub of the app logic: it owns the long-lived objects, holds contacts, groups, messages and
// deliveries in memory, and notifies its listeners (changed()) after every change.
class AppController : public QObject {
    Q_OBJECT
    Q_PROPERTY(int revision READ revision NOTIFY changed)
    Q_PROPERTY(bool ready READ isReady NOTIFY changed)
    Q_PROPERTY(QString startError READ startErrorText NOTIFY changed)
    Q_PROPERTY(bool failed READ hasFailed NOTIFY changed)
    Q_PROPERTY(int port READ port NOTIFY changed)
    Q_PROPERTY(QStringList addresses READ addressList NOTIFY changed)
    Q_PROPERTY(QStringList logLines READ logList NOTIFY changed)
    Q_PROPERTY(QString selfName READ selfName NOTIFY changed)
    Q_PROPERTY(QString selfId READ selfId NOTIFY changed)
    Q_PROPERTY(QString discoveryStatus READ discoveryStatus NOTIFY changed)
    Q_PROPERTY(bool onboarded READ isOnboarded NOTIFY changed)
    Q_PROPERTY(bool visible READ isVisible NOTIFY changed)
    Q_PROPERTY(bool backgroundEnabled READ isBackgroundEnabled NOTIFY changed)
    // Whether the own name was chosen by the user rather than given by default.
    Q_PROPERTY(bool selfNamed READ isSelfNamed NOTIFY changed)
    Q_PROPERTY(QString activeConversation READ activeConversationId NOTIFY changed)
    Q_PROPERTY(ThemeModeHolder *themeMode READ themeModeHolder CONSTANT)
    // The current call, also after it ended until it is cleared; null when there is none.
    Q_PROPERTY(Call *call READ currentCall NOTIFY changed)

public:
    // What changed in one message, for the views that show it row by row.
    enum MessageAspect {
        StatusAspect,    // delivery status, tick counts, who has seen it
        ReactionsAspect, // the reactions
        EditAspect,      // the shown text after an edit
        DeletedAspect,   // deleted for everyone
        ProgressAspect,  // bytes of a running transfer
        ReadAspect,      // read on this device
        FileAspect,      // the attachment arrived, went away, was paused or is under way
    };
    Q_ENUM(MessageAspect)

    explicit AppController(Environment env = Environment::real(), QObject *parent = nullptr);
    ~AppController() override;

    const Environment &environment() const { return _env; }

    // Start-up, run once; callers do not wait for it.
    QCoro::Task<> start();

    // --- Members, in the order the controller holds them ---
    std::shared_ptr<Identity> identity;
    std::shared_ptr<Store> store;
    SignalServer &server();
    LanDiscovery *discovery = nullptr;
    ShareHub &shares();
    RelayHub &relays();
    WebAccess &web();
    bool ready = false;
    std::optional<QString> startError;
    QStringList addresses;
    Call *call = nullptr;
    QStringList logLines;
    QHash<QString, Contact> contacts;
    QHash<QString, Group> groups;
    QHash<QString, QList<std::shared_ptr<Message>>> threads;
    QHash<QString, std::shared_ptr<Message>> messages;
    QHash<QString, QList<std::shared_ptr<Message>>> ops;
    QHash<QString, QList<std::shared_ptr<Message>>> pendingOps;
    QHash<QString, OrderedMap<QString, qint64>> typing;
    QHash<QString, qint64> typingSent;
    QHash<QString, QList<Delivery>> deliveries;
    QSet<QString> runningLanes;
    QHash<QString, QSet<HttpClient *>> uploadClients;
    // Attachments whose copy into the files folder is still being made, by their final path: a
    // lane sends such a file from its ".part" copy as the copy grows.
    QHash<QString, std::shared_ptr<GrowingFile>> growingFiles;
    QSet<QString> syncing;
    int tickCount = 0;
    std::optional<QString> activeConversation;
    bool backgroundEnabled = true;
    bool onboarded = false;
    bool visible = true;
    bool walkieEnabled = true;
    bool readReceipts = true;
    QHash<QString, qint64> disappearing;
    QSet<QString> muted;
    QSet<QString> pinned;
    QHash<QString, QHash<QString, qint64>> readMarks;
    QHash<QString, QTimer *> receiptTimers;
    QHash<QString, QString> lastReceipt;
    ThemeModeHolder themeMode;
    std::function<void(const QString &)> openConversation;
    bool purging = false;
    QTimer *heldCheck = nullptr;
    QSet<QString> avatarFetches;
    QTimer *repaintTimer = nullptr;

    // --- Getters ---
    int revision() const { return _revision; }
    bool isReady() const { return ready; }
    QString startErrorText() const { return startError.value_or(QString()); }
    bool hasFailed() const { return startError.has_value(); }
    int port() const;
    QStringList addressList() const { return addresses; }
    QStringList logList() const { return logLines; }
    QString selfId() const;
    QString selfName() const;
    std::shared_ptr<DeviceKeys> keys() const;
    QString avatarVersion() const;
    QString discoveryStatus() const;
    bool anyDropIns() const;
    bool isOnboarded() const { return onboarded; }
    bool isVisible() const { return visible; }
    bool isBackgroundEnabled() const { return backgroundEnabled; }
    bool isSelfNamed() const;
    QString activeConversationId() const { return activeConversation.value_or(QString()); }
    ThemeModeHolder *themeModeHolder() { return &themeMode; }

    // --- What screens call; each starts the operation of the same name ---
    // Gives the text of the failure, empty when it succeeded, so that the onboarding page shows
    // it on the page.
    Q_INVOKABLE QCoro::QmlTask finishOnboarding(bool background, const QString &name, bool visible);
    QCoro::Task<QString> _tryOnboarding(bool background, QString name, bool visible);
    // The own picture from a screen: the text of the failure, empty when it succeeded.
    Q_INVOKABLE QCoro::QmlTask changeAvatar(const QByteArray &png);
    Q_INVOKABLE QCoro::QmlTask clearAvatar();
    QCoro::Task<QString> _tryAvatar(std::optional<QByteArray> png);
    Q_INVOKABLE void setThemeName(const QString &name);
    Q_INVOKABLE void markReadLater(const QString &conversationId);
    Q_INVOKABLE QString titleFor(const QString &conversationId) const {
        return titleOf(conversationId);
    }
    // What the host's "open" call does (a notification was tapped).
    Q_INVOKABLE void requestOpen(const QString &conversationId);

    // --- Operations ---
    Q_INVOKABLE void log(const QString &text);
    QString nameOf(const QString &id, const std::optional<QString> &fallback = std::nullopt) const;
    bool isLegacyChat(const QString &id) const;
    void setThemeMode(ThemeMode mode);
    QCoro::Task<> setVisible(bool value);
    void setWalkieEnabled(bool value);
    void setReadReceipts(bool value);
    void setBackgroundEnabled();
    QCoro::Task<> completeOnboarding(bool background, QString name, bool visible);
    QCoro::Task<> rename(QString name);
    std::optional<QString> securityCodeWith(const QString &id) const;
    void refreshAddresses();

    // --- Device server and peer toolkit ---
    std::optional<Sender> _sender(const HttpRequest &request) const;
    QCoro::Task<> _heardFrom(Sender sender);
    void _noteAvatar(const QString &id, const std::optional<QString> &version);

    // --- Pictures of devices ---
    AvatarImages &avatarImages() { return *_avatarImages; }
    const AvatarImages &avatarImages() const { return *_avatarImages; }
    QString _avatarDir() const;
    static QString _versionOf(const QByteArray &bytes);
    QCoro::Task<> setAvatar(QByteArray bytes);
    QCoro::Task<> removeAvatar();
    QCoro::Task<> _fetchAvatar(QString id, QString version);
    QCoro::Task<QString> _saveAvatar(QString id, QByteArray bytes, QString version);
    QCoro::Task<> _deleteAvatar(QString id, std::optional<QString> keep = std::nullopt);
    QCoro::Task<> _serveAvatar(std::shared_ptr<HttpRequest> request, Sender sender);
    // The controller's names for the peer toolkit (peer_toolkit.h).
    static QCoro::Task<QByteArray> _readBody(std::unique_ptr<ByteSource> stream) {
        return peerkit::readBody(std::move(stream));
    }
    static QCoro::Task<> _reply(std::shared_ptr<HttpRequest> request, int status, QJsonObject map) {
        return peerkit::reply(std::move(request), status, std::move(map));
    }
    static QCoro::Task<> _replyBytes(std::shared_ptr<HttpRequest> request, QByteArray bytes) {
        return peerkit::replyBytes(std::move(request), std::move(bytes));
    }
    static HttpHeaders _binaryHeaders() { return peerkit::binaryHeaders(); }
    QCoro::Task<> _replySealed(std::shared_ptr<HttpRequest> request, Sender sender, QString purpose,
                               QJsonObject map) {
        return peerkit::replySealed(keys(), std::move(request), std::move(sender),
                                    std::move(purpose), std::move(map));
    }
    QCoro::Task<> _replySealed(std::shared_ptr<HttpRequest> request, Sender sender, QString purpose,
                               WireJson json) {
        return peerkit::replySealed(keys(), std::move(request), std::move(sender),
                                    std::move(purpose), std::move(json));
    }
    HttpQuery _fromParams() const;
    static QUrl _uri(const QString &host, int port, const QString &path,
                     const std::optional<HttpQuery> &query = std::nullopt) {
        return peerkit::uri(host, port, path, query);
    }
    std::optional<PeerAddress> _addressOf(const QString &id) const;
    QCoro::Task<QByteArray> _keyOf(QString id, PeerAddress address);
    // Whether the device that answers at `address` is `id`, as it says itself (GET "/"). A device
    // that cannot be asked, or is no device of ours, is not `id`.
    QCoro::Task<bool> _isAt(QString id, PeerAddress address);
    // Waits for `request`, made to the device `id` at `address`. Addresses are handed out again,
    // and a device that took over `id`'s refuses what was sealed for `id`: so a refusal (Rejected)
    // is passed on as final only when the device there is `id`. Otherwise `id` is not at that
    // address now, and the refusal becomes an HttpUnreachable, as for a peer that is away.
    QCoro::Task<> _toRecipientAt(QString id, PeerAddress address, QCoro::Task<> request);
    static QCoro::Task<QJsonObject> _fetchInfo(QString host, int port) {
        return peerkit::fetchInfo(std::move(host), port);
    }
    static QCoro::Task<> _checkResponse(std::unique_ptr<HttpClientResponse> response) {
        return peerkit::checkResponse(std::move(response));
    }
    QJsonObject deviceInfo() const;
    QCoro::Task<> _onRequest(std::shared_ptr<HttpRequest> request);
    QCoro::Task<> _onUpgrade(std::shared_ptr<HttpRequest> request);

    // --- Contacts and presence ---
    void _onPeerSeen(const Peer &peer);
    QCoro::Task<Contact> _upsertContact(QString id, QString name, std::optional<QString> host,
                                        std::optional<int> port, QByteArray key);
    QCoro::Task<Contact> contactForPeer(Peer peer);
    QCoro::Task<Contact> addByAddress(QString host, int port);
    QCoro::Task<> _learnKey(Sender sender);
    QCoro::Task<> _learnName(QString id, QString name);
    Q_INVOKABLE bool isOnline(const QString &id) const;
    QList<Peer> peersHere() const;
    QList<Peer> newPeers() const;
    bool _isSelf(const Peer &peer) const;

    // --- Housekeeping and the pieces start-up and the tick call ---
    void _onTick();
    void _repaintSoon();
    // The pictures stored under the store's files folder `filesDir`.
    void _loadAvatars(const QString &filesDir);
    // `filedById`: the message is in `messages` already.
    void _index(std::shared_ptr<Message> message, bool filedById = false);
    // What _index does for every message start-up loaded, from the tables the store filed them
    // in beside the read, and without a notice per message: loaded() follows once.
    void _takeIn(StoredMessages stored);
    void _applyChange(const std::shared_ptr<Message> &change);
    void _recomputeStatus(Message &message);
    QSet<QString> _pendingRecipients() const;
    void _checkHeldSoon();
    bool _hasRelayed(const QString &peerId) const;
    QList<Group> _sharedGroups(const QString &peerId) const;
    QCoro::Task<> _purgeExpired();
    // The voice player lets go of a message that was deleted, hidden or expired.
    void _stopVoice(const QString &messageId);

    // --- Groups and catch-up ---
    QCoro::Task<Group> createGroup(QString name, QList<Person> members);
    QCoro::Task<> addMembers(QString groupId, QList<Person> people);
    QCoro::Task<> renameGroup(QString groupId, QString name);
    QCoro::Task<> leaveGroup(QString groupId);
    QList<Person> groupCandidates() const;
    QCoro::Task<> _sendEvent(Group group, QString text, QStringList recipientIds);
    QCoro::Task<std::optional<Group>> _mergeGroup(Group group);
    static bool _shareable(const Message &message);
    QCoro::Task<> _syncWith(QString peerId);
    QCoro::Task<> _answerSync(std::shared_ptr<HttpRequest> request, Sender sender);
    // Merges the group copy of one entry of a sync request or reply, when it is the copy of the
    // group the entry is filed under; `memberOrder` as Group::fromWire takes it.
    QCoro::Task<> _mergeSyncedCopy(QJsonObject entry, QString groupId, QString from,
                                   QStringList memberOrder);
    QCoro::Task<> _fetchMissingFiles(HttpClient *client, Sender peer, PeerAddress address,
                                     QList<Group> groups);

    // --- Outgoing queue and delivery lanes ---
    QCoro::Task<> _queue(std::shared_ptr<Message> message, QStringList recipients);
    std::optional<QStringList> _recipientsFor(const QString &conversationId) const;
    QCoro::Task<> _flush(QString peerId);
    QCoro::Task<> _flushLane(QString peerId, bool files);
    // Files a pending delivery in its lane's index; whoever makes a delivery pending calls it.
    void _notePending(const QString &messageId, const QString &recipientId);
    // Files every pending delivery (at start, and on each tick for any filed without the call).
    void _reindexPending();
    // The id of the oldest pending item of the lane, dropping index entries that went stale.
    std::optional<QString> _nextPending(const QString &peerId, bool files);
    // The peer's key, then the item to the peer at that address.
    QCoro::Task<> _sendDirect(PeerAddress address, Sender peer, std::shared_ptr<Message> message,
                              std::optional<Group> group);
    QCoro::Task<> _postMessage(QString host, int port, Sender peer,
                               std::shared_ptr<Message> message, std::optional<Group> group);
    QCoro::Task<> _postFile(QString host, int port, Sender peer, std::shared_ptr<Message> message,
                            std::optional<Group> group);
    QCoro::Task<qint64> _remoteHave(HttpClient *client, QString host, int port, Sender peer,
                                    QString messageId, qint64 length);
    QCoro::Task<> pauseTransfer(std::shared_ptr<Message> message);
    QCoro::Task<> retry(std::shared_ptr<Message> message);
    QStringList deliveredTo(const Message &message) const;
    QStringList heldFor(const Message &message) const;
    // The sealed file description that travels in the "x-corvane-meta" header.
    QByteArray _sealFileMeta(const Sender &peer, const Message &message,
                             const std::optional<Group> &group) const;

    // --- Routing and incoming messages ---
    QCoro::Task<> _receiveMessage(std::shared_ptr<HttpRequest> request, Sender sender);
    // `memberOrder`: the order of the group copy's members as the sender wrote them.
    QCoro::Task<std::optional<QString>> _ingest(QJsonValue msg, QJsonValue group, QString from,
                                                QStringList memberOrder = {});
    QCoro::Task<std::optional<QString>> _applyMeta(QString id, QString from, QJsonObject msg);
    void _maybeNotify(const Message &message);
    // Merges a group copy from a peer; the merged local group, or none when no copy is held.
    QCoro::Task<std::optional<Group>> _mergeGroupFrom(Group group, QString from);

    // --- Incoming files and attachments ---
    QCoro::Task<> _receiveFile(std::shared_ptr<HttpRequest> request, Sender sender);
    QCoro::Task<> _receiveFileFrom(std::shared_ptr<HttpRequest> request, Sender sender,
                                   QByteArray meta, std::optional<qint64> offset);
    QCoro::Task<QString> _receiveBytes(std::unique_ptr<OpenedStreamSource> stream,
                                       std::shared_ptr<Message> message, qint64 offset);
    qint64 _partialLength(const QString &id, const QString &name) const;
    QCoro::Task<> _fileStatus(std::shared_ptr<HttpRequest> request, Sender sender);
    QCoro::Task<> _serveAttachment(std::shared_ptr<HttpRequest> request, Sender sender,
                                   std::optional<QString> id);
    // The name the attachment of a file item is stored under: its file name, or "file".
    static QString _attachmentName(const Message &message);
    // Whether the requester belongs to the conversation (a member of its group, or its peer).
    bool _belongsTo(const QString &requesterId, const QString &conversationId) const;

    // --- Calls ---
    Call *currentCall() const { return call; }
    // None when the call started, else the text that says why it did not.
    QCoro::Task<std::optional<QString>> startCall(QString conversationId, bool dropIn, bool video);
    // For the screens: the refusal text, empty when the call started.
    Q_INVOKABLE QCoro::QmlTask placeCall(const QString &conversationId, bool dropIn, bool video);
    // None when the walkie-talkie opened (or was open already), else why it did not.
    QCoro::Task<std::optional<QString>> startWalkie(QString conversationId);
    // For the screens: the refusal text, empty when the walkie-talkie opened.
    Q_INVOKABLE QCoro::QmlTask placeWalkie(const QString &conversationId);
    Q_INVOKABLE void clearCall();
    QCoro::Task<> setAllowDropIn(QString peerId, bool allowed);
    void _onIncomingChannel(SignalChannel *channel, Sender sender);
    void _onOffer(SignalChannel *channel, Sender sender, QJsonObject offer);
    Call *_newCall(QString conversationId, QString callId, bool incoming, bool video, bool dropIn,
                   bool walkie);
    QList<Invitee> _callInvitees(const QString &conversationId) const;
    QList<Invitee> _walkieInvitees(const QString &conversationId) const;
    QCoro::Task<SignalChannel *> _dialForCall(QString peerId);
    void _setCall(Call *call);
    QCoro::Task<> _recordCall(QPointer<Call> call);
    void _announceDropIn(Call *call);
    void _watchWalkie(Call *call);
    // A call timer's length in this environment.
    int _callMs(int ms) const;

    // --- Conversations, reading and changes ---
    QList<std::shared_ptr<Message>> thread(const QString &conversationId) const;
    int unread(const QString &conversationId) const;
    QString titleOf(const QString &conversationId) const;
    std::shared_ptr<Message> messageById(const QString &id) const;
    QCoro::Task<> sendText(QString conversationId, QString text,
                           std::optional<QString> replyTo = std::nullopt);
    QCoro::Task<> sendFile(QString conversationId, QString file,
                           std::optional<QString> name = std::nullopt,
                           std::optional<QString> mime = std::nullopt,
                           std::optional<QString> body = std::nullopt,
                           std::optional<QString> replyTo = std::nullopt, bool move = false);
    // Puts a copy that sendFile started under its final name once it is whole.
    QCoro::Task<> _finishCopy(QFuture<bool> copying, QString messageId, QString path,
                              std::shared_ptr<GrowingFile> growth);
    QCoro::Task<> _saveTimer(QString conversationId, qint64 seconds);
    QCoro::Task<> _adoptTimer(std::shared_ptr<Message> message);
    QCoro::Task<> markRead(QString conversationId);
    void _sendReceiptSoon(const QString &conversationId);
    // Now in ms, and later than every time given out before.
    qint64 _nextTs();
    QCoro::Task<> react(std::shared_ptr<Message> message, QString emoji);
    bool canEdit(const Message &message) const;
    QCoro::Task<> editMessage(std::shared_ptr<Message> message, QString text);
    bool canDeleteForEveryone(const Message &message) const;
    QCoro::Task<> deleteForEveryone(std::shared_ptr<Message> message);
    QCoro::Task<> deleteForMe(std::shared_ptr<Message> message);
    QList<Conversation> forwardTargets() const;
    QCoro::Task<> forward(std::shared_ptr<Message> message, QStringList conversationIds);
    QStringList seenBy(const Message &message) const;
    bool seenByAll(const Message &message) const;
    void setTyping(const QString &conversationId, bool typing);
    QCoro::Task<> _postTyping(QString peerId, QString conversationId, bool typing);
    QCoro::Task<> _receiveTyping(std::shared_ptr<HttpRequest> request, Sender sender);
    QStringList typingIn(const QString &conversationId);

    // --- The chats list, search and conversation settings ---
    QList<Conversation> conversations() const;
    std::shared_ptr<Message> _lastShown(const QString &conversationId) const;
    QList<std::shared_ptr<Message>> allMessages() const;
    QList<std::shared_ptr<Message>> search(const QString &query) const;
    QCoro::Task<> sendVoice(QString conversationId, VoiceInfo info, QString recording,
                            std::optional<QString> replyTo = std::nullopt);
    QCoro::Task<> setMuted(QString conversationId, bool value);
    QCoro::Task<> setPinned(QString conversationId, bool value);
    QCoro::Task<> setDisappearing(QString conversationId, qint64 seconds);
    QCoro::Task<> _sendChange(std::shared_ptr<Message> target, MessageOp op);

signals:
    void changed();
    // Precise notices beside changed(), for the views that update row by row.
    void messageAdded(const QString &conv, const QString &id);
    void messageChanged(const QString &id, AppController::MessageAspect what);
    void messageRemoved(const QString &conv, const QString &id);
    // The conversation's settings, title, members, unread count or read marks.
    void conversationChanged(const QString &conv);
    void contactChanged(const QString &id);
    void typingChanged(const QString &conv);
    // A peer's read mark moved: who has seen the outgoing items may differ.
    void seenChanged(const QString &conv);
    void logAppended(const QString &line);
    // Everything stored was taken in at once, at start-up, with no notice per message: views
    // that show messages read them again.
    void loaded();

public:
    void _notify();
    // A transfer moved on: one change notice for the message when the coalesced repaint runs.
    void _progressSoon(const QString &messageId);

private:
    // Waits until start-up has taken in what requests are served from; false when it failed
    // first.
    QCoro::Task<bool> _untilServing();

    QTimer *_tickTimer = nullptr;
    // Requests are served: everything stored is taken in.
    bool _serving = false;
    // From the moment start-up listens until it has taken in everything stored (or failed),
    // requests other than who this device is wait. A controller that is never started (a test
    // that hands it requests itself) holds none.
    bool _holdingRequests = false;

    Environment _env;
    int _revision = 0;
    std::shared_ptr<AvatarImages> _avatarImages;
    qint64 _lastTs = 0;
    QSet<QString> _progressPending;
    SignalServer *_server = nullptr;
    ShareHub *_shares = nullptr;
    RelayHub *_relays = nullptr;
    WebAccess *_web = nullptr;
    PendingIndex _pendingIndex;
    // Kept-alive connections for the items of the message lanes, so that a run of items queued
    // to one peer pays one handshake instead of one each.
    std::shared_ptr<HttpConnectionPool> _laneConnections = std::make_shared<HttpConnectionPool>();
    // The items with a timer, the only ones that can expire; entries of items that went
    // otherwise are dropped by the purge.
    QHash<QString, std::shared_ptr<Message>> _expiring;
};
