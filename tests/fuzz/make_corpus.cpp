// Writes the seed inputs of the fuzz targets from real payloads: wire maps, group copies, changes,
// call records and voice information made by the models' own encoders, the catch-up bodies in
// the form the controller builds them, real sealed streams, real settings files and the host
// channels' messages as the method codec writes them. Run it with
// the corpus folder (tests/fuzz/corpus) to refresh the seeds; the files it writes are committed.

#include "fuzz_rig.h"

#include "calls/voice.h"
#include "method_codec.h"
#include "sharing/share_model.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>

#include <limits>

namespace {

// Set once in main from the command line before the first generator runs. write() puts it in front
// of each path, so a generator called earlier would write to folders at the file system root.
QString root;

// Writes one seed as root/target/name. A seed of the same name is replaced, so a refresh keeps
// file names stable, but two seeds of one target sharing a name would leave only the later one.
// Seeds that are no longer generated stay in the folder until they are deleted by hand.
void write(const QString &target, const QString &name, const QByteArray &bytes) {
    // The result of mkpath needs no check of its own: without the folder the open below fails, and
    // qFatal ends the run.
    QDir().mkpath(root + u'/' + target);
    QFile file(root + u'/' + target + u'/' + name);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(file.fileName()));
    file.write(bytes);
}

// A JSON document holds an array or an object only. A plain string or number passed here would
// come out as {} because toObject() falls back to an empty object.
QByteArray json(const QJsonValue &value) {
    return value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                           : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
}

// Puts control bytes in front of a payload. Each int is cut to its low eight bits, so a length
// given here has to stay below 256: 300 would be written as 44.
QByteArray bytes(std::initializer_list<int> head, const QByteArray &rest = {}) {
    QByteArray out;
    for (int b : head)
        out.append(char(b));
    return out + rest;
}

// The fixed seed gives this device the same id on each run. The relayed_own_origin seed and the
// settings' key_seed repeat the same 32 bytes and must change together with it, or id and key no
// longer belong together.
QString selfId() {
    return DeviceKeys::fromSeed(QByteArray(32, 's'))->id();
}

// The group as the seeds take it to be known: this device, Bob and Carol. Dave is left out on
// purpose, since other seeds add him or use him as the stranger.
Group friends() {
    Group g;
    g.id = fuzz::kGroup;
    g.name = QStringLiteral("Friends");
    g.members.insert(selfId(), QStringLiteral("fuzz"));
    g.members.insert(fuzz::bob().id(), QStringLiteral("Bob"));
    g.members.insert(fuzz::carol().id(), QStringLiteral("Carol"));
    // Lies 5000 before kNow so that a changed copy stamped kNow counts as newer than this one.
    g.version = fuzz::kNow - 5000;
    return g;
}

// Builds an incoming, still pending message. For a direct chat the conversation is the peer's id,
// for a group it is the group's id; the sender is given apart from it, which lets a seed name an
// author who does not fit the conversation.
Message item(const QString &id, const QString &conv, const QString &kind, const QString &sender,
             std::optional<QString> body, qint64 ts = fuzz::kNow - 100) {
    Message m(id, conv, false, kind, ts, MessageStatus::pending, sender, std::move(body));
    // Whoever is not Bob is named Carol, Dave and this device included, so it is the sender id
    // that tells the cases apart and not the name.
    m.senderName = sender == fuzz::bob().id() ? QStringLiteral("Bob") : QStringLiteral("Carol");
    return m;
}

// The group key is written even without a group, as an explicit null. The seeds that leave the key
// out altogether, such as only_id, build their object by hand.
QJsonObject payload(const Message &m, const std::optional<Group> &group = std::nullopt) {
    return QJsonObject{{QStringLiteral("msg"), m.toWire().value()},
                       {QStringLiteral("group"), group ? group->toWire().value() : QJsonValue()}};
}

void ingest() {
    const QString bob = fuzz::bob().id();
    const QString carol = fuzz::carol().id();
    const Group g = friends();
    // Layout: one byte for who delivers, one for the circumstances, then the JSON. The first byte
    // follows the item's sender, 0 for Bob, 1 for Carol, 2 for Dave and 3 for this device;
    // not_the_author breaks this on purpose.
    auto put = [](const QString &name, int who, int circumstances, const QJsonValue &value) {
        write(QStringLiteral("ingest"), name, bytes({who, circumstances}, json(value)));
    };
    put("text", 0, 0, payload(item("m1", bob, "text", bob, QStringLiteral("hello there"))));
    put("text_open_conversation", 0, 1, payload(item("m2", bob, "text", bob, "seen at once")));
    Message withTtl = item("m3", bob, "text", bob, QStringLiteral("gone soon"));
    withTtl.ttl = 30;
    withTtl.replyTo = QStringLiteral("self1");
    put("text_ttl_reply", 0, 0, payload(withTtl));
    // Sent 60000 before kNow instead of the usual 100, so a life of 5 is over before the message
    // arrives.
    Message expired = item("m4", bob, "text", bob, "too late", fuzz::kNow - 60000);
    expired.ttl = 5;
    put("text_expired", 0, 0, payload(expired));
    Message file = item("m5", bob, "file", bob, std::nullopt);
    file.fileName = QStringLiteral("report.pdf");
    file.fileSize = 123456;
    put("file", 0, 0, payload(file));
    VoiceInfo voice;
    voice.ms = 4200;
    // A ramp from 0.0 to 0.9, repeated four times. Dividing by 10.0 rather than 10 matters, as
    // whole-number division would make all 40 values zero.
    for (int i = 0; i < 40; ++i)
        voice.wave.append((i % 10) / 10.0);
    // A voice message has no kind of its own: it is a file item whose body holds the encoded
    // length and wave, where the plain file seed has no body.
    Message voiceItem = item("m6", bob, "file", bob, voice.encode());
    voiceItem.fileName = QStringLiteral("voice.m4a");
    voiceItem.mime = QStringLiteral("audio/mp4");
    voiceItem.fileSize = 9000;
    put("voice", 0, 0, payload(voiceItem));
    put("group_text", 1, 0, payload(item("m7", fuzz::kGroup, "text", carol, "hi all"), g));
    put("group_text_open", 1, 2, payload(item("m8", fuzz::kGroup, "text", carol, "here"), g));
    // Differs from the known group in one member and in its version, kNow against kNow - 5000. It
    // is used again below for the message from Dave.
    Group newer = g;
    newer.members.insert(fuzz::dave().id(), QStringLiteral("Dave"));
    newer.version = fuzz::kNow;
    put("group_event_added", 0, 0,
        payload(item("m9", fuzz::kGroup, "event", bob, "added Dave"), newer));
    Group renamed = g;
    renamed.name = QStringLiteral("Best friends");
    renamed.version = fuzz::kNow;
    put("group_event_renamed", 1, 0,
        payload(item("m10", fuzz::kGroup, "event", carol, "renamed the group to \"Best friends\""),
                renamed));
    // A newer copy that no longer lists this device, although the event that carries it comes from
    // Bob.
    Group without = g;
    without.members.remove(selfId());
    without.version = fuzz::kNow;
    put("group_copy_without_self", 0, 0,
        payload(item("m11", fuzz::kGroup, "event", bob, "left"), without));
    // A group under another id that lists both the sender and this device. The next seeds change
    // one of these conditions at a time or send another kind of item with the same copy.
    Group fresh;
    fresh.id = fuzz::kOutsideGroup;
    fresh.name = QStringLiteral("New");
    fresh.members.insert(bob, QStringLiteral("Bob"));
    fresh.members.insert(selfId(), QStringLiteral("fuzz"));
    fresh.version = fuzz::kNow;
    put("group_join", 0, 0,
        payload(item("m12", fuzz::kOutsideGroup, "event", bob, "created the group"), fresh));
    // This device stays listed but Bob, who sends the item, is swapped for Carol, so the copy does
    // not back its own sender.
    Group notListingSender = fresh;
    notListingSender.members.remove(bob);
    notListingSender.members.insert(carol, QStringLiteral("Carol"));
    put("group_join_sender_not_listed", 0, 0,
        payload(item("m13", fuzz::kOutsideGroup, "text", bob, "let me in"), notListingSender));
    // The copy sent along is the one with Dave in it and is newer than the known group. The
    // stranger thus brings his own proof of membership, which the copy held before does not bear
    // out.
    put("group_from_stranger", 2, 0,
        payload(item("m14", fuzz::kGroup, "text", fuzz::dave().id(), "knock"), newer));
    put("left_group_text", 0, 0, payload(item("m15", fuzz::kLeftGroup, "text", bob, "still?")));
    put("left_group_event", 0, 0, payload(item("m16", fuzz::kLeftGroup, "event", bob, "added X")));
    // Delivered as Bob and in Bob's conversation, but the item names Carol as its sender.
    put("not_the_author", 0, 0, payload(item("m17", bob, "text", carol, "forged")));
    put("duplicate", 0, 0, payload(item("bob1", bob, "text", bob, "again")));

    // Wraps a change as an item of kind op with the encoded change as its body. A group copy goes
    // along only when the conversation is a group, as it would with a text.
    const auto op = [&](const QString &id, const MessageOp &change, const QString &conv,
                        const QString &sender) {
        return payload(item(id, conv, "op", sender, change.encode()),
                       isGroupId(conv) ? std::optional<Group>(g) : std::nullopt);
    };
    put("op_read", 0, 0, op("o1", {"read", "self1", std::nullopt, std::nullopt}, bob, bob));
    put("op_react", 0, 0,
        op("o2", {"react", "self1", QStringLiteral("👍"), std::nullopt}, bob, bob));
    // The emoji is present but empty, which is not the same as the std::nullopt of the other
    // operations: a react with an empty emoji takes the reaction back.
    put("op_unreact", 0, 0, op("o3", {"react", "bob1", QString(), std::nullopt}, bob, bob));
    put("op_edit", 0, 0,
        op("o4", {"edit", "bob1", std::nullopt, QStringLiteral("hello!")}, bob, bob));
    put("op_edit_not_author", 0, 0,
        op("o5", {"edit", "self1", std::nullopt, QStringLiteral("mine now")}, bob, bob));
    put("op_delete_file", 0, 0, op("o6", {"delete", "bob2", std::nullopt, std::nullopt}, bob, bob));
    put("op_group_react", 1, 0,
        op("o7", {"react", "carol1", QStringLiteral("❤"), std::nullopt}, fuzz::kGroup, carol));
    // Both items share one input because their order is the point: the edit of m20 comes first,
    // and m20 itself follows. json() keeps that order by writing the array as it is.
    put("op_before_target", 0, 0,
        QJsonArray{op("o8", {"edit", "m20", std::nullopt, QStringLiteral("later")}, bob, bob),
                   payload(item("m20", bob, "text", bob, "first"))});
    // The target bob1 belongs to the direct chat with Bob, as the duplicate seed shows, while the
    // deletion comes from Carol in the group.
    put("op_other_conversation", 1, 0,
        op("o9", {"delete", "bob1", std::nullopt, std::nullopt}, fuzz::kGroup, carol));
    // Written by hand, since MessageOp holds the emoji as a string and its encoder could not
    // produce the number 5.
    put("op_bad_body", 0, 0,
        payload(item("o10", bob, "op", bob, R"({"op":"react","target":"x","emoji":5})")));

    CallRecord call;
    call.result = QStringLiteral("missed");
    call.video = true;
    call.seconds = 75;
    put("call_refused", 0, 0, payload(item("c1", bob, "call", bob, call.encode())));
    put("hide_refused", 0, 0, payload(item("h1", bob, "hide", bob, QStringLiteral("bob1"))));
    put("timer", 0, 0, payload(item("t1", bob, "timer", bob, QStringLiteral("3600"))));
    put("timer_off", 0, 0, payload(item("t2", bob, "timer", bob, QStringLiteral("0"))));
    put("meta_dropin", 0, 0, payload(item("x1", bob, "meta", bob, QStringLiteral("dropin:on"))));
    put("meta_share", 0, 0, payload(item("x2", bob, "meta", bob, QStringLiteral("share:Photos"))));
    put("meta_stranger", 2, 0,
        payload(item("x3", fuzz::dave().id(), "meta", fuzz::dave().id(), "dropin:off")));
    put("meta_in_group", 1, 0, payload(item("x4", fuzz::kGroup, "meta", carol, "dropin:on"), g));
    put("meta_with_joining_copy", 0, 0,
        payload(item("x5", fuzz::kOutsideGroup, "meta", bob, "dropin:on"), fresh));
    put("own_item_back", 3, 0,
        payload(item("s9", fuzz::kGroup, "text", selfId(), "from me, elsewhere"), g));
    // Neither a group key nor any other field of the message, so whatever reads it has to fall
    // back on defaults for all but the id.
    QJsonObject defaults{{QStringLiteral("id"), QStringLiteral("d1")}};
    put("only_id", 0, 0, QJsonObject{{QStringLiteral("msg"), defaults}});
    put("bad_id", 0, 0,
        QJsonObject{{QStringLiteral("msg"), QJsonObject{{QStringLiteral("id"), "../../etc"}}}});
    // The message is well formed and only the copy is broken, with a number for its name and no
    // members. Group could not hold such a name, so the map is put together by hand.
    put("bad_group_copy", 1, 0,
        QJsonObject{
            {QStringLiteral("msg"), item("m21", fuzz::kGroup, "text", carol, "x").toWire().value()},
            {QStringLiteral("group"),
             QJsonObject{{"id", fuzz::kGroup}, {"name", 5}, {"members", QJsonObject{}}}}});
}

void peerPayloads() {
    const Group g = friends();
    // The first byte goes with the type of exchange: 0 for typing signals, 1 for catch-up
    // requests, 2 for replies and 3 for the refused reply. The payload is taken as bytes and not
    // as JSON, which lets the not_json seeds in.
    auto put = [](const QString &name, int play, int who, const QByteArray &plain) {
        write(QStringLiteral("peer_payloads"), name, bytes({play, who}, plain));
    };
    // A direct chat is sent as a null conversation, not as an id, so the receiver can only tell
    // which chat is meant by who sent the signal. Group signals name the group.
    put("typing_direct", 0, 0, json(QJsonObject{{"conv", QJsonValue()}, {"typing", true}}));
    put("typing_stop", 0, 0, json(QJsonObject{{"conv", QJsonValue()}, {"typing", false}}));
    put("typing_group", 0, 1, json(QJsonObject{{"conv", fuzz::kGroup}, {"typing", true}}));
    put("typing_left_group", 0, 0, json(QJsonObject{{"conv", fuzz::kLeftGroup}, {"typing", true}}));
    put("typing_stranger", 0, 2, json(QJsonObject{{"conv", QJsonValue()}, {"typing", true}}));
    put("typing_not_json", 0, 0, "typing");

    // A catch-up request as this device's own catch-up builds it.
    const auto request = [&](const QJsonArray &have, const Group &copy) {
        // Shape: groups, then the group's id, then the sender's copy beside the ids it already
        // has. The id used as key comes from the copy, so the two agree.
        return json(QJsonObject{
            {"groups", QJsonObject{{copy.id, QJsonObject{{"group", copy.toWire().value()},
                                                         {"have", have}}}}}});
    };
    put("sync_nothing_had", 1, 0, request({}, g));
    // The 5 is a stray number among the message ids, so the list has to be read entry by entry
    // without trusting their type.
    put("sync_some_had", 1, 1, request({"carol1", "self2", 5}, g));
    Group newer = g;
    newer.name = QStringLiteral("Renamed");
    newer.version = fuzz::kNow;
    put("sync_newer_copy", 1, 0, request({"carol1"}, newer));
    put("sync_stranger", 1, 2, request({}, g));
    Group other;
    other.id = fuzz::kOutsideGroup;
    other.name = QStringLiteral("Other");
    other.members.insert(fuzz::bob().id(), QStringLiteral("Bob"));
    other.members.insert(selfId(), QStringLiteral("fuzz"));
    other.version = fuzz::kNow;
    put("sync_unknown_group", 1, 0, request({}, other));
    // Carries no copy of the group at all, only an empty list of what it has, so it is built
    // without the helper.
    put("sync_left_group", 1, 0,
        json(QJsonObject{
            {"groups", QJsonObject{{fuzz::kLeftGroup, QJsonObject{{"have", QJsonArray{}}}}}}}));

    // Catch-up replies as an answering device builds them.
    const auto reply = [&](const QJsonArray &messages, const Group &copy) {
        // Has the same nesting as a request, with whole messages in place of the ids.
        return json(QJsonObject{
            {"groups", QJsonObject{{copy.id, QJsonObject{{"group", copy.toWire().value()},
                                                         {"messages", messages}}}}}});
    };
    Message a = item("r1", fuzz::kGroup, "text", fuzz::bob().id(), "missed this");
    // Reacts to r1, which stands before it in the reply_items seed, so the target arrives in the
    // same reply just ahead of the change.
    Message b = item("r2", fuzz::kGroup, "op", fuzz::carol().id(),
                     MessageOp{"react", "r1", QStringLiteral("👍"), std::nullopt}.encode());
    Message f = item("r3", fuzz::kGroup, "file", fuzz::bob().id(), std::nullopt);
    f.fileName = QStringLiteral("pic.jpg");
    f.fileSize = 1000;
    put("reply_items", 2, 0,
        reply({a.toWire().value(), b.toWire().value(), f.toWire().value()}, g));
    put("reply_newer_copy", 2, 0, reply({a.toWire().value()}, newer));
    // Here the reply is filed under another group, while the item inside still names kGroup as its
    // conversation. The seed reply_item_of_another_group turns this around, with the known group
    // outside and a foreign item inside.
    put("reply_other_group", 2, 0, reply({a.toWire().value()}, other));
    put("reply_refused", 3, 0, reply({a.toWire().value()}, g));
    Message wrongConv = item("r4", fuzz::kLeftGroup, "text", fuzz::bob().id(), "elsewhere");
    put("reply_item_of_another_group", 2, 0, reply({wrongConv.toWire().value()}, g));
    put("reply_not_json", 2, 0, "nope");
}

void fileMeta() {
    const QString bob = fuzz::bob().id();
    // Layout: who, form, length of the offset, the offset as text, then the JSON. The length byte
    // keeps the offset apart from the JSON even when it is empty or not a number; "65536" is
    // written as 5 and its five digits.
    auto put = [](const QString &name, int who, int form, const QByteArray &offset,
                  const QJsonObject &description) {
        write(QStringLiteral("file_meta"), name,
              bytes({who, form, int(offset.size())}, offset + json(description)));
    };
    Message file = item("f1", bob, "file", bob, std::nullopt);
    file.fileName = QStringLiteral("notes.txt");
    file.fileSize = 100;
    put("file", 0, 0, "0", payload(file));
    put("file_unpadded", 0, 2, "0", payload(file));
    Message large = item("f2", bob, "file", bob, std::nullopt);
    large.fileName = QStringLiteral("movie.mp4");
    // With chunks of 65536 bytes this is two full ones, 131072 bytes, and a last one of 8928.
    large.fileSize = 140000;
    put("file_three_chunks", 0, 0, "0", payload(large));
    // The offset is exactly one chunk, a point where a real transfer could go on, but no earlier
    // part was received.
    put("file_resume_without_partial_file", 0, 0, "65536", payload(large));
    put("file_bad_offset", 0, 0, "12x", payload(file));
    put("file_no_offset", 0, 16, "", payload(file));
    put("file_no_header", 0, 8, "0", payload(file));
    Message unnamed = item("f3", bob, "file", bob, std::nullopt);
    unnamed.fileName = QStringLiteral("../../escape.sh");
    unnamed.fileSize = 10;
    put("file_name_with_path", 0, 0, "0", payload(unnamed));
    put("text_item", 0, 0, "0", payload(item("f4", bob, "text", bob, "not a file")));
    // Uses the id bob2, which op_delete_file also aims at, and gives neither a file name nor a
    // size.
    put("known_file", 0, 0, "0", payload(item("bob2", bob, "file", bob, std::nullopt)));
    Message group = item("f5", fuzz::kGroup, "file", fuzz::carol().id(), std::nullopt);
    group.fileName = QStringLiteral("group.png");
    group.fileSize = 70000;
    put("group_file", 1, 0, "0", payload(group, friends()));
    // The description still names Bob as the sender; only the first byte makes it come from
    // somebody else.
    put("stranger_file", 2, 0, "0", payload(file));
    put("raw_header", 0, 1, "0", QJsonObject{{"not", "base64"}});
}

void relayRoutes() {
    const QString bob = fuzz::bob().id();
    const QString carol = fuzz::carol().id();
    const QString dave = fuzz::dave().id(); // never met: nobody knows where it is
    // Routes 0 to 3 are what a device asks of a relay: store, offer, file and status. Routes 4 and
    // 5 are what a relay hands on: a message and a file. The form bits do not match those of
    // fileMeta: a missing header is 4 here and 8 there, where 8 here cuts the file short.
    auto put = [](const QString &name, int route, int who, int form, const QJsonObject &map) {
        write(QStringLiteral("relay_routes"), name, bytes({route, who, form}, json(map)));
    };
    // Readable text in the encoding of sealed text, not encrypted. That is enough for the store
    // seeds, where the relay passes it on unopened, and it serves again below as a blob that the
    // recipient cannot open.
    const QString blob = encodeSealedText(QByteArray("a sealed payload, as the relay sees it"));
    put("store", 0, 0, 0, {{"to", dave}, {"id", "m1"}, {"blob", blob}});
    put("store_for_a_contact", 0, 0, 0, {{"to", carol}, {"id", "m2"}, {"blob", blob}});
    put("store_for_this_device", 0, 0, 0, {{"to", selfId()}, {"id", "m3"}, {"blob", blob}});
    put("store_for_itself", 0, 0, 0, {{"to", bob}, {"id", "m4"}, {"blob", blob}});
    put("store_bad_id", 0, 0, 0, {{"to", dave}, {"id", "../m5"}, {"blob", blob}});
    put("store_bad_recipient", 0, 0, 0, {{"to", dave + "/x"}, {"id", "m6"}, {"blob", blob}});
    put("store_no_blob", 0, 0, 0, {{"to", dave}, {"id", "m7"}});
    put("store_raw", 0, 0, 1, {{"to", dave}, {"id", "m8"}, {"blob", blob}});
    put("offer", 1, 0, 0, {{"to", dave}, {"id", "f1"}, {"size", 1000}, {"type", "file"}});
    put("offer_claiming_text", 1, 1, 0,
        {{"to", dave}, {"id", "f2"}, {"size", 10}, {"type", "text"}});
    put("offer_too_big", 1, 0, 0,
        {{"to", dave}, {"id", "f3"}, {"size", 200000000}, {"type", "video"}});
    put("offer_no_type", 1, 0, 0, {{"to", dave}, {"id", "f4"}, {"size", 10}});
    const QJsonObject file{{"to", dave},
                           {"id", "f5"},
                           {"size", 1000},
                           {"type", "photo"},
                           {"meta", encodeSealedText(QByteArray("a sealed file description"))}};
    put("file", 2, 0, 0, file);
    put("file_unpadded", 2, 0, 2, file);
    put("file_raw_header", 2, 0, 1, file);
    put("file_no_header", 2, 0, 4, file);
    put("file_cut_short", 2, 0, 8, file);
    // A copy of the plain file header, so that only the keys set below differ. Its type is an
    // explicit null, while offer_no_type leaves the key out.
    QJsonObject large = file;
    large["id"] = "f6";
    large["size"] = 140000;
    large["type"] = QJsonValue();
    put("file_large_untyped", 2, 2, 0, large);
    QJsonObject oddType = file;
    oddType["type"] = 5;
    put("file_odd_type", 2, 0, 0, oddType);
    // The 3 is no message id, and f5 is the id used by the file seeds, so the list mixes a text, a
    // file and an entry of the wrong type.
    put("status", 3, 0, 0, {{"ids", QJsonArray{"m1", "f5", 3}}, {"to", dave}});
    put("status_older_sender", 3, 0, 0, {{"ids", QJsonArray{"m1", "f5"}}});
    put("status_odd_recipient", 3, 0, 0, {{"ids", QJsonArray{"m1"}}, {"to", 5}});
    put("status_ids_not_a_list", 3, 0, 0, {{"ids", "m1"}});

    // Id, name and key are taken from one device and so fit together. The forged origin below
    // depends on this, as it replaces the key alone.
    const auto originOf = [](const fuzz::Device &who) {
        return QJsonObject{
            {"id", who.id()}, {"name", who.name}, {"key", who.keys->encodedPublicKey()}};
    };
    const QJsonObject text = payload(item("r1", bob, "text", bob, QStringLiteral("kept for you")));
    // The blob is the item itself as a JSON object, unlike the encoded string of the store seeds.
    put("relayed", 4, 2, 0, {{"from", originOf(fuzz::bob())}, {"blob", text}});
    Message inGroup = item("r2", fuzz::kGroup, "text", carol, QStringLiteral("to the group"));
    put("relayed_group", 4, 2, 0,
        {{"from", originOf(fuzz::carol())}, {"blob", payload(inGroup, friends())}});
    // The origin is sound in itself, but the item inside was written by Bob, so checking the
    // origin's id against its key does not show the mismatch.
    put("relayed_not_the_author", 4, 2, 0, {{"from", originOf(fuzz::carol())}, {"blob", text}});
    // Bob's id and name with Carol's public key: each part is real, only the pairing is wrong.
    QJsonObject forged = originOf(fuzz::bob());
    forged["key"] = fuzz::carol().keys->encodedPublicKey();
    put("relayed_forged_origin", 4, 2, 0, {{"from", forged}, {"blob", text}});
    // The key comes from the same seed as selfId(), so the origin is consistent and only the fact
    // that it is this device stands out.
    put("relayed_own_origin", 4, 2, 0,
        {{"from",
          QJsonObject{{"id", selfId()},
                      {"name", "fuzz"},
                      {"key", DeviceKeys::fromSeed(QByteArray(32, 's'))->encodedPublicKey()}}},
         {"blob", text}});
    put("relayed_blob_not_sealed", 4, 2, 0, {{"from", originOf(fuzz::bob())}, {"blob", blob}});
    put("relayed_no_blob", 4, 2, 0, {{"from", originOf(fuzz::bob())}});
    Message sent = item("r3", bob, "file", bob, std::nullopt);
    sent.fileName = QStringLiteral("notes.txt");
    sent.fileSize = 1000;
    const QJsonObject fileMeta = payload(sent);
    put("relayed_file", 5, 2, 0, {{"from", originOf(fuzz::bob())}, {"meta", fileMeta}});
    Message big = item("r4", bob, "file", bob, std::nullopt);
    big.fileName = QStringLiteral("movie.mp4");
    big.fileSize = 140000;
    put("relayed_file_three_chunks", 5, 2, 0,
        {{"from", originOf(fuzz::bob())}, {"meta", payload(big)}});
    put("relayed_file_cut_short", 5, 2, 8, {{"from", originOf(fuzz::bob())}, {"meta", fileMeta}});
    put("relayed_file_no_header", 5, 2, 4, {{"from", originOf(fuzz::bob())}, {"meta", fileMeta}});
    // The character ! is outside the base64 alphabet, so decoding has nothing valid to work on.
    put("relayed_file_meta_not_base64", 5, 2, 0, {{"from", originOf(fuzz::bob())}, {"meta", "!!"}});
    put("relayed_file_no_meta", 5, 2, 0, {{"from", originOf(fuzz::bob())}});
}

void sealedStream() {
    auto put = [](const QString &name, const QByteArray &input) {
        write(QStringLiteral("sealed_stream"), name, input);
    };
    // A real stream of 70,000 bytes, as arbitrary input.
    auto a = DeviceKeys::fromSeed(QByteArray(32, 'a'));
    auto b = DeviceKeys::fromSeed(QByteArray(32, 'b'));
    // Long enough for a second chunk, 65536 bytes and 4464 more. The raw seeds keep at most the
    // first 300 sealed bytes, so even the first chunk in them is incomplete.
    QByteArray plain(70000, 'p');
    const QByteArray sealed = fuzz::await(readAll(a->sealStream(
        b->id(), b->publicKey(), QStringLiteral("file:m1"), std::make_unique<BytesSource>(plain))));
    put("raw_real_stream", bytes({0, 0, 0}, sealed.left(300)));
    put("raw_header_only", bytes({0, 0, 0}, sealed.left(8)));
    put("raw_far_chunk", bytes({0, 1, 0x7f, 0xff, 0xff, 0xff, 0, 2, 5, 9}, sealed.left(40)));
    put("raw_past_counter", bytes({0, 1, 0, 0, 0, 1, 1, 0}, "x"));
    put("raw_empty", bytes({0}));
    // Plays on real streams: length (3 bytes), pattern, first chunk, piece sizes, damage...
    put("whole_empty", bytes({1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}));
    // The length is 0x001000, or 4096 bytes. After pattern and first chunk comes the number of
    // piece sizes, here 1, then each size in two bytes, here 9, and then the damage, 0 for none.
    put("whole_one_chunk", bytes({1, 0, 0x10, 0, 7, 0, 1, 0, 9, 0, 0, 0, 0}));
    put("whole_chunk_exact", bytes({1, 1, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}));
    // 0x010001 is 65537 bytes, one more than a chunk, so the second chunk holds a single byte. It
    // pairs with the seed before it, where 0x010000 ends exactly on the chunk border. The two
    // piece sizes are 100 and 256.
    put("whole_chunk_and_one", bytes({1, 1, 0, 1, 7, 0, 2, 0, 100, 1, 0, 0, 0, 0}));
    put("whole_at_counter_top", bytes({1, 0, 0, 50, 7, 203, 0, 0, 0, 0, 0, 0}));
    put("past_counter_top", bytes({1, 2, 0, 0, 7, 200, 0, 0, 0, 0, 0, 0}));
    // Damage 1 cuts the stream at 0x010018, which is 65560: 8 bytes of header, one chunk of 65536
    // and its tag of 16. The cut falls between two chunks, so what is left looks whole but for the
    // missing end.
    put("cut_after_first_chunk", bytes({1, 1, 0x80, 0, 7, 0, 0, 1, 0x01, 0x00, 0x18, 0, 0}));
    put("cut_in_header", bytes({1, 0, 0, 40, 7, 0, 0, 1, 0, 0, 5, 0}));
    // Damage 2 flips a bit at byte 60. The header takes 8 bytes and the text 40, so the tag starts
    // at 48 and the flip lands in it.
    put("flipped_tag", bytes({1, 0, 0, 40, 7, 0, 0, 2, 0, 0, 60, 0, 3}));
    // Byte 0x011000 is 69632, beyond the 65560 bytes that header and first chunk take up, so the
    // first chunk can still be opened before the damage shows.
    put("flipped_second_chunk", bytes({1, 2, 0, 0, 7, 1, 0, 2, 1, 0x10, 0, 5, 0}));
    put("trailing_bytes", bytes({1, 1, 0, 0, 7, 0, 0, 3, 0, 0, 0, 0, 4, 'a', 'b', 'c', 'd'}));
    put("other_chunk_number", bytes({1, 1, 0, 0, 7, 1, 0, 4, 0, 0, 0, 0, 1}));
    put("other_purpose", bytes({1, 0, 0, 40, 7, 0, 0, 5, 0, 0, 0, 0}));
    put("other_sender", bytes({1, 0, 0, 40, 7, 0, 0, 6, 0, 0, 0, 0}));
    // 0x020005 is two full chunks and 5 bytes, and the start is chunk 1, counted from zero. The
    // next seed has three full chunks, 0x030000, and starts at the last of them.
    put("resumed_second_chunk", bytes({2, 2, 0, 5, 7, 1, 0, 0}));
    put("resumed_third_chunk_small_reads", bytes({2, 3, 0, 0, 7, 2, 2, 0, 10, 3, 0, 2, 0, 1}));
    put("resumed_at_start", bytes({2, 0, 0, 99, 7, 0, 0, 0}));
    // Longer streams (length beyond four chunks, pattern, first chunk, damage, where, [bit],
    // pieces), through the threaded opener as well.
    put("longer_whole_small_reads", bytes({3, 1, 0, 0xa9, 1, 7, 0, 2, 0, 100, 1, 0, 0, 0}));
    put("longer_whole_at_once", bytes({3, 5, 0, 0, 9, 2, 0, 0, 0, 0, 0}));
    put("longer_cut", bytes({3, 1, 0, 0xa9, 7, 1, 1, 2, 0, 100, 0}));
    // The damage is at 0x040010, or 262160. Header and three sealed chunks of 65552 bytes end at
    // 196664, so the flip falls in the fourth chunk, after three that open properly.
    put("longer_flipped_late_chunk", bytes({3, 2, 0, 0, 9, 0, 2, 4, 0, 16, 5, 1, 0, 0x80, 0}));
}

void settings() {
    QTemporaryDir dir;
    // Fills a real store, then writes the change, the key and the value, both with a length byte
    // in front, and the text of the store's file. Key and value must stay under 256 bytes. The
    // temporary folder vanishes when settings() returns, so the seed has to be written before
    // that.
    auto file = [&](const QString &name, const std::function<void(SettingsStore &)> &fill,
                    int change, const QByteArray &key, const QByteArray &value) {
        const QString path = dir.path() + u'/' + name + QStringLiteral(".json");
        SettingsStore store(path);
        fill(store);
        QFile f(path);
        // The store is still open at this point, so its setters must have brought their values to
        // disk already; anything held back would be missing from the seed.
        f.open(QIODevice::ReadOnly);
        write(QStringLiteral("settings"), name,
              bytes({change, int(key.size())}, key) + bytes({int(value.size())}, value) +
                  f.readAll());
    };
    // As a device leaves it after its first start and onboarding.
    const auto identity = [](SettingsStore &s) {
        // The base64 form of the seed behind selfId(), so the stored id is the one that belongs to
        // this key.
        s.setString(QStringLiteral("key_seed"),
                    QString::fromLatin1(QByteArray(32, 's').toBase64()));
        s.setString(QStringLiteral("self_id"), selfId());
        s.setString(QStringLiteral("self_name"), QStringLiteral("Kitchen laptop"));
        s.setBool(QStringLiteral("onboarded"), true);
    };
    file("identity", identity, 0, "self_name", "New name");
    file(
        "preferences",
        [&](SettingsStore &s) {
            identity(s);
            s.setString(QStringLiteral("theme"), QStringLiteral("light"));
            s.setBool(QStringLiteral("receipts"), false);
            s.setStringList(QStringLiteral("muted"), {fuzz::bob().id(), fuzz::kGroup});
            s.setStringList(QStringLiteral("pinned"), {});
            s.setString(QStringLiteral("disappearing"),
                        QStringLiteral("{\"%1\":3600}").arg(fuzz::bob().id()));
            s.setInt(QStringLiteral("relay_cap_mb"), 512);
        },
        3, "pinned", "a,b");
    file(
        "large_numbers",
        [](SettingsStore &s) {
            // This is 2 to the power of 53. Beyond it a double no longer holds each whole number,
            // which matters for a value kept as a JSON number.
            s.setInt(QStringLiteral("big"), 9007199254740992LL);
            s.setInt(QStringLiteral("negative"), -42);
        },
        2, "big", "xx");
    file(
        "remove_seedless", [](SettingsStore &s) { s.setBool(QStringLiteral("visible"), false); }, 4,
        "visible", "");
    // Shares as the hub stores them, as older versions stored them, and one that cannot be read.
    file(
        "shares",
        [&](SettingsStore &s) {
            identity(s);
            auto folder = std::make_shared<FolderShare>();
            folder->id = QStringLiteral("0123456789ab");
            folder->name = QStringLiteral("Photos");
            folder->kind = QStringLiteral("folder");
            folder->created = 1700000000000;
            folder->source = QStringLiteral("/home/me/Photos");
            folder->everyone = ShareLevel::view;
            // One person gets more than the level for everyone and one gets nothing, so both
            // directions of an exception are covered.
            folder->people = {{fuzz::bob().id(), ShareLevel::add},
                              {QStringLiteral("a1"), ShareLevel::none}};
            auto files = std::make_shared<FolderShare>();
            files->id = QStringLiteral("ba9876543210");
            files->name = QStringLiteral("2 files");
            files->kind = QStringLiteral("files");
            files->files = {
                {QStringLiteral("a.txt"), QStringLiteral("/tmp/a.txt"), 3, 5, std::nullopt},
                {QStringLiteral("b.txt"), QStringLiteral("/tmp/b.txt"), 0, 0, QStringLiteral("m")}};
            s.setString(QStringLiteral("folder_shares"),
                        QString::fromUtf8(encodeShareList({folder, files})));
        },
        0, "folder_shares", "[]");
    file(
        "shares_older",
        [&](SettingsStore &s) {
            // Written by hand, as the encoder only knows the present form: everyone is a boolean
            // here and not a level, with writable and allowed beside it. The 3 is a stray entry
            // among the ids, and the second share has none of these keys.
            s.setString(QStringLiteral("folder_shares"),
                        QStringLiteral("[{\"id\":\"s\",\"name\":\"n\",\"kind\":\"folder\","
                                       "\"everyone\":false,\"writable\":true,"
                                       "\"allowed\":[\"d1\",\"d2\",3]},"
                                       "{\"id\":\"t\",\"name\":\"m\",\"kind\":\"files\"}]"));
        },
        4, "other", "");
    file(
        "shares_damaged",
        [&](SettingsStore &s) {
            // The first entry is readable and the second is not, so the seed shows what one bad
            // entry does to its neighbour.
            s.setString(QStringLiteral("folder_shares"),
                        QStringLiteral("[{\"id\":\"a\",\"name\":\"A\",\"kind\":\"folder\"},"
                                       "{\"id\":1}]"));
        },
        1, "k", "");
    // The damaged files skip the store, which would not leave such text behind. This one ends
    // inside a string, with the same control bytes in front as the others.
    write(QStringLiteral("settings"), "damaged_truncated",
          bytes({0, 4, 't', 'h', 'e', 'm', 1, 'x'}, "{\n    \"key_seed\": \"c3Nz"));
    write(QStringLiteral("settings"), "damaged_not_object", bytes({1, 1, 'k', 0}, "[1, 2, 3]"));
    write(QStringLiteral("settings"), "damaged_empty", bytes({2, 1, 'k', 0}));
    // The last four numbers are the content of the file. They stand in the list and not in a
    // string literal because the zero among them would end the string early.
    write(QStringLiteral("settings"), "damaged_binary",
          bytes({0, 1, 'k', 1, 'v', 0xff, 0xfe, 0, 1}));
}

// The messages of the host's three channels as the codec writes them, and damaged ones. The first
// byte says what the rest is: 0 a value, 1 a method call, 2 an answer.
void methodCodec() {
    const QString target = QStringLiteral("method_codec");
    const auto value = [&](const QString &name, const QVariant &v) {
        write(target, name, bytes({0}, StandardMessageCodec::encode(v)));
    };
    const auto call = [&](const QString &name, const QString &method, const QVariant &argument) {
        write(target, name, bytes({1}, StandardMethodCodec::encodeMethodCall({method, argument})));
    };
    const auto answer = [&](const QString &name, const QByteArray &envelope) {
        write(target, name, bytes({2}, envelope));
    };

    value("null", QVariant());
    // The number 1 is widened before the shift, as moving a 32-bit int by 40 places is undefined.
    // The result does not fit 32 bits, while small does, so both integer forms are written.
    value("every_type",
          QVariantMap{{"flag", true},
                      {"off", false},
                      {"small", -7},
                      {"large", qlonglong(1) << 40},
                      {"real", 2.5},
                      {"text", QStringLiteral("Grüße, 👋")},
                      {"list", QVariantList{1, QString("a"), QVariant(), QVariantList{}}},
                      {"map", QVariantMap{{"", QVariantMap{}}}}});
    // Sizes up to 253 take one byte. 300 needs the marker 254 and two bytes, and the 70000 entries
    // of the next seed need 255 and four; they are null so that each adds only one byte.
    value("sixteen_bit_size", QString(300, u'x'));
    value("thirty_two_bit_size", QVariantList(70000, QVariant()));
    // NaN is not equal to itself, so a check that compares the value read back with == would fail
    // on a correct result.
    value("nan", std::numeric_limits<double>::quiet_NaN());
    write(target, "unknown_type", bytes({0, 5, 1, 2, 3, 4}));
    write(target, "truncated_string", bytes({0, 7, 10, 'a', 'b'}));
    // The byte c3 opens a two-byte character, but 28 cannot continue one. The size of 2 is right,
    // so only the text is at fault.
    write(target, "invalid_utf8", bytes({0, 7, 2, 0xc3, 0x28}));
    write(target, "key_not_a_string", bytes({0, 13, 1, 3, 1, 0, 0, 0, 0}));
    // Two entries with the same key k, first null and then true, so the map read back has fewer
    // entries than its count says.
    write(target, "key_twice", bytes({0, 13, 2, 7, 1, 'k', 0, 7, 1, 'k', 1}));
    write(target, "bytes_after", bytes({0, 1, 1}));
    // Announces 0x7fffffff entries, low byte first, and brings one. A reader that reserved room by
    // the count alone would ask for memory for over two billion values.
    write(target, "list_count_beyond", bytes({0, 12, 255, 0xff, 0xff, 0xff, 0x7f, 0}));
    // The size 3 is spelled in the form meant for sizes from 254 on. Writing the value again gives
    // a shorter message, so input and output bytes cannot be compared directly.
    write(target, "long_form_size", bytes({0, 7, 254, 3, 0, 'a', 'b', 'c'}));
    // An int64 that fits 32 bits: read back as an int32 once written again.
    write(target, "int64_that_fits", bytes({0, 4, 2, 0, 0, 0, 0, 0, 0, 0}));
    QByteArray deep(1, char(0));
    // Runs kMaxDepth + 2 times, each time opening a list with one entry; a limit of 4 would give
    // six lists. The null added afterwards fills the innermost one, so nothing but the depth is
    // wrong.
    for (int i = 0; i <= StandardMessageCodec::kMaxDepth + 1; ++i)
        deep += bytes({12, 1});
    write(target, "too_deep", deep + bytes({0}));

    call("notify", QStringLiteral("notify"),
         QVariantMap{{"conversation", fuzz::bob().id()}, {"title", "Bob"}, {"body", "Hi <3"}});
    call("notify_call", QStringLiteral("notifyCall"),
         QVariantMap{{"name", "Bob"}, {"video", true}});
    call("cancel_call", QStringLiteral("cancelCall"), QVariant());
    call("chirp", QStringLiteral("chirp"), QVariantMap{{"kind", "open"}});
    call("shared", QStringLiteral("shared"),
         QVariantMap{{"paths", QStringList{"/home/a/Grüße.txt", "/tmp/b c.pdf"}}});
    call("open", QStringLiteral("open"), fuzz::kGroup);
    // An int32 stands where the method name belongs, followed by a null argument, so the message
    // can be read value by value and is still no call.
    write(target, "call_name_not_a_string", bytes({1, 3, 1, 0, 0, 0, 0}));
    write(target, "call_without_argument", bytes({1, 7, 4, 's', 't', 'o', 'p'}));

    // An empty answer is how a platform channel says that the method is not implemented, so it is
    // a valid message and not a damaged one.
    answer("not_implemented", {});
    answer("success_null", StandardMethodCodec::encodeSuccessEnvelope(QVariant()));
    answer("success_conversation", StandardMethodCodec::encodeSuccessEnvelope(fuzz::kGroup));
    answer("success_true", StandardMethodCodec::encodeSuccessEnvelope(true));
    answer("error",
           StandardMethodCodec::encodeErrorEnvelope("error", "no payload", QVariantMap{{"at", 3}}));
    answer("error_without_message",
           StandardMethodCodec::encodeErrorEnvelope("error", QString(), QVariant()));
    // An envelope starts with 0 for success or 1 for an error, so 2 is neither. The next seed
    // starts as an error but has true in place of its code.
    write(target, "unknown_envelope", bytes({2, 2, 0}));
    write(target, "error_code_not_a_string", bytes({2, 1, 1, 0, 0}));
}

} // namespace

int main(int argc, char **argv) {
    // Has to come first: sealedStream() waits for a coroutine, which needs the application object
    // for its event loop.
    fuzz::ensureApplication();
    (void)argc;
    if (argc < 2)
        qFatal("usage: fuzz_make_corpus <corpus folder>");
    // A relative folder is resolved against the working directory. The generators below each write
    // to a target folder of their own, so their order does not matter.
    root = QString::fromLocal8Bit(argv[1]);
    ingest();
    peerPayloads();
    fileMeta();
    relayRoutes();
    sealedStream();
    settings();
    methodCodec();
    return 0;
}
