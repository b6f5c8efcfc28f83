// corvane-device --dir <folder> --name <name>
//
// One headless device for tests with several devices: an AppController in the folder, on the
// real DNS-SD backend, onboarded (visible, background receiving off) so that it advertises.
// It prints JSON lines on stdout:
//   {"event":"self","id":...,"name":...,"key":...,"port":...}   once it has started
//   {"event":"log","text":...}                                 each activity log line
//   {"event":"peers","peers":[{"id","name","key","host","port","address","relay"}, ...]}
//                                                              whenever the peer list changes
//   {"event":"message", <message>}                             when an item appears after start
//   {"event":"delivery","messageId","recipientId","state","relayId"}
//                                                              when a delivery changes state
//   {"event":"progress","id","bytes","size","receiving"}       while a file moves
//   {"event":"failed","error":...}                             when it could not start
//   {"event":"player","current","playing","position"}          whenever the voice player changes
//   {"event":"call","callId","conversation","state","endReason","incoming","video","dropIn",
//    "micOn","cameraOn","hasLocalVideo","mediaNotice","links","peer":{"state","remoteMic",
//    "remoteCamera","hasVideo","frameWidth","frameHeight"} or null, "walkie","canTalk",
//    "micOpen","peakLinks","talkers":[<peer id>, ...],
//    "peers":[{"id","name","state","remoteMic","initiator"}, ...]}
//                                                              whenever the current call changes;
//                                                              {"event":"call","state":"none"}
//                                                              once it is cleared
//
// It reads commands on stdin, one JSON object per line, and runs them one after the other (so
// items sent in a row keep their order). Each command may carry a "ref", echoed in its answer:
//   {"cmd":"send","to":<conversation>,"text":...}       -> {"event":"done","id":<new item>}
//   {"cmd":"sendFile","to":<conversation>,"path":...}   -> {"event":"done","id":<new item>}
//   {"cmd":"addContact","id":<peer id>}                 the nearby peer becomes a contact
//   {"cmd":"addByAddress","host":...,"port":...}        -> {"event":"done","id":<contact>}
//   {"cmd":"createGroup","name":...,"members":[{"id","name"}, ...]}
//                                                       -> {"event":"done","id":<group>}
//   {"cmd":"react","id":<item>,"emoji":...}             -> {"event":"done","id":<change>}
//   {"cmd":"edit","id":<item>,"text":...}               -> {"event":"done","id":<change>}
//   {"cmd":"recordVoice","to":<conversation>,"readings":<n>}
//                                 records the device's sound source until n level readings have
//                                 come (80 ms each), then sends it -> {"event":"done","id","ms"}
//   {"cmd":"play","id":<item>}                         the voice player toggles the item
//   {"cmd":"relay","mode":"off"|"everyone"|"chosen","people":[<peer id>, ...]}
//                                                       this device relays (or stops)
//   {"cmd":"backup","path":...,"passphrase":...,"files":<bool>}
//                                                       writes a backup of this device
//   {"cmd":"stage","path":...,"passphrase":...}         stages a restore of the backup, which
//                                                       the next start applies
//   {"cmd":"shareFolder","path":...,"everyone":<level>,"people":{<id>:<level>}}
//                                                       -> {"event":"done","id":<share>}
//   {"cmd":"stopSharing","id":<share>}
//   {"cmd":"refreshPeer","peer":<id>}                  -> {"event":"done","shares":[...]}
//   {"cmd":"browse","peer","share","dir"}              -> {"event":"done","entries":[...]}
//   {"cmd":"download","peer","share","entry":{<entry>},"folder"}
//   {"cmd":"downloadFolder","peer","share","dir","folder"}  -> {"event":"done","count":<n>}
//   {"cmd":"upload","peer","share","path","name"}
//   {"cmd":"pause"|"resume"|"cancel","key":<transfer key>}
//                                 each transfer of the queue is reported as it changes:
//                                 {"event":"transfer","key","name","state","done","size",
//                                  "startBytes","error","result"}
//   {"cmd":"startSync","peer","share","path"}         -> {"event":"done","pair":<pair>}
//   {"cmd":"syncNow","id":<pair>}                       one whole sync -> {"event":"done",
//                                                       "pair":<pair>}
//   {"cmd":"syncs"}                                     -> {"event":"done","pairs":[<pair>...]}
//   {"cmd":"stopSync","id":<pair>}
//                                 a pair is {"id","peerId","shareId","local","busy","error",
//                                 "lastSync","lastIn","lastOut","synced":<count>}
//   {"cmd":"call","to":<conversation>,"video":<bool>,"dropIn":<bool>}
//                                                       -> {"event":"done","refusal":<text or
//                                                       null>}
//                                 with "mute":true and/or "cameraOff":true the switches are
//                                 pressed in the same turn of the loop as the call starts, while
//                                 its capture is opening ("mediaOpenAtPress": whether it was open)
//   {"cmd":"walkie","to":<conversation>}                -> {"event":"done","refusal":<text or
//                                                       null>}
//   {"cmd":"talk","on":<bool>}                          push to talk ("atMs": when it was asked)
//   {"cmd":"accept"}                                    answers the ringing call ("mute",
//                                                       "cameraOff" as for "call")
//   {"cmd":"hangUp"}                                    hangs up (or declines) the current call
//   {"cmd":"clearCall"}                                 clears the current call
//   {"cmd":"loopStall"} -> {"worstMs"}: the longest the event loop was late for a 4 ms tick
//                          since the last time it was asked
//   {"cmd":"callStats"} -> the "call" event's fields and "audio": {"frequencyHz","levelDb",
//                          "intervals","onsetMs"} of the peer's sound as it arrives, or null;
//                          "heard": {<peer id>: the same, or null} for every link
//   {"cmd":"resources"} -> {"pipelines"}: the GStreamer pipelines of calls still alive
//   {"cmd":"mute"} / {"cmd":"camera"}                   switches the microphone / camera
//                                                       ("mute" answers "atMs", the wall clock
//                                                       when the source was switched)
//   {"cmd":"allowDropIn","id":<contact>,"allowed":<bool>}
//   {"cmd":"dump"}  -> {"event":"dump","messages":[...],"deliveries":[...],"contacts":[...],
//                       "groups":[{"id","name","members":[{"id","name"}],"version","left"}]}
//   {"cmd":"quit"}  stops like SIGTERM
// A command that fails answers {"event":"error","cmd":...,"error":...}. Without stdin (end of
// file at once) the device just runs.
//
// --call-time-scale <factor> runs the call timers faster (ringing, clearing an ended call);
// --tone <hz> is the frequency of the device's test tone; with --no-camera calls find no camera.
// With --sound-server calls capture with pulsesrc and play what they receive through the sound
// server (PULSE_SERVER), as the desktop program does; nothing is analysed then. With it,
// --no-echo-cancellation, --no-noise-suppression and --no-auto-gain capture without that part
// of the voice processing.
// With --tamper-fingerprint the descriptions it sends name a DTLS certificate it does not hold.
//
// SIGTERM or SIGINT stop it cleanly, which withdraws its service from the network.
//
// corvane-device --hostile --name <name> instead runs an owner of shares that misbehaves: a
// server on port 53530 that offers shares with ids like "../x" and names that try to leave the
// downloads folder, sealed as a real device seals; it prints {"event":"self","id","port"}.
#include "app_controller.h"
#include "async.h"
#include "avahi_backend.h"
#include "calls/call.h"
#include "calls/peer_link.h"
#include "calls/voice_player.h"
#include "calls/voice_recording.h"
#include "discovery.h"
#include "fake_owner.h"
#include "gst_platform.h"
#include "relay/relay.h"
#include "secure.h"
#include "setup/backup.h"
#include "sharing/shares.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTimer>

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {
int signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

void emitLine(const QJsonObject &object) {
    const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact);
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The controller echoes each log line to the debug output after "[corvane] ".
void onMessage(QtMsgType type, const QMessageLogContext &, const QString &message) {
    static const QString prefix = QStringLiteral("[corvane] ");
    if (message.startsWith(prefix)) {
        emitLine({{"event", "log"}, {"text", message.mid(prefix.size())}});
        return;
    }
    std::fprintf(stderr, "%s\n", qPrintable(message));
    if (type == QtFatalMsg)
        std::abort();
}

QJsonArray peersJson(const AppController &controller) {
    QJsonArray list;
    for (const auto &peer : controller.peersHere()) {
        list.append(QJsonObject{{"id", peer.id},
                                {"name", peer.name},
                                {"key", encodeKey(peer.publicKey)},
                                {"host", peer.host},
                                {"port", peer.port},
                                {"address", peer.address()},
                                {"relay", peer.relay}});
    }
    return list;
}

QJsonValue orNull(const std::optional<QString> &value) {
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

QJsonValue orNull(const std::optional<qint64> &value) {
    return value ? QJsonValue(double(*value)) : QJsonValue(QJsonValue::Null);
}

// Device id -> emoji of each reaction (an empty emoji is one taken back).
QJsonObject reactionsJson(const Message &m) {
    QJsonObject out;
    for (const auto &[deviceId, reaction] : m.extras().reactions)
        out.insert(deviceId, reaction.emoji);
    return out;
}

QJsonObject messageJson(const Message &m) {
    return QJsonObject{{"id", m.id},
                       {"conv", m.conv.text()},
                       {"kind", m.kind.text()},
                       {"ts", double(m.ts)},
                       {"text", orNull(m.body)},
                       {"senderId", orNull(m.senderId)},
                       {"outgoing", m.outgoing},
                       {"status", statusName(m.status)},
                       {"fileName", orNull(m.fileName())},
                       {"fileSize", orNull(m.fileSize())},
                       {"filePath", orNull(m.filePath())},
                       {"progress", orNull(m.extras().progress)},
                       {"receiving", m.receiving},
                       {"editedText", orNull(m.extras().editedText)},
                       {"relayName", orNull(m.extras().relayName)},
                       {"reactions", reactionsJson(m)}};
}

// SHA-256 of a file, read piece by piece (attachments may be far larger than is sensible to hold
// at once). Remembered per path, size and modification time, since dumps come often and files
// only change while they arrive.
class FileHashes {
public:
    QJsonValue of(const QString &path) {
        const QFileInfo info(path);
        if (!info.isFile())
            return QJsonValue(QJsonValue::Null);
        const Key key{info.size(), info.lastModified().toMSecsSinceEpoch()};
        if (const auto it = _known.constFind(path); it != _known.constEnd() && it->key == key)
            return it->hash;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return QJsonValue(QJsonValue::Null);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        QByteArray buffer(1 << 20, Qt::Uninitialized);
        while (true) {
            const qint64 n = file.read(buffer.data(), buffer.size());
            if (n < 0)
                return QJsonValue(QJsonValue::Null);
            if (n == 0)
                break;
            hash.addData(QByteArrayView(buffer.constData(), n));
        }
        const QString hex = QString::fromLatin1(hash.result().toHex());
        _known.insert(path, Entry{key, hex});
        return hex;
    }

private:
    struct Key {
        qint64 size = 0;
        qint64 modified = 0;
        bool operator==(const Key &) const = default;
    };
    struct Entry {
        Key key;
        QString hash;
    };
    QHash<QString, Entry> _known;
};

QJsonObject dumpJson(const AppController &controller, FileHashes &hashes) {
    QList<std::shared_ptr<Message>> items = controller.messages.values();
    std::sort(items.begin(), items.end(), [](const auto &a, const auto &b) {
        return a->ts != b->ts ? a->ts < b->ts : a->id < b->id;
    });
    QJsonArray messages;
    for (const auto &m : items) {
        QJsonObject item = messageJson(*m);
        item.insert("sha256",
                    m->filePath() ? hashes.of(*m->filePath()) : QJsonValue(QJsonValue::Null));
        messages.append(item);
    }
    QJsonArray deliveries;
    for (const auto &list : controller.deliveries) {
        for (const Delivery &d : list) {
            deliveries.append(QJsonObject{{"messageId", d.messageId},
                                          {"recipientId", d.recipientId},
                                          {"state", d.state},
                                          {"relayId", orNull(d.relayId)}});
        }
    }
    QJsonArray contacts;
    for (const Contact &c : controller.contacts) {
        contacts.append(QJsonObject{{"id", c.id},
                                    {"name", c.name},
                                    {"host", orNull(c.host)},
                                    {"port", c.port ? QJsonValue(*c.port) : QJsonValue()}});
    }
    QList<Group> held = controller.groups.values();
    std::sort(held.begin(), held.end(), [](const Group &a, const Group &b) { return a.id < b.id; });
    QJsonArray groups;
    for (const Group &g : held) {
        QJsonArray members;
        for (const auto &[id, name] : g.members)
            members.append(QJsonObject{{"id", id}, {"name", name}});
        groups.append(QJsonObject{{"id", g.id},
                                  {"name", g.name},
                                  {"members", members},
                                  {"version", double(g.version)},
                                  {"left", g.left}});
    }
    return QJsonObject{{"event", "dump"},
                       {"messages", messages},
                       {"deliveries", deliveries},
                       {"contacts", contacts},
                       {"groups", groups}};
}

// The ids of items that are in the controller now and were not in `before`, outgoing to `to`.
QString newOutgoing(const AppController &controller, const QSet<QString> &before,
                    const QString &to) {
    QString found;
    qint64 newest = -1;
    for (const auto &m : controller.messages) {
        if (before.contains(m->id) || !m->outgoing || m->conv != to)
            continue;
        if (m->ts > newest) {
            newest = m->ts;
            found = m->id;
        }
    }
    return found;
}

QSet<QString> knownIds(const AppController &controller) {
    const QList<QString> keys = controller.messages.keys();
    return QSet<QString>(keys.begin(), keys.end());
}

QString textField(const QJsonObject &command, const char *key) {
    const QJsonValue value = command.value(QLatin1String(key));
    if (!value.isString() || value.toString().isEmpty())
        throw std::runtime_error(std::string("missing \"") + key + "\"");
    return value.toString();
}

// The people of a "members" list: objects with a non-empty "id" and a "name".
QList<Person> peopleField(const QJsonObject &command) {
    const QJsonValue value = command.value(QLatin1String("members"));
    if (!value.isArray())
        throw std::runtime_error("missing \"members\"");
    QList<Person> people;
    for (const QJsonValue &entry : value.toArray()) {
        const QJsonObject person = entry.toObject();
        people.append(Person{textField(person, "id"), person.value("name").toString()});
    }
    return people;
}

// The item with this id, for the commands that change one.
std::shared_ptr<Message> itemField(const AppController &controller, const QJsonObject &command) {
    const QString id = textField(command, "id");
    std::shared_ptr<Message> item = controller.messageById(id);
    if (!item)
        throw std::runtime_error("no such item");
    return item;
}

QJsonValue orNullText(const std::optional<QString> &value) {
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

QJsonObject transferJson(const Download &t) {
    return QJsonObject{{"event", "transfer"},
                       {"key", t.key()},
                       {"name", t.name},
                       {"state", downloadStateName(t.state)},
                       {"done", double(t.done)},
                       {"size", double(t.size)},
                       {"startBytes", double(t.startBytes)},
                       {"error", orNullText(t.error)},
                       {"result", orNullText(t.result)}};
}

ShareLevel levelField(const QJsonObject &command, const char *key) {
    return parseShareLevel(command.value(QLatin1String(key)));
}

RemoteShare remoteField(AppController &controller, const QJsonObject &command) {
    const QString peer = textField(command, "peer");
    const QString share = textField(command, "share");
    for (const RemoteShare &s : controller.shares().nearby.value(peer)) {
        if (s.id == share)
            return s;
    }
    throw std::runtime_error("no such share nearby (refreshPeer first)");
}

std::shared_ptr<Download> transferField(AppController &controller, const QJsonObject &command) {
    const QString key = textField(command, "key");
    for (const auto &t : controller.shares().transfers) {
        if (t->key() == key)
            return t;
    }
    throw std::runtime_error("no such transfer");
}

QJsonObject pairJson(const SyncPair &pair) {
    return {{"id", pair.id},
            {"peerId", pair.peerId},
            {"shareId", pair.shareId},
            {"local", pair.local},
            {"busy", pair.busy},
            {"error", orNull(pair.error)},
            {"lastSync", orNull(pair.lastSync)},
            {"lastIn", pair.lastIn},
            {"lastOut", pair.lastOut},
            {"synced", double(pair.synced.size())}};
}

std::shared_ptr<SyncPair> pairField(AppController &controller, const QJsonObject &command) {
    const QString id = textField(command, "id");
    for (const auto &pair : controller.shares().folderSync().pairs) {
        if (pair->id == id)
            return pair;
    }
    throw std::runtime_error("no such sync pair");
}

struct Device {
    AppController *controller = nullptr;
    FileHashes hashes;
    bool started = false;
    // What was last reported, so that events only go out for changes.
    QByteArray lastPeers;
    QSet<QString> reported;
    QHash<QString, QString> deliveryStates; // "<message id>/<recipient id>" -> "<state>:<relay id>"
    QHash<QString, qint64> progress;
    QHash<QString, QByteArray> transfers; // key -> what was last reported of it
    QByteArray lastCall;
    // The longest the event loop was late for a 4 ms tick, since it was last asked.
    qint64 worstStallMs = 0;
    // Commands read but not run yet, and whether a runner is working through them.
    QList<QJsonObject> commands;
    bool running = false;
    QByteArray input;
};

// What a recording ends with, as one signal to wait for.
class Outcome : public QObject {
    Q_OBJECT
signals:
    void over();
};

// Records until `readings` level readings have come, then stops; the description and file. The
// recording and what it reports to live on the heap and go with deleteLater: the task resumes
// inside the signal that ends it.
QCoro::Task<std::pair<VoiceInfo, QString>> recordVoice(const Environment &env, int readings) {
    auto *recording = new VoiceRecording(env);
    auto *over = new Outcome;
    auto result = std::make_shared<std::optional<std::pair<VoiceInfo, QString>>>();
    QObject::connect(recording, &VoiceRecording::changed, recording, [recording, readings] {
        if (recording->levels().size() >= readings)
            recording->send();
    });
    QObject::connect(recording, &VoiceRecording::sent, over,
                     [over, result](const VoiceInfo &info, const QString &path) {
                         *result = std::make_pair(info, path);
                         emit over->over();
                     });
    QObject::connect(recording, &VoiceRecording::cancelled, over, [over] { emit over->over(); });
    recording->start();
    co_await qCoro(over, &Outcome::over);
    const QString error = recording->recorder().error();
    recording->deleteLater();
    over->deleteLater();
    if (!*result)
        throw std::runtime_error("the recording was not sent: " + error.toStdString());
    co_return **result;
}

QJsonObject callJson(const Call *call);

// The switches a "call" or "accept" command asks for, pressed at once.
void pressEarly(Call *call, const QJsonObject &command, QJsonObject &reply) {
    const bool mute = command.value("mute").toBool();
    const bool dark = command.value("cameraOff").toBool();
    if (!mute && !dark)
        return;
    reply.insert("mediaOpenAtPress", call->localStream != nullptr);
    if (mute)
        call->toggleMic();
    if (dark)
        call->toggleCam();
}

QCoro::Task<> runCommand(Device *device, QJsonObject command) {
    AppController *controller = device->controller;
    const QString cmd = command.value("cmd").toString();
    QJsonObject reply{{"event", "done"}, {"cmd", cmd}};
    if (command.contains("ref"))
        reply.insert("ref", command.value("ref"));
    try {
        if (cmd == QLatin1String("send")) {
            const QString to = textField(command, "to");
            const QString text = textField(command, "text");
            const QSet<QString> before = knownIds(*controller);
            const std::optional<QString> none;
            co_await controller->sendText(to, text, none);
            reply.insert("id", newOutgoing(*controller, before, to));
        } else if (cmd == QLatin1String("sendFile")) {
            const QString to = textField(command, "to");
            const QString path = textField(command, "path");
            const QSet<QString> before = knownIds(*controller);
            const std::optional<QString> none;
            co_await controller->sendFile(to, path, none, none, none, none, false);
            reply.insert("id", newOutgoing(*controller, before, to));
        } else if (cmd == QLatin1String("recordVoice")) {
            const QString to = textField(command, "to");
            const int readings = std::max(1, command.value("readings").toInt());
            const auto [info, path] = co_await recordVoice(controller->environment(), readings);
            const QSet<QString> before = knownIds(*controller);
            const std::optional<QString> none;
            co_await controller->sendVoice(to, info, path, none);
            reply.insert("id", newOutgoing(*controller, before, to));
            reply.insert("ms", double(info.ms));
        } else if (cmd == QLatin1String("play")) {
            const auto item = controller->messageById(textField(command, "id"));
            if (!item)
                throw std::runtime_error("no such item");
            co_await VoicePlayer::instance()->toggle(*item);
        } else if (cmd == QLatin1String("addContact")) {
            const QString id = textField(command, "id");
            std::optional<Peer> seen;
            for (const Peer &peer : controller->peersHere()) {
                if (peer.id == id)
                    seen = peer;
            }
            if (!seen)
                throw std::runtime_error("no such peer nearby");
            const Peer peer = *seen;
            co_await controller->contactForPeer(peer);
            reply.insert("id", id);
        } else if (cmd == QLatin1String("addByAddress")) {
            const QString host = textField(command, "host");
            const int port = command.value("port").toInt();
            const Contact contact = co_await controller->addByAddress(host, port);
            reply.insert("id", contact.id);
        } else if (cmd == QLatin1String("createGroup")) {
            const QString name = command.value("name").toString();
            const QList<Person> people = peopleField(command);
            const Group group = co_await controller->createGroup(name, people);
            reply.insert("id", group.id);
        } else if (cmd == QLatin1String("react")) {
            const std::shared_ptr<Message> item = itemField(*controller, command);
            const QString emoji = textField(command, "emoji");
            const QSet<QString> before = knownIds(*controller);
            co_await controller->react(item, emoji);
            reply.insert("id", newOutgoing(*controller, before, item->conv));
        } else if (cmd == QLatin1String("edit")) {
            const std::shared_ptr<Message> item = itemField(*controller, command);
            const QString text = textField(command, "text");
            // The controller ignores an edit it does not allow; the test should hear of it.
            if (!controller->canEdit(*item))
                throw std::runtime_error("the item cannot be edited here");
            const QSet<QString> before = knownIds(*controller);
            co_await controller->editMessage(item, text);
            reply.insert("id", newOutgoing(*controller, before, item->conv));
        } else if (cmd == QLatin1String("relay")) {
            const auto mode = relayModeNamed(textField(command, "mode"));
            if (!mode)
                throw std::runtime_error("unknown relay mode");
            RelaySettings change;
            change.mode = *mode;
            if (command.contains("people")) {
                QStringList people;
                for (const QJsonValue &id : command.value("people").toArray()) {
                    if (!id.isString() || id.toString().isEmpty())
                        throw std::runtime_error("\"people\" holds ids");
                    people.append(id.toString());
                }
                change.people = people;
            }
            co_await controller->relays().save(change);
        } else if (cmd == QLatin1String("backup")) {
            const QString path = textField(command, "path");
            const QString passphrase = textField(command, "passphrase");
            const bool files = command.value("files").toBool();
            auto making = Backup::create(controller->selfId(), files, controller->selfName(), path,
                                         passphrase, {}, controller->store,
                                         controller->environment().settings);
            co_await making;
        } else if (cmd == QLatin1String("stage")) {
            const QString path = textField(command, "path");
            const QString passphrase = textField(command, "passphrase");
            auto staging =
                Backup::stageRestore(path, passphrase, {}, controller->environment().supportDir);
            co_await staging;
        } else if (cmd == QLatin1String("shareFolder")) {
            const QString path = textField(command, "path");
            const std::shared_ptr<FolderShare> share =
                co_await controller->shares().shareFolder(path);
            SharePeople people;
            const QJsonObject chosen = command.value("people").toObject();
            for (auto it = chosen.begin(); it != chosen.end(); ++it)
                people.append({it.key(), parseShareLevel(it.value())});
            co_await controller->shares().setAccess(share, levelField(command, "everyone"), people);
            reply.insert("id", share->id);
        } else if (cmd == QLatin1String("stopSharing")) {
            const QString id = textField(command, "id");
            std::shared_ptr<FolderShare> found;
            for (const auto &share : controller->shares().mine) {
                if (share->id == id)
                    found = share;
            }
            if (!found)
                throw std::runtime_error("no such share");
            co_await controller->shares().stopSharing(found);
        } else if (cmd == QLatin1String("refreshPeer")) {
            const QString peer = textField(command, "peer");
            co_await controller->shares().refreshPeer(peer);
            QJsonArray list;
            for (const RemoteShare &s : controller->shares().nearby.value(peer))
                list.append(QJsonObject{
                    {"id", s.id}, {"name", s.name}, {"kind", s.kind}, {"writable", s.writable}});
            reply.insert("shares", list);
        } else if (cmd == QLatin1String("browse")) {
            const QString peer = textField(command, "peer");
            const QString share = textField(command, "share");
            const QString dir = command.value("dir").toString();
            const QList<ShareEntry> entries =
                co_await controller->shares().browse(peer, share, dir);
            QJsonArray list;
            for (const ShareEntry &e : entries)
                list.append(e.toWire());
            reply.insert("entries", list);
        } else if (cmd == QLatin1String("download")) {
            const RemoteShare share = remoteField(*controller, command);
            const auto entry = ShareEntry::fromWire(command.value("entry"));
            if (!entry)
                throw std::runtime_error("missing \"entry\"");
            controller->shares().download(share, *entry, command.value("folder").toString());
        } else if (cmd == QLatin1String("downloadFolder")) {
            const RemoteShare share = remoteField(*controller, command);
            const QString dir = command.value("dir").toString();
            const QString folder = command.value("folder").toString();
            const int count = co_await controller->shares().downloadFolder(share, dir, folder);
            reply.insert("count", count);
        } else if (cmd == QLatin1String("upload")) {
            const RemoteShare share = remoteField(*controller, command);
            const QString path = textField(command, "path");
            const QJsonValue name = command.value("name");
            controller->shares().upload(share, path, QString(), QString(),
                                        name.isString() ? std::optional<QString>(name.toString())
                                                        : std::nullopt);
        } else if (cmd == QLatin1String("pause")) {
            controller->shares().pause(transferField(*controller, command));
        } else if (cmd == QLatin1String("resume")) {
            controller->shares().resume(transferField(*controller, command));
        } else if (cmd == QLatin1String("cancel")) {
            co_await controller->shares().cancel(transferField(*controller, command));
        } else if (cmd == QLatin1String("startSync")) {
            const RemoteShare share = remoteField(*controller, command);
            const auto pair = co_await controller->shares().folderSync().startSync(
                share, textField(command, "path"));
            if (!pair)
                throw std::runtime_error("no pair");
            reply.insert("pair", pairJson(*pair));
        } else if (cmd == QLatin1String("syncNow")) {
            const auto pair = pairField(*controller, command);
            // One whole sync of its own, after any that runs now (the first one, the timers').
            while (pair->busy)
                co_await QCoro::sleepFor(std::chrono::milliseconds(50));
            co_await controller->shares().folderSync().syncNow(pair);
            reply.insert("pair", pairJson(*pair));
        } else if (cmd == QLatin1String("syncs")) {
            QJsonArray list;
            for (const auto &pair : controller->shares().folderSync().pairs)
                list.append(pairJson(*pair));
            reply.insert("pairs", list);
        } else if (cmd == QLatin1String("stopSync")) {
            co_await controller->shares().folderSync().stopSync(pairField(*controller, command));
        } else if (cmd == QLatin1String("call")) {
            const QString to = textField(command, "to");
            const Call *before = controller->call;
            // Tasks run eagerly up to their first wait: the call is made and its capture is
            // opening when startCall hands back the task.
            auto starting = controller->startCall(to, command.value("dropIn").toBool(),
                                                  command.value("video").toBool());
            if (controller->call && controller->call != before)
                pressEarly(controller->call, command, reply);
            const auto refusal = co_await std::move(starting);
            reply.insert("refusal", orNull(refusal));
        } else if (cmd == QLatin1String("walkie")) {
            const auto refusal = co_await controller->startWalkie(textField(command, "to"));
            reply.insert("refusal", orNull(refusal));
        } else if (cmd == QLatin1String("talk")) {
            QPointer<Call> current = controller->call;
            if (!current)
                throw std::runtime_error("no call");
            reply.insert("atMs", double(QDateTime::currentMSecsSinceEpoch()));
            co_await current->_setTalking(command.value("on").toBool());
        } else if (cmd == QLatin1String("accept") || cmd == QLatin1String("hangUp") ||
                   cmd == QLatin1String("mute") || cmd == QLatin1String("camera")) {
            QPointer<Call> current = controller->call;
            if (!current)
                throw std::runtime_error("no call");
            if (cmd == QLatin1String("accept")) {
                auto answering = current->accept();
                pressEarly(current, command, reply);
                co_await std::move(answering);
            } else if (cmd == QLatin1String("hangUp"))
                current->hangUp();
            else if (cmd == QLatin1String("mute")) {
                current->toggleMic();
                // When the source opened or closed, for timing the sound to the far side.
                reply.insert("atMs", double(QDateTime::currentMSecsSinceEpoch()));
            } else
                current->toggleCam();
        } else if (cmd == QLatin1String("callStats")) {
            const QJsonObject now = callJson(controller->call);
            for (auto it = now.begin(); it != now.end(); ++it)
                if (it.key() != QLatin1String("event"))
                    reply.insert(it.key(), it.value());
            const auto readingJson = [](const PeerLink *link) {
                const auto heard = link ? link->remoteAudioReading() : std::nullopt;
                return heard ? QJsonValue(QJsonObject{{"frequencyHz", heard->frequencyHz},
                                                      {"levelDb", heard->levelDb},
                                                      {"intervals", double(heard->intervals)},
                                                      {"onsetMs", double(heard->onsetMs)}})
                             : QJsonValue(QJsonValue::Null);
            };
            reply.insert("audio",
                         readingJson(controller->call ? controller->call->peer() : nullptr));
            QJsonObject heard;
            if (controller->call)
                for (const PeerLink *link : controller->call->links)
                    heard.insert(link->peerId, readingJson(link));
            reply.insert("heard", heard);
        } else if (cmd == QLatin1String("resources")) {
            reply.insert("pipelines", rtc::GstPlatform::livePipelines());
        } else if (cmd == QLatin1String("loopStall")) {
            reply.insert("worstMs", double(device->worstStallMs));
            device->worstStallMs = 0;
        } else if (cmd == QLatin1String("clearCall")) {
            controller->clearCall();
        } else if (cmd == QLatin1String("allowDropIn")) {
            const QString id = textField(command, "id");
            co_await controller->setAllowDropIn(id, command.value("allowed").toBool());
        } else if (cmd == QLatin1String("dump")) {
            const QJsonObject dump = dumpJson(*controller, device->hashes);
            for (auto it = dump.begin(); it != dump.end(); ++it)
                reply.insert(it.key(), it.value());
        } else if (cmd == QLatin1String("quit")) {
            QCoreApplication::quit();
        } else {
            throw std::runtime_error("unknown command");
        }
    } catch (...) {
        reply.insert("event", "error");
        reply.insert("error", describeCurrentException());
    }
    emitLine(reply);
}

QCoro::Task<> runCommands(Device *device) {
    while (!device->commands.isEmpty()) {
        const QJsonObject command = device->commands.takeFirst();
        co_await runCommand(device, command);
    }
    device->running = false;
}

void takeCommands(Device *device, QSocketNotifier *notifier) {
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n > 0) {
            device->input.append(buffer, qsizetype(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            notifier->setEnabled(false); // end of input: the device goes on without commands
        break;
    }
    qsizetype end;
    while ((end = device->input.indexOf('\n')) >= 0) {
        const QByteArray line = device->input.left(end).trimmed();
        device->input.remove(0, end + 1);
        if (line.isEmpty())
            continue;
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        if (!document.isObject()) {
            const QString why = error.error == QJsonParseError::NoError
                                    ? QStringLiteral("not a JSON object")
                                    : QStringLiteral("not JSON: ") + error.errorString();
            emitLine({{"event", "error"}, {"error", why}});
            continue;
        }
        device->commands.append(document.object());
    }
    // Until the controller has started, commands wait; start-up runs them then.
    if (device->started && !device->running && !device->commands.isEmpty()) {
        device->running = true;
        spawn(runCommands(device));
    }
}

// A delivery that moves from one relay to another changes too.
QString stateAndRelay(const Delivery &d) {
    return d.state + QLatin1Char(':') + d.relayId.value_or(QString());
}

QJsonObject callJson(const Call *call) {
    if (!call)
        return {{"event", "call"}, {"state", "none"}};
    QJsonValue peer(QJsonValue::Null);
    if (const PeerLink *link = call->peer()) {
        const QSize size = link->renderer.frameSize();
        peer = QJsonObject{{"state", link->stateName()},         {"remoteMic", link->remoteMic},
                           {"remoteCamera", link->remoteCamera}, {"hasVideo", link->hasVideo},
                           {"frameWidth", size.width()},         {"frameHeight", size.height()}};
    }
    QJsonArray talkers, peers;
    for (const PeerLink *link : call->talkers())
        talkers.append(link->peerId);
    for (const PeerLink *link : call->links)
        peers.append(QJsonObject{{"id", link->peerId},
                                 {"name", link->name},
                                 {"state", link->stateName()},
                                 {"remoteMic", link->remoteMic},
                                 {"initiator", link->initiator}});
    return {{"event", "call"},
            {"callId", call->callId},
            {"conversation", call->conversationId},
            {"state", call->stateName()},
            {"endReason", orNull(call->endReason)},
            {"incoming", call->incoming},
            {"video", call->video},
            {"dropIn", call->dropIn},
            {"micOn", call->micOn},
            {"cameraOn", call->cameraOn},
            {"hasLocalVideo", call->hasLocalVideo},
            {"mediaNotice", orNull(call->mediaNotice)},
            {"links", int(call->links.size())},
            {"peer", peer},
            {"walkie", call->walkie},
            {"canTalk", call->canTalk},
            {"micOpen", call->micStream != nullptr},
            {"peakLinks", double(call->peakLinks)},
            {"talkers", talkers},
            {"peers", peers}};
}

// The events that follow from a change of the controller's state.
void reportChanges(Device *device) {
    const AppController &controller = *device->controller;
    if (device->started) {
        const QJsonObject call = callJson(controller.call);
        const QByteArray text = QJsonDocument(call).toJson(QJsonDocument::Compact);
        if (text != device->lastCall) {
            device->lastCall = text;
            emitLine(call);
        }
    }
    const QJsonArray list = peersJson(controller);
    const QByteArray text = QJsonDocument(list).toJson(QJsonDocument::Compact);
    if (text != device->lastPeers) {
        device->lastPeers = text;
        emitLine({{"event", "peers"}, {"peers", list}});
    }
    if (!device->started)
        return;
    for (const auto &m : controller.messages) {
        if (!device->reported.contains(m->id)) {
            device->reported.insert(m->id);
            QJsonObject event = messageJson(*m);
            event.insert("event", "message");
            emitLine(event);
        }
        if (m->extras().progress) {
            if (device->progress.value(m->id, -1) != *m->extras().progress) {
                device->progress.insert(m->id, *m->extras().progress);
                emitLine({{"event", "progress"},
                          {"id", m->id},
                          {"bytes", double(*m->extras().progress)},
                          {"size", orNull(m->fileSize())},
                          {"receiving", m->receiving}});
            }
        } else {
            device->progress.remove(m->id);
        }
    }
    for (const auto &t : const_cast<AppController &>(controller).shares().transfers) {
        const QJsonObject event = transferJson(*t);
        const QByteArray text = QJsonDocument(event).toJson(QJsonDocument::Compact);
        if (device->transfers.value(t->key()) != text) {
            device->transfers.insert(t->key(), text);
            emitLine(event);
        }
    }
    for (const auto &deliveries : controller.deliveries) {
        for (const Delivery &d : deliveries) {
            const QString key = d.messageId + QLatin1Char('/') + d.recipientId;
            const QString state = stateAndRelay(d);
            if (device->deliveryStates.value(key) == state)
                continue;
            device->deliveryStates.insert(key, state);
            emitLine({{"event", "delivery"},
                      {"messageId", d.messageId},
                      {"recipientId", d.recipientId},
                      {"state", d.state},
                      {"relayId", orNull(d.relayId)}});
        }
    }
}

QCoro::Task<> run(Device *device, QString name) {
    AppController *controller = device->controller;
    // As the app's own start does: a restore staged before the last exit comes first.
    try {
        auto applying = Backup::applyPendingRestore(controller->environment().supportDir,
                                                    controller->environment().settings);
        co_await applying;
    } catch (...) {
        emitLine({{"event", "log"}, {"text", "Restore failed: " + describeCurrentException()}});
    }
    co_await controller->start();
    if (!controller->ready) {
        emitLine({{"event", "failed"}, {"error", controller->startErrorText()}});
        QCoreApplication::exit(1);
        co_return;
    }
    co_await controller->completeOnboarding(false, name, true);
    // What was stored before is no news: only items that appear from now on are reported.
    device->reported = knownIds(*controller);
    for (const auto &list : controller->deliveries) {
        for (const Delivery &d : list)
            device->deliveryStates.insert(d.messageId + QLatin1Char('/') + d.recipientId,
                                          stateAndRelay(d));
    }
    device->started = true;
    emitLine({{"event", "self"},
              {"id", controller->selfId()},
              {"name", controller->selfName()},
              {"key", controller->keys()->encodedPublicKey()},
              {"port", controller->port()}});
    if (!device->commands.isEmpty() && !device->running) {
        device->running = true;
        spawn(runCommands(device));
    }
}
} // namespace

// A device that lies about its DTLS certificate: every description it makes names a
// fingerprint that is not its certificate's (the first byte changed), as a man in the middle
// would have to. The peer must refuse the connection rather than carry media.
QString tamperedFingerprint(QString sdp) {
    static const QRegularExpression pattern(
        QStringLiteral("(a=fingerprint:sha-256 )([0-9A-Fa-f]{2})"));
    QRegularExpressionMatch match;
    int from = 0;
    while ((match = pattern.match(sdp, from)).hasMatch()) {
        const QString byte = match.captured(2).toUpper() == QLatin1String("00")
                                 ? QStringLiteral("FF")
                                 : QStringLiteral("00");
        sdp.replace(match.capturedStart(2), 2, byte);
        from = match.capturedEnd(2);
    }
    return sdp;
}

class TamperingConnection : public rtc::PeerConnection {
public:
    explicit TamperingConnection(std::unique_ptr<rtc::PeerConnection> real)
        : _real(std::move(real)) {
        connect(_real.get(), &PeerConnection::iceCandidate, this, &PeerConnection::iceCandidate);
        connect(_real.get(), &PeerConnection::remoteTrack, this, &PeerConnection::remoteTrack);
        connect(_real.get(), &PeerConnection::stateChanged, this, &PeerConnection::stateChanged);
        connect(_real.get(), &PeerConnection::logLine, this, &PeerConnection::logLine);
    }
    QCoro::Task<rtc::SessionDescription> createOffer() override { return _tampered(true); }
    QCoro::Task<rtc::SessionDescription> createAnswer() override { return _tampered(false); }
    // What this side sets locally is its true description: webrtcbin only reads its own.
    QCoro::Task<> setLocalDescription(rtc::SessionDescription d) override {
        auto it = _made.find(d.sdp);
        if (it != _made.end())
            d.sdp = it.value();
        return _real->setLocalDescription(d);
    }
    QCoro::Task<> setRemoteDescription(rtc::SessionDescription d) override {
        return _real->setRemoteDescription(d);
    }
    QCoro::Task<> addIceCandidate(rtc::IceCandidate c) override {
        return _real->addIceCandidate(c);
    }
    void addTrack(std::shared_ptr<rtc::MediaTrack> track,
                  std::shared_ptr<rtc::MediaStream> stream) override {
        _real->addTrack(std::move(track), std::move(stream));
    }
    void addTransceiver(rtc::TrackKind kind, rtc::Direction direction) override {
        _real->addTransceiver(kind, direction);
    }
    void replaceTrack(std::shared_ptr<rtc::MediaTrack> track) override {
        _real->replaceTrack(std::move(track));
    }
    State state() const override { return _real->state(); }
    void close() override { _real->close(); }

private:
    QCoro::Task<rtc::SessionDescription> _tampered(bool offer) {
        rtc::SessionDescription d;
        if (offer)
            d = co_await _real->createOffer();
        else
            d = co_await _real->createAnswer();
        const QString told = tamperedFingerprint(d.sdp);
        _made.insert(told, d.sdp);
        d.sdp = told;
        co_return d;
    }

    std::unique_ptr<rtc::PeerConnection> _real;
    QHash<QString, QString> _made; // tampered text -> true text
};

class TamperingPlatform : public rtc::Platform {
public:
    explicit TamperingPlatform(std::shared_ptr<rtc::Platform> real) : _real(std::move(real)) {}
    std::unique_ptr<rtc::PeerConnection> createPeerConnection() override {
        return std::make_unique<TamperingConnection>(_real->createPeerConnection());
    }
    QCoro::Task<std::shared_ptr<rtc::MediaStream>> getUserMedia(rtc::Constraints c) override {
        return _real->getUserMedia(c);
    }
    void prepare() override { _real->prepare(); }
    void releasePrepared() override { _real->releasePrepared(); }

private:
    std::shared_ptr<rtc::Platform> _real;
};

// Where the loop is while it stalls: with CORVANE_STALL_TRACE=<ms>, a watchdog thread sends
// the loop's thread a signal once a tick is that late, and the handler writes the loop's stack
// to standard error ("stall-trace" and one frame a line), for addr2line or gdb to read.
class StallTrace {
public:
    void start(int thresholdMs) {
        if (thresholdMs <= 0)
            return;
        _loop = ::pthread_self();
        void *warm[4];
        ::backtrace(warm, 4); // loads the unwinder now, not inside the handler
        struct sigaction action {};
        action.sa_handler = [](int) {
            void *frames[64];
            const int n = ::backtrace(frames, 64);
            static const char head[] = "stall-trace\n";
            [[maybe_unused]] auto w = ::write(2, head, sizeof head - 1);
            ::backtrace_symbols_fd(frames, n, 2);
        };
        ::sigaction(SIGUSR2, &action, nullptr);
        tick();
        std::thread([this, thresholdMs] {
            qint64 sampled = 0;
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                const qint64 last = _lastTick.load();
                if (QDateTime::currentMSecsSinceEpoch() - last > thresholdMs && sampled != last) {
                    sampled = last;
                    ::pthread_kill(_loop, SIGUSR2);
                }
            }
        }).detach();
    }
    void tick() { _lastTick.store(QDateTime::currentMSecsSinceEpoch()); }

private:
    pthread_t _loop{};
    std::atomic<qint64> _lastTick{0};
};

static StallTrace &stallTrace() {
    static StallTrace trace;
    return trace;
}

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({"dir", "The device's folder.", "folder"});
    parser.addOption({"name", "The device's name.", "name"});
    parser.addOption({"hostile", "Run an owner of shares that misbehaves."});
    parser.addOption({"call-time-scale", "Runs the call timers this much faster.", "factor"});
    parser.addOption({"tone", "The frequency of the device's test tone.", "hz"});
    parser.addOption({"no-camera", "Calls find no camera."});
    parser.addOption({"sound-server", "Calls use the sound server's microphone and output."});
    parser.addOption({"no-echo-cancellation", "Calls' capture cancels no echo."});
    parser.addOption({"no-noise-suppression", "Calls' capture suppresses no noise."});
    parser.addOption({"no-auto-gain", "Calls' capture sets no gain by itself."});
    parser.addOption({"tamper-fingerprint",
                      "Descriptions this device sends name a certificate it does not hold."});
    parser.process(app);
    if (parser.isSet("hostile")) {
        FakeOwner owner(parser.value("name"), 53530, QHostAddress::AnyIPv4);
        const QString longName = QString(300, 'x') + QStringLiteral(".txt");
        owner.shares = QJsonArray{QJsonObject{{"id", "../x"}, {"name", "../x"}},
                                  QJsonObject{{"id", "../../y"}, {"name", "../../y"}},
                                  QJsonObject{{"id", "plain"}, {"name", "../../y"}}};
        owner.listings[""] =
            QJsonArray{QJsonObject{{"id", "1"}, {"name", "../../evil.txt"}, {"size", 4}},
                       QJsonObject{{"id", "2"}, {"name", longName}, {"size", 4}},
                       QJsonObject{{"id", "3"}, {"name", "../.."}, {"dir", true}}};
        owner.listings["3"] =
            QJsonArray{QJsonObject{{"id", "4"}, {"name", "../x"}, {"size", 4}},
                       QJsonObject{{"id", "5"}, {"name", QString(300, 'y')}, {"size", 4}}};
        for (const char *id : {"1", "2", "4", "5"})
            owner.files[id] = "evil";
        emitLine({{"event", "self"}, {"id", owner.id()}, {"port", owner.port()}});
        std::signal(SIGTERM, [](int) { std::_Exit(0); });
        return app.exec();
    }
    if (!parser.isSet("dir") || !parser.isSet("name")) {
        std::fprintf(stderr, "usage: corvane-device --dir <folder> --name <name>\n");
        return 2;
    }

    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return 1;
    QSocketNotifier stopper(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopper, &QSocketNotifier::activated, &app, [] {
        char byte;
        [[maybe_unused]] const auto got = ::read(signalPipe[0], &byte, 1);
        QCoreApplication::quit();
    });
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    qInstallMessageHandler(onMessage);

    int status = 0;
    {
        Environment env = Environment::inFolder(parser.value("dir"));
        env.dnsSd = makeAvahiBackend;
        if (parser.isSet("tone") || parser.isSet("no-camera")) {
            auto sources =
                rtc::GstPlatform::testSources(parser.value("tone").toDouble())->sources();
            if (!parser.isSet("tone"))
                sources.toneHz = 440;
            if (parser.isSet("no-camera"))
                sources.video.clear(); // the machine's own camera, which test machines lack
            env.rtc = std::make_shared<rtc::GstPlatform>(sources);
        }
        if (parser.isSet("sound-server")) {
            auto sources = rtc::GstPlatform::devices()->sources();
            sources.echoCancellation = !parser.isSet("no-echo-cancellation");
            sources.noiseSuppression = !parser.isSet("no-noise-suppression");
            sources.autoGainControl = !parser.isSet("no-auto-gain");
            env.rtc = std::make_shared<rtc::GstPlatform>(sources);
        }
        if (parser.isSet("tamper-fingerprint"))
            env.rtc = std::make_shared<TamperingPlatform>(env.rtc);
        if (parser.isSet("call-time-scale"))
            env.callTimeScale = parser.value("call-time-scale").toDouble();
        AppController controller(env);
        Device device;
        device.controller = &controller;
        QObject::connect(&controller, &AppController::changed, &controller,
                         [&device] { reportChanges(&device); });
        QObject::connect(&controller.shares(), &ShareHub::changed, &controller,
                         [&device] { reportChanges(&device); });

        // Commands arrive while the event loop runs: stdin is read only when it has bytes.
        const int flags = ::fcntl(0, F_GETFL);
        if (flags >= 0)
            ::fcntl(0, F_SETFL, flags | O_NONBLOCK);
        QSocketNotifier input(0, QSocketNotifier::Read);
        QObject::connect(&input, &QSocketNotifier::activated, &app,
                         [&device, &input] { takeCommands(&device, &input); });

        // The voice player is made at once, so that its changes are reported from the start.
        VoicePlayer *player = VoicePlayer::instance();
        QObject::connect(player, &VoicePlayer::changed, &controller, [player] {
            emitLine({{"event", "player"},
                      {"current", player->current() ? QJsonValue(*player->current())
                                                    : QJsonValue(QJsonValue::Null)},
                      {"playing", player->playing()},
                      {"position", double(player->position())}});
        });

        // A tick every 4 ms: how late it comes shows how long the loop was kept from turning.
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        ticker.setInterval(4);
        QElapsedTimer sinceTick;
        sinceTick.start();
        QObject::connect(&ticker, &QTimer::timeout, &app, [&device, &sinceTick] {
            device.worstStallMs = std::max(device.worstStallMs, sinceTick.restart() - 4);
            stallTrace().tick();
        });
        ticker.start();
        stallTrace().start(qEnvironmentVariableIntValue("CORVANE_STALL_TRACE"));

        spawn(run(&device, parser.value("name")));
        status = app.exec();
        input.setEnabled(false);
    }
    return status;
}

#include "device.moc"
