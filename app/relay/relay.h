#pragma once

#include "discovery.h"
#include "models.h"
#include "peer_toolkit.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QThreadPool>

#include <memory>
#include <optional>

class AppController;
class HttpRequest;
struct Message;
struct Group;

// The admission type under which a relay is asked to hold an item.
QString relayTypeOf(const Message &message);

enum class RelayMode { off, everyone, chosen };
enum class RelayHolds { text, media, everything };

QString relayModeName(RelayMode mode);
std::optional<RelayMode> relayModeNamed(const QString &name);
QString relayHoldsName(RelayHolds holds);
std::optional<RelayHolds> relayHoldsNamed(const QString &name);

// The settings one call of RelayHub::save changes; the others stay as they are.
struct RelaySettings {
    std::optional<RelayMode> mode = std::nullopt;
    std::optional<QStringList> people = std::nullopt;
    std::optional<int> capMb = std::nullopt;
    std::optional<int> days = std::nullopt;
    std::optional<RelayHolds> holds = std::nullopt;
    std::optional<int> maxFileMb = std::nullopt;
    std::optional<int> sharePercent = std::nullopt;
};

// One item held for a recipient: the origin's sealed payload or sealed stream, never opened here.
struct RelayHeld {
    QString id;
    QString from; // the origin
    QString fromName;
    QString fromKey; // unpadded base64url
    QString to;
    QString kind = QStringLiteral("message"); // "message" or "file"
    qint64 size = 0;
    qint64 at = 0;
    QString path;
    std::optional<QString> meta; // file items: the origin's sealed file description, as received
    // What the item takes here, its file and its index entry: what counts against the space.
    // Worked out by the relay when it takes the item; not written to the index.
    qint64 kept = 0;
    // Its entry in the index, as written there: made once with `kept`, so that writing the
    // index costs copying the entries, not encoding every item again.
    QByteArray entry;

    QJsonObject toJson() const;
    // Throws std::runtime_error on a field of the wrong kind. The path is taken inside `folder`.
    static RelayHeld fromJson(const QJsonValue &value, const QString &folder);
};

// What some of the held items take here, all that counts against the space, and how many they are.
struct RelayTally {
    qint64 bytes = 0;
    int count = 0;
};

// What one sender has left here, for the relay screen.
struct RelaySenderView {
    qint64 bytes = 0;
    int count = 0;
    QString from;
    QString name;
    QStringList to;
};

class RelayHub;
// The one line that says how this device relays: "Off", or for instance
// "On · everyone · 2 GB · 7 days · files up to 100 MB".
QString relaySummary(const RelayHub &hub);

// The relay of this device: it holds sealed messages and files that other devices leave for a
// recipient who is away, and hands them over when the recipient shows up. It also carries this
// device's own side of relaying: leaving items with other relays when a recipient cannot be
// reached and asking them later what became of those items, and taking the items that a relay
// hands over to this device.
class RelayHub : public QObject {
    Q_OBJECT
    Q_PROPERTY(int revision READ revision NOTIFY changed)
    Q_PROPERTY(QString mode READ modeName NOTIFY changed)
    Q_PROPERTY(QStringList people READ people NOTIFY changed)
    Q_PROPERTY(int capMb READ capMb NOTIFY changed)
    Q_PROPERTY(int days READ days NOTIFY changed)
    Q_PROPERTY(QString holds READ holdsName NOTIFY changed)
    Q_PROPERTY(int maxFileMb READ maxFileMb NOTIFY changed)
    Q_PROPERTY(int sharePercent READ sharePercent NOTIFY changed)
    Q_PROPERTY(qint64 heldBytes READ heldBytes NOTIFY changed)
    Q_PROPERTY(int heldCount READ heldCount NOTIFY changed)
    Q_PROPERTY(int heldFor READ heldFor NOTIFY changed)

public:
    static constexpr qint64 kDayMs = 86400000;
    static constexpr qint64 kDeliveredMs = 604800000; // delivered marks live 7 days
    static constexpr int kMaxItemsPerSender = 2000;

    explicit RelayHub(AppController &controller);

    int revision() const { return _revision; }

    // --- Settings and admission ---
    QCoro::Task<> load();
    QCoro::Task<> save(RelaySettings change);
    RelayMode mode() const { return _mode; }
    QString modeName() const { return relayModeName(_mode); }
    QStringList people() const { return _people; }
    int capMb() const { return _capMb; }
    int days() const { return _days; }
    RelayHolds holds() const { return _holds; }
    QString holdsName() const { return relayHoldsName(_holds); }
    int maxFileMb() const { return _maxFileMb; }
    int sharePercent() const { return _sharePercent; }
    QString _describe() const;
    // None when the item may be held, else the refusal text. `size` is the item's content, which
    // the limits of a message or a file judge; `kept` is all that the item would take here (its
    // content, its ids, names, key, description and index entry), which the space and a sender's
    // share judge, and is `size` when not given.
    std::optional<QString> _refuse(const QString &from, const QString &to, qint64 size,
                                   const QString &type,
                                   std::optional<qint64> kept = std::nullopt) const;

    // --- The holding store ---
    // All that the held items take here, index entries included.
    qint64 heldBytes() const { return _heldTally.bytes; }
    int heldCount() const { return int(_held.size()); }
    int heldFor() const { return int(_heldFor.size()); }
    // What the items that `from` left here take.
    RelayTally heldFrom(const QString &from) const { return _heldFrom.value(from); }
    QList<RelayHeld> held() const { return _held.values(); }
    const OrderedMap<QString, qint64> &delivered() const { return _delivered; }
    QList<RelaySenderView> bySender() const;
    QCoro::Task<> clear(std::optional<QString> from = std::nullopt);
    QString dir() const { return _dir; }
    // One held item per recipient: a group message left for two members who are both away is
    // two items, each handed to its own recipient and each marked delivered on its own.
    static QString _key(const QString &from, const QString &to, const QString &id);
    QString _pathFor(const QString &key) const;
    // The bytes an item takes here: its file and its entry in the index.
    static qint64 _weigh(const RelayHeld &item);
    // Fills in what an item takes here and its index entry.
    static void _fillIn(RelayHeld &item);

    // --- The holding routes; the router hands them the verified sender ---
    QCoro::Task<> _serveStore(std::shared_ptr<HttpRequest> request, Sender sender);
    QCoro::Task<> _serveOffer(std::shared_ptr<HttpRequest> request, Sender sender);
    QCoro::Task<> _serveStoreFile(std::shared_ptr<HttpRequest> request, Sender sender);
    QCoro::Task<> _serveStatus(std::shared_ptr<HttpRequest> request, Sender sender);

    // --- Hand-off and expiry ---
    // Callers never wait for it.
    QCoro::Task<> deliverTo(QString to);
    QCoro::Task<> tick();
    // Drops what is too old; completes once the files of what it dropped are gone.
    QCoro::Task<> expire();
    // The worker the files of dropped items are deleted on, one batch at a time.
    QThreadPool &unlinkWorker() { return _unlinkWorker; }
    bool isDelivering(const QString &to) const { return _delivering.contains(to); }

    // --- Sending side ---
    // Asks every relay that holds a delivery of ours what became of it: each ends done or goes
    // back to pending.
    QCoro::Task<> checkHeld();
    // Leaves an item for an unreachable peer with the first relay that takes it; that relay's
    // id, or none. A missing attachment throws FileError.
    QCoro::Task<std::optional<QString>> handOff(std::shared_ptr<Message> message, Sender peer,
                                                std::optional<Group> group);
    QList<Peer> _relaysFor(const QString &to) const;
    QCoro::Task<> _storeMessage(Peer relay, Sender recipient, std::shared_ptr<Message> message,
                                std::optional<Group> group);
    QCoro::Task<> _storeFile(Peer relay, Sender recipient, std::shared_ptr<Message> message,
                             std::optional<Group> group);
    QCoro::Task<> _post(Peer relay, QString path, QString purpose, QJsonObject map);
    // What became of the items of ours held for one recipient.
    QCoro::Task<std::optional<QJsonObject>> _askStatus(Peer relay, QString to, QStringList ids);

    // --- Receiving side: what a relay hands over to this device ---
    QCoro::Task<> _receiveMessage(std::shared_ptr<HttpRequest> request, Sender sender);
    QCoro::Task<> _receiveFile(std::shared_ptr<HttpRequest> request, Sender sender);
    // Who first sent a handed-over item, checked against its key; none when it does not hold.
    std::optional<Sender> _originOf(const QJsonValue &value) const;

signals:
    void changed();
    // A write of the index ended, well or not; its writer has taken note of it.
    void _indexSettled();
    // Files of dropped items were deleted.
    void _unlinksSettled();

private:
    // Bytes and items promised to uploads that are still arriving, so that uploads running at
    // the same time cannot together pass the space, a sender's share or its item count.
    using Reservation = RelayTally;

    void _notify();
    // Completes once "index.json" (with its journal) holds every change made before the call.
    // Changes that come while a write is under way share the next write, so stores that arrive
    // together cost one write between them, each answered only once its item is on disk.
    QCoro::Task<> _saveIndex();
    // The index as it stands, from the entries kept with the items.
    QByteArray _indexText();
    // The bytes a whole index would take now, about.
    qsizetype _indexSize() const;
    // Every change to what is held and delivered goes through these: each counts as a change
    // and leaves its line for the journal.
    void _hold(const QString &key, const RelayHeld &item);
    // The only ways into and out of `_held` and `_delivered`, so that the running tallies that
    // admission, the counts and the index's size read always say what a scan would.
    void _setHeld(const QString &key, const RelayHeld &item);
    bool _removeHeld(const QString &key);
    void _count(const RelayHeld &item, int sign);
    void _setMark(const QString &key, qint64 at);
    bool _removeMark(const QString &key);
    bool _unhold(const QString &key);
    void _mark(const QString &key, qint64 at);
    void _unmark(const QString &key);
    // Takes the item out of what is held. Its file goes only once an index that no longer names
    // it is on disk, so that a crash before that finds the item still held, not half gone.
    void _drop(const RelayHeld &item);
    // Deletes the files off the event loop: a run that hands over a thousand texts must not
    // stall every other exchange while their files go.
    void _unlinkAside(QStringList paths);
    QCoro::Task<> _drainUnlinks();
    // Completes once none of `paths` is still to be deleted, so that a new item's file is never
    // taken by the deletion of an older one.
    QCoro::Task<> _untilUnlinked(QStringList paths);
    // Drops what is too old and writes the index; gives the files it queued for deletion.
    QCoro::Task<QStringList> _expire();
    // "index.json", then the changes its journal holds after it.
    void _readIndex();
    void _readIndexFile(const QString &path);
    // Applies one line of the journal; throws when it is not one.
    void _replay(const QByteArray &line);
    QCoro::Task<> _forwardMessage(PeerAddress address, Sender recipient, RelayHeld item);
    QCoro::Task<> _forwardFile(PeerAddress address, Sender recipient, RelayHeld item);
    QJsonObject _origin(const RelayHeld &item) const;
    // Puts a stored item into the store and writes the index; undoes both when the index
    // cannot be written, so that what is held stays what the index names.
    QCoro::Task<> _admit(RelayHeld item);
    void _writeSettings();
    // An item from `sender` as it would be held from now on, weighed.
    RelayHeld _newItem(const Sender &sender, const QString &to, const QString &id,
                       const QString &kind, qint64 size, std::optional<QString> meta) const;

    AppController &_controller;
    int _revision = 0;
    RelayMode _mode = RelayMode::off;
    QStringList _people;
    int _capMb = 2048;
    int _days = 7;
    RelayHolds _holds = RelayHolds::everything;
    int _maxFileMb = 100;
    int _sharePercent = 25;
    OrderedMap<QString, RelayHeld> _held;
    OrderedMap<QString, qint64> _delivered;
    QString _dir;
    QSet<QString> _delivering;
    Reservation _reserved;
    QHash<QString, Reservation> _reservedFrom;
    QSet<QString> _arriving; // keys whose file body is being received
    // The index on disk: every change counts up `_changes`; `_written` is the count that the
    // last finished write held. One write runs at a time.
    quint64 _changes = 0;
    quint64 _written = 0;
    bool _indexWriting = false;
    // Key to the file of each item dropped since the last write.
    QHash<QString, QString> _unlinkAfterWrite;
    // Files whose deletion is queued or under way, each with the number of deletions asked.
    QHash<QString, int> _unlinking;
    QStringList _unlinkQueue;
    bool _unlinkRunning = false;
    // One batch is deleted at a time, on a worker of its own so that the index writes never
    // queue behind a long run of deletions.
    QThreadPool _unlinkWorker;
    // The journal ("index.journal" beside the index): a large index is not written whole for
    // each change, its changes are appended there, one line each, until they outweigh it; start-up
    // reads the index, then the journal, and writes the index whole again.
    QByteArray _journalLines;     // the changes since the last write, as its lines
    qint64 _journalBytes = 0;     // what the journal on disk holds, all whole lines
    bool _writeWholeNext = false; // an append failed or the journal must go: the next is whole
    QHash<QString, QPair<qint64, QByteArray>> _markText; // a delivered mark's text in the index
    // Running tallies of what is held: in all, per sender, items per recipient; and the bytes
    // the entries and marks take in a whole index.
    RelayTally _heldTally;
    QHash<QString, RelayTally> _heldFrom;
    QHash<QString, int> _heldFor;
    qsizetype _entryBytes = 0;
    qsizetype _markBytes = 0;
};
