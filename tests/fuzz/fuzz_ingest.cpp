// Every item a peer delivers, directly, through a relay, with a file or in catch-up, goes through
// AppController::_ingest with the message's wire map and its group copy. The target feeds it
// those maps and holds it to its word:
//   - a refusal (a reason, or a failure) leaves the controller exactly as it was, in memory and in
//     its store: no merged group copy, no contact, no notification, no log line;
//   - an accepted item is in memory and in the store alike, of a kind that may travel, filed under
//     the sender or a group that lists it; a duplicate changes nothing;
//   - the bodies that items carry read back the same after being written again: the change of an
//     "op" item, the call record, the voice information, the group copy.
//
// Input: one byte for the delivering device (Bob, Carol, Dave or this device itself), one byte of
// circumstances (the conversation open on screen), then JSON: one {"msg", "group"} payload or a
// list of them, delivered in order.

#include "fuzz_rig.h"

#include "calls/voice.h"

#include <QJsonArray>

namespace {

using fuzz::check;

void checkBodies(const QJsonObject &msg, const QJsonValue &group) {
    const QJsonValue text = msg.value(QStringLiteral("text"));
    const std::optional<QString> body =
        text.isString() ? std::optional<QString>(text.toString()) : std::nullopt;
    if (const auto op = MessageOp::decode(body))
        check(MessageOp::decode(op->encode()) == op, "a change reads back otherwise");
    if (const auto call = CallRecord::decode(body)) {
        check(CallRecord::decode(call->encode()) == call, "a call record reads back otherwise");
        call->label(true, false);
        call->duration();
    }
    Message voice(QStringLiteral("v"), QStringLiteral("c"), false, QStringLiteral("file"), 0,
                  MessageStatus::received, std::nullopt, body);
    voice.setFileName(QStringLiteral("voice.m4a"));
    voice.setMime(QStringLiteral("audio/mp4"));
    if (const auto info = VoiceInfo::of(voice)) {
        check(info->ms >= 0, "a voice message of negative length");
        for (double level : info->wave)
            check(level >= 0 && level <= 1, "a voice level out of range");
        Message again = voice;
        again.body = info->encode();
        const auto reread = VoiceInfo::of(again);
        check(reread && reread->ms == info->ms && reread->wave.size() == info->wave.size(),
              "voice information reads back otherwise");
        formatDuration(info->ms);
    }
    std::optional<Group> copy;
    try {
        copy = Group::fromWire(group);
    } catch (const std::runtime_error &) {
        return;
    }
    if (copy) {
        check(copy->id.startsWith(QLatin1String("g_")) && !copy->left, "an odd group copy");
        const WireJson sent = copy->toWire();
        check(Group::fromWire(sent.value(), memberOrderIn(sent.text(), {})) == copy,
              "a group copy reads back otherwise");
    }
}

void deliver(fuzz::Rig &rig, const QJsonValue &payload, const QString &from) {
    AppController &c = rig.c();
    const QJsonValue msg = payload.toObject().value(QStringLiteral("msg"));
    const QJsonValue group = payload.toObject().value(QStringLiteral("group"));
    checkBodies(msg.toObject(), group);

    const fuzz::State before = rig.snapshot();
    const QString id = msg.toObject().value(QStringLiteral("id")).toString();
    const bool known = c.messages.contains(id);
    std::exception_ptr error;
    const auto result = fuzz::run(c._ingest(msg, group, from), error);
    const bool refused = error || !result || result->has_value();
    if (refused) {
        if (result && *result) {
            static const QStringList reasons = {"bad message", "not the author", "unknown group",
                                                "not a member", "unknown sender"};
            check(reasons.contains(**result), "an unknown refusal reason");
        }
        const fuzz::State after = rig.snapshot();
        if (const auto part = after.differs(before)) {
            std::fprintf(stderr, "refused item changed: %s\n", *part);
            check(false, "a refused item left something behind");
        }
        return;
    }
    rig.markChanged();
    rig.checkConsistent();
    if (known) {
        const fuzz::State after = rig.snapshot();
        check(after.messages.value(id) == before.messages.value(id),
              "a duplicate changed its item");
        return;
    }
    const auto stored = c.messages.value(id);
    if (!stored)
        return; // dropped: expired, or for a group this device has left
    check(!stored->isLocal(), "a local kind was taken from a peer");
    const QString sender = stored->senderId.value_or(QString());
    if (isGroupId(stored->conv)) {
        const auto g = c.groups.constFind(stored->conv);
        check(g != c.groups.constEnd(), "an item of an unknown group was taken");
        check(g->members.contains(sender) ||
                  before.groups.value(stored->conv).members.contains(sender),
              "an item from outside the group was taken");
    } else if (!stored->isMeta()) {
        check(stored->conv == from && sender == from, "a one-to-one item filed under another");
    }
    check(stored->status ==
              (sender == c.selfId() ? MessageStatus::delivered : MessageStatus::received),
          "an arriving item has another status");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Rig &rig = fuzz::rig();
    fuzz::Input in(data, size);
    const uint8_t who = in.byte();
    const uint8_t circumstances = in.byte();
    const QByteArray json = in.rest();
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        return 0;
    const QString from = who % 4 == 3 ? rig.selfId() : fuzz::device(who).id();
    AppController &c = rig.c();
    switch (circumstances % 3) {
    case 0:
        c.activeConversation.reset();
        break;
    case 1:
        c.activeConversation = fuzz::bob().id();
        break;
    default:
        c.activeConversation = fuzz::kGroup;
        break;
    }
    if (document.isArray()) {
        const QJsonArray list = document.array();
        for (qsizetype i = 0; i < list.size() && i < 8; ++i)
            deliver(rig, list[i], from);
    } else {
        deliver(rig, document.object(), from);
    }
    c.activeConversation.reset();
    rig.restore();
    return 0;
}
