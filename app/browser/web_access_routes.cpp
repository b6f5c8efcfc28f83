// The browser's chat, file, share and outbox routes. They act as the device's own user: what a
// browser sends goes out through the controller's operations, and what it reads is the
// controller's state. Every file reaches the browser under a policy that lets nothing in it run,
// and only kinds of file that cannot stand in for the page are shown inline.
#include "web_access.h"

#include "app_controller.h"
#include "async.h"
#include "background.h"
#include "file_copy.h"
#include "peer_toolkit.h"
#include "sharing/shares.h"
#include "shown_name.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>
#include <QtConcurrent>

#include <cmath>

#include <algorithm>
#include <limits>

namespace {

// Sent by _sendFile with each file it serves. In a browser that honours it, 'none' keeps the
// content from loading anything further and sandbox withholds scripts, forms and the page's own
// origin, even if the file is opened in its own tab.
const QByteArray kFilePolicy = "default-src 'none'; sandbox";
// Pieces a file is sent in: large enough that the loop does little per byte.
constexpr qint64 kPiece = 1024 * 1024;
// Counts the messages left after _messages has filtered the thread; the newest ones are kept.
constexpr int kMaxShown = 300;
constexpr int kMaxText = 20000;
// In UTF-16 code units, extension included. The limit for names on disk below counts bytes
// instead, so a name may meet this one and still need fitting.
constexpr qsizetype kMaxName = 180;
// A name of the file system holds at most 255 bytes; a cleaned name of 180 code units may take
// more in UTF-8, and is then fitted the way shared files are.
constexpr qsizetype kMaxNameBytes = 200;

// Measures UTF-8 bytes, not characters: 100 Cyrillic letters make 200 bytes and pass unchanged,
// 101 make 202 and are handed to ShareHub. The room left below 255 bytes also covers the id and
// underscore that sendToBrowsers puts in front of the name.
QString fitForDisk(const QString &name) {
    return name.toUtf8().size() <= kMaxNameBytes ? name : ShareHub::_safe(name);
}

// Writes an explicit null so that the key is present either way. WebOutFile::fromJson takes
// anything but a string as none, so a missing value survives being stored and read back.
QJsonValue textOrNull(const std::optional<QString> &text) {
    return text ? QJsonValue(*text) : QJsonValue(QJsonValue::Null);
}

bool isTokenChar(QChar c) {
    // The ASCII bounds come first because isLetterOrNumber accepts letters of all scripts: without
    // them "é" would count as a token character.
    if (c.unicode() > 0x7e || c.unicode() <= 0x20)
        return false;
    if (c.isLetterOrNumber())
        return true;
    // The slash is left out of the set on purpose of the caller: _plainType skips the first slash
    // by position, so a second one in the same type fails here.
    return QStringView(u"!#$%&'*+-.^_`|~").contains(c);
}

// Whole numbers of a range header; one too long for 64 bits counts as the largest.
qint64 saturated(const QString &digits) {
    // Expects a non-empty run of digits, as the pattern in _range captures it, so a failed
    // conversion can only mean overflow: "9223372036854775808" gives the largest qint64 instead of
    // 0.
    bool ok = false;
    const qint64 value = digits.toLongLong(&ok);
    return ok ? value : std::numeric_limits<qint64>::max();
}

// A query parameter; a missing one reads as empty.
QString paramOf(const HttpQuery &query, const char *name) {
    return query.value(QString::fromLatin1(name)).value_or(QString());
}

} // namespace

// ---- the outbox entry ----

std::optional<WebOutFile> WebOutFile::fromJson(const QJsonValue &value) {
    // Only id and path are required, since an entry is useless without them; the other fields fall
    // back to defaults. _loadOutbox checks the field types more strictly before it calls this.
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject map = value.toObject();
    const QJsonValue id = map.value(QStringLiteral("id"));
    const QJsonValue path = map.value(QStringLiteral("path"));
    if (!id.isString() || !path.isString())
        return std::nullopt;
    WebOutFile entry;
    entry.id = id.toString();
    entry.path = path.toString();
    const QJsonValue name = map.value(QStringLiteral("name"));
    entry.name = name.isString() ? name.toString() : QStringLiteral("file");
    const QJsonValue size = map.value(QStringLiteral("size"));
    entry.size = size.isDouble() ? qint64(size.toDouble()) : 0;
    const QJsonValue added = map.value(QStringLiteral("added"));
    // An entry without a time reads as added in 1970, so _loadOutbox finds it past its life and
    // drops it.
    entry.added = added.isDouble() ? qint64(added.toDouble()) : 0;
    const QJsonValue to = map.value(QStringLiteral("to"));
    // Null and missing both leave `to` empty, which makes the entry visible to all sessions.
    if (to.isString())
        entry.to = to.toString();
    return entry;
}

// JSON numbers are doubles here, which hold whole numbers exactly up to 2^53; sizes and
// millisecond times stay well below that.
QJsonObject WebOutFile::toJson() const {
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("path"), path},
                       {QStringLiteral("size"), double(size)},
                       {QStringLiteral("added"), double(added)},
                       {QStringLiteral("to"), textOrNull(to)}};
}

// ---- names, dispositions, ranges and types ----

QString WebAccess::_safeName(const QString &name) {
    // The steps build on each other: replace forbidden characters, trim, strip leading dots, cut
    // to length, then fall back to "file". For example "../a:b.txt" becomes ".._a_b.txt" and then
    // "_a_b.txt". Slashes are replaced rather than cut at, so the folder part stays in the name as
    // plain text.
    QString out;
    out.reserve(name.size());
    for (const QChar c : name)
        out += (c.unicode() < 0x20 || QStringView(u"\\/:*?\"<>|").contains(c)) ? QChar(u'_') : c;
    out = out.trimmed();
    // Dots are counted after trimming, so that spaces in front of them cannot shield them. A name
    // of nothing but dots ends up empty here and becomes "file" at the end.
    qsizetype lead = 0;
    while (lead < out.size() && out.at(lead) == QLatin1Char('.'))
        ++lead;
    out.remove(0, lead);
    if (out.size() > kMaxName) {
        // The stem gives way and the extension stays, because the type is later derived from it. A
        // name of 200 units ending in ".jpeg" keeps those 5 and the first 175 of its stem. Since
        // leading dots are gone by now, a dot found here has at least one character before it.
        const qsizetype dot = out.lastIndexOf(QLatin1Char('.'));
        QString extension = dot >= 0 ? out.mid(dot) : QString();
        // An extension that takes the whole room cannot be kept: the name is cut like any other.
        if (extension.size() >= kMaxName)
            extension.clear();
        QString stem = extension.isEmpty() ? out : out.left(dot);
        stem.truncate(kMaxName - extension.size());
        // Half of a surrogate pair is no character.
        if (!stem.isEmpty() && stem.back().isHighSurrogate())
            stem.chop(1);
        out = stem + extension;
    }
    return out.isEmpty() ? QStringLiteral("file") : out;
}

// Gives the name twice: an ASCII form in quotes for simple clients, and the exact name
// percent-encoded as UTF-8. "é.txt" yields filename="_.txt" and filename*=UTF-8''%C3%A9.txt.
// Quotes, backslashes and control characters are replaced in the first form, as they could end the
// quoted string or the header line. Going through UCS-4 turns an emoji into one underscore instead
// of two.
QString WebAccess::_disposition(const QString &name, bool download) {
    QString plain;
    for (const char32_t c : name.toUcs4())
        plain +=
            (c < 0x20 || c > 0x7e || c == U'"' || c == U'\\') ? QChar(u'_') : QChar(char16_t(c));
    const QByteArray encoded = QUrl::toPercentEncoding(name, "!~*'()");
    return (download ? QStringLiteral("attachment") : QStringLiteral("inline")) +
           QStringLiteral("; filename=\"") + plain + QStringLiteral("\"; filename*=UTF-8''") +
           QString::fromLatin1(encoded);
}

// Has three outcomes: the whole file with partial unset (answered 200), a partial range (206), or
// none (416). For 1000 bytes, "bytes=200-" gives 200 to 999, "bytes=-100" gives 900 to 999,
// "bytes=0-4999" gives 0 to 999, and "bytes=1000-" gives none.
std::optional<WebAccess::Range> WebAccess::_range(const QByteArray &header, qint64 length) {
    const Range whole{0, length - 1, false};
    // An empty file has no last byte: the range is 0 to -1, which _sendFile counts as 0 bytes.
    // Leaving here also keeps the clamps below from being called with an upper bound under their
    // lower one, which is undefined.
    if (length <= 0)
        return whole;
    // A list such as "bytes=0-1,5-6" or a unit other than bytes does not match, and the whole file
    // is sent, as HTTP allows a server to ignore a range.
    static const QRegularExpression form(QStringLiteral("^bytes=([0-9]*)-([0-9]*)$"));
    const QRegularExpressionMatch match = form.match(QString::fromLatin1(header));
    if (header.isNull() || !match.hasMatch())
        return whole;
    const QString first = match.captured(1);
    const QString second = match.captured(2);
    const qint64 last = length - 1;
    qint64 start = 0;
    qint64 end = last;
    if (!first.isEmpty() || second.isEmpty()) {
        // The start is not clamped: one beyond the file has to reach the check below and be
        // refused, whereas an end beyond the file is simply pulled back to the last byte.
        start = first.isEmpty() ? 0 : saturated(first);
        end = second.isEmpty() ? last : std::clamp<qint64>(saturated(second), 0, last);
    } else {
        // The suffix form asks for the last n bytes. When n covers the whole file, such as 500 of
        // 300 bytes, the range starts at 0.
        const qint64 n = saturated(second);
        start = n >= length ? 0 : std::clamp<qint64>(length - n, 0, last);
        end = last;
    }
    if (end < start || start >= length)
        return std::nullopt;
    return Range{start, end, true};
}

std::optional<WebAccess::Range> WebAccess::_range(const HttpRequest &request, qint64 length) {
    return _range(request.headers().value("range"), length);
}

// Accepts exactly one slash with token characters on both sides. "Image/PNG" gives "image/png",
// while "text/html; charset=utf-8" gives none because of the semicolon and the space. What passes
// is pure ASCII without line breaks, so _sendFile can put it into a header as Latin-1 without
// loss.
std::optional<QString> WebAccess::_plainType(const QString &type) {
    const qsizetype slash = type.indexOf(QLatin1Char('/'));
    if (slash <= 0 || slash == type.size() - 1)
        return std::nullopt;
    for (qsizetype i = 0; i < type.size(); ++i)
        if (i != slash && !isTokenChar(type.at(i)))
            return std::nullopt;
    return type.toLower();
}

bool WebAccess::_showsInline(const QString &type) {
    // Pictures are listed one by one instead of by the prefix "image/", because image/svg+xml
    // would match the prefix and SVG can carry script. The comparison is exact, so the type must
    // already be in the lower-case form that _plainType returns.
    static const QSet<QString> pictures{QStringLiteral("image/png"),
                                        QStringLiteral("image/jpeg"),
                                        QStringLiteral("image/gif"),
                                        QStringLiteral("image/webp"),
                                        QStringLiteral("image/bmp"),
                                        QStringLiteral("image/avif"),
                                        QStringLiteral("image/apng"),
                                        QStringLiteral("image/x-icon"),
                                        QStringLiteral("image/vnd.microsoft.icon")};
    return pictures.contains(type) || type.startsWith(QLatin1String("audio/")) ||
           type.startsWith(QLatin1String("video/")) || type == QLatin1String("text/plain");
}

// ---- the dispatcher's routes ----

QCoro::Task<bool> WebAccess::_serveRoute(std::shared_ptr<HttpRequest> request, QString route,
                                         WebSession session) {
    // Routes that change something are reachable by POST only; the GET routes just read. False
    // means that no route matched and nothing was written, so the caller still owes the answer.
    // The session comes by value, so its digest stays usable across waits even when the stored
    // session is renamed or removed meanwhile.
    const QByteArray method = request->method();
    // A reference into the request, valid across the waits below because this coroutine holds the
    // shared pointer.
    const HttpQuery &query = request->query();
    if (method == "GET") {
        if (route == QLatin1String("chats")) {
            co_await _json(request, _chats());
        } else if (route == QLatin1String("messages")) {
            co_await _json(request, _messages(paramOf(query, "conv")));
        } else if (route == QLatin1String("file")) {
            co_await _file(request, paramOf(query, "id"));
        } else if (route == QLatin1String("avatar")) {
            co_await _avatar(request, paramOf(query, "id"));
        } else if (route == QLatin1String("shares")) {
            QJsonArray list;
            for (const auto &share : std::as_const(_controller.shares().mine))
                list.append(QJsonObject{{QStringLiteral("id"), share->id},
                                        {QStringLiteral("name"), share->name},
                                        {QStringLiteral("folder"), share->isFolder()}});
            co_await _json(request, list);
        } else if (route == QLatin1String("share-list")) {
            co_await _shareList(request);
        } else if (route == QLatin1String("share-file")) {
            co_await _shareFile(request);
        } else if (route == QLatin1String("outbox")) {
            // Entries meant for another session are left out. _outboxFile applies the same test,
            // so an id learned elsewhere does not open such a file either.
            QJsonArray list;
            for (const WebOutFile &entry : std::as_const(_outbox))
                if (_visible(entry, session.tokenHash))
                    list.append(QJsonObject{{QStringLiteral("id"), entry.id},
                                            {QStringLiteral("name"), entry.name},
                                            {QStringLiteral("size"), double(entry.size)},
                                            {QStringLiteral("added"), double(entry.added)}});
            co_await _json(request, list);
        } else if (route == QLatin1String("outbox-file")) {
            co_await _outboxFile(request, session.tokenHash);
        } else {
            co_return false;
        }
        co_return true;
    }
    if (method != "POST")
        co_return false;
    if (route == QLatin1String("read")) {
        // The route takes its argument from the query, so any body is unwanted and is disposed of
        // before the answer.
        co_await _drain(request);
        const QString conv = paramOf(query, "conv");
        // A browser may report the same chat as read again and again; with nothing unread the
        // controller is left alone.
        if (_controller.unread(conv) > 0)
            co_await _controller.markRead(conv);
        {
            const QJsonObject answer = QJsonObject{{QStringLiteral("ok"), true}};
            co_await _json(request, answer);
        }
    } else if (route == QLatin1String("send")) {
        co_await _send(request, paramOf(query, "conv"));
    } else if (route == QLatin1String("upload")) {
        co_await _upload(request);
    } else if (route == QLatin1String("rename")) {
        co_await _renameRoute(request, session.tokenHash);
    } else if (route == QLatin1String("logout")) {
        co_await _logout(request, session.tokenHash);
    } else {
        co_return false;
    }
    co_return true;
}

// ---- chats ----

QJsonArray WebAccess::_chats() const {
    // Existing conversations come first, in the controller's order, followed by nearby peers that
    // have none yet. `listed` ensures that a peer with a conversation does not get a second row,
    // and that a peer reported twice is shown once.
    QJsonArray rows;
    QSet<QString> listed;
    for (const Conversation &conversation : _controller.conversations()) {
        const QString &id = conversation.id;
        // Either sign is enough to treat a conversation as a group: its own flag or the form of
        // its id. The check below on 32 characters applies to one-to-one chats only, and those
        // with another id length get no row.
        const bool group = conversation.group || isGroupId(id);
        if (!group && id.size() != 32)
            continue;
        listed.insert(id);
        // A conversation may be without a last message; the preview and the time are then both
        // null, as they are for nearby peers.
        const std::optional<Message> &last = conversation.last;
        rows.append(QJsonObject{
            {QStringLiteral("id"), id},
            {QStringLiteral("title"), conversation.title},
            {QStringLiteral("group"), conversation.group},
            {QStringLiteral("unread"), _controller.unread(id)},
            {QStringLiteral("online"), group ? false : _controller.isOnline(id)},
            {QStringLiteral("pinned"), _controller.pinned.contains(id)},
            {QStringLiteral("last"),
             last ? QJsonValue(_preview(*last, group)) : QJsonValue(QJsonValue::Null)},
            {QStringLiteral("ts"),
             last ? QJsonValue(double(last->ts)) : QJsonValue(QJsonValue::Null)},
        });
    }
    // These rows are built with fixed values: nothing has been exchanged yet, so there is no
    // unread count, preview or time. The extra "nearby" key marks them. Writing to one of them
    // goes through _ensureChat, which makes the contact at that point.
    for (const Peer &peer : _controller.newPeers()) {
        if (listed.contains(peer.id))
            continue;
        listed.insert(peer.id);
        rows.append(QJsonObject{{QStringLiteral("id"), peer.id},
                                {QStringLiteral("title"), peer.name},
                                {QStringLiteral("group"), false},
                                {QStringLiteral("unread"), 0},
                                {QStringLiteral("online"), true},
                                {QStringLiteral("pinned"), false},
                                {QStringLiteral("last"), QJsonValue(QJsonValue::Null)},
                                {QStringLiteral("ts"), QJsonValue(QJsonValue::Null)},
                                {QStringLiteral("nearby"), true}});
    }
    return rows;
}

// Goes by the stated MIME type first and by the kind of the file second, so any sound file counts
// as voice, not just a recording. _preview and _message ask this after ruling out pictures and
// videos.
bool WebAccess::_isVoice(const Message &message) {
    if (message.mime() == QStringLiteral("audio/mp4"))
        return true;
    const std::optional<QString> type = message.kindOfFile();
    return type && type->startsWith(QLatin1String("audio/"));
}

// The order of the cases decides what is shown. Events and timers become sentences about a person,
// a deleted message is reported before its content could be read, and calls bring their own label.
// Only then is real content looked at. _message uses the same sentences as the text of its "event"
// kind.
QString WebAccess::_preview(const Message &message, bool group) const {
    QString who;
    if (message.outgoing)
        who = QStringLiteral("You");
    else if (message.senderName)
        who = *message.senderName;
    else
        who = _controller.nameOf(message.senderId ? *message.senderId : message.conv.text());
    if (message.isEvent())
        return who + QLatin1Char(' ') + message.body.value_or(QString());
    // A timer message of 0 seconds means that the timer was switched off.
    if (message.isTimer())
        return who + (message.timerSeconds() < 1
                          ? QStringLiteral(" turned off disappearing messages")
                          : QStringLiteral(" turned on disappearing messages"));
    if (message.deleted)
        return message.outgoing ? QStringLiteral("You deleted a message")
                                : QStringLiteral("Message deleted");
    if (const std::optional<CallRecord> record = message.call())
        return record->label(group, message.outgoing);
    QString text;
    // The general kinds are tried before the file name, so a picture reads "Photo" even when it
    // has a name; the name is used only for files that are none of these.
    if (message.isFile()) {
        if (message.isImage())
            text = QStringLiteral("Photo");
        else if (message.isVideo())
            text = QStringLiteral("Video");
        else if (_isVoice(message))
            text = QStringLiteral("Voice message");
        else if (message.fileName() && !message.fileName()->isEmpty())
            text = *message.fileName();
        else
            text = QStringLiteral("File");
    } else if (message.extras().editedText) {
        text = *message.extras().editedText;
    } else {
        text = message.body.value_or(QString());
    }
    // The same text "hi" reads "You: hi" when sent from here, "Ann: hi" in a group and plain "hi"
    // in a one-to-one chat, where the row's title already tells who wrote it.
    if (message.outgoing)
        return QStringLiteral("You: ") + text;
    if (group)
        return who + QStringLiteral(": ") + text;
    return text;
}

// Deleted is tested first, so a deleted file is reported as "deleted" and gets no "file" object.
// Fields that do not apply are sent as null instead of being left out, except for that object,
// which exists for the kind "file" alone.
QJsonObject WebAccess::_message(const Message &message, bool group) const {
    QString kind = QStringLiteral("text");
    if (message.deleted)
        kind = QStringLiteral("deleted");
    else if (message.isEvent() || message.isTimer() || message.isCall())
        kind = QStringLiteral("event");
    else if (message.isFile())
        kind = QStringLiteral("file");

    QJsonValue from(QJsonValue::Null);
    if (!message.outgoing)
        from = message.senderName ? *message.senderName
                                  : _controller.nameOf(message.senderId.value_or(QString()));

    QJsonValue text(QJsonValue::Null);
    // Events, timers and calls have no text of their own to show, so the sentence of the preview
    // stands in. For the rest, an edit replaces the original body, and a deleted message keeps a
    // null text.
    if (kind == QLatin1String("event"))
        text = _preview(message, group);
    else if (!message.deleted && message.extras().editedText)
        text = *message.extras().editedText;
    else if (!message.deleted && message.body)
        text = *message.body;

    QJsonValue status(QJsonValue::Null);
    const std::optional<QString> holder = message.extras().relayName;
    // Only messages sent from here have a status. Being read by all outranks a relay holding the
    // message, and that outranks the stored status: one that was held and has since been read
    // shows "read", while the "held" field below still names the holder.
    if (message.outgoing && kind != QLatin1String("event")) {
        if (_controller.seenByAll(message))
            status = QStringLiteral("read");
        else if (holder)
            status = QStringLiteral("held");
        else
            status = statusName(message.status);
    }

    QJsonObject out{{QStringLiteral("id"), message.id}, {QStringLiteral("out"), message.outgoing},
                    {QStringLiteral("from"), from},     {QStringLiteral("ts"), double(message.ts)},
                    {QStringLiteral("kind"), kind},     {QStringLiteral("text"), text}};
    if (kind == QLatin1String("file")) {
        QString type = QStringLiteral("file");
        if (message.isImage())
            type = QStringLiteral("image");
        else if (message.isVideo())
            type = QStringLiteral("video");
        else if (_isVoice(message))
            type = QStringLiteral("audio");
        // "ready" says that a path is recorded for the file, not that the file is still on disk;
        // _file checks that when the browser asks for it.
        out.insert(QStringLiteral("file"),
                   QJsonObject{
                       {QStringLiteral("name"), message.fileName() && !message.fileName()->isEmpty()
                                                    ? *message.fileName()
                                                    : QStringLiteral("file")},
                       {QStringLiteral("size"), double(message.fileSize().value_or(0))},
                       {QStringLiteral("type"), type},
                       {QStringLiteral("ready"), message.filePath().has_value()}});
    }
    out.insert(QStringLiteral("status"), status);
    out.insert(QStringLiteral("held"), holder ? QJsonValue(*holder) : QJsonValue(QJsonValue::Null));
    out.insert(QStringLiteral("edited"), message.extras().editedText.has_value());
    return out;
}

// Bookkeeping messages, hidden ones and those past their timer are dropped before the limit is
// applied, so they take no room from the messages a person can see.
QJsonObject WebAccess::_messages(const QString &conv) const {
    // Read once, so that all messages are judged against the same moment.
    const qint64 now = _now();
    // Plain pointers to messages owned by the controller's thread. They hold only as long as
    // nothing changes it, so no wait may be added between collecting and using them.
    QList<const Message *> shown;
    for (const auto &message : _controller.thread(conv)) {
        if (message->isOp() || message->isHide() || message->isMeta() || message->hidden ||
            message->expired(now))
            continue;
        shown.append(message.get());
    }
    // The thread runs from old to new: of 450 messages the first 150 are removed.
    if (shown.size() > kMaxShown)
        shown.remove(0, shown.size() - kMaxShown);
    const bool group = isGroupId(conv);
    QJsonArray list;
    for (const Message *message : std::as_const(shown))
        list.append(_message(*message, group));
    // A group can be written to when it is known and has not been left; an unknown group id gives
    // false. For one-to-one chats only the legacy ones are closed.
    bool canSend = false;
    if (group) {
        const auto found = _controller.groups.constFind(conv);
        canSend = found != _controller.groups.constEnd() && !found->left;
    } else {
        canSend = !_controller.isLegacyChat(conv);
    }
    return QJsonObject{{QStringLiteral("id"), conv},
                       {QStringLiteral("title"), _controller.titleOf(conv)},
                       {QStringLiteral("group"), group},
                       {QStringLiteral("online"), group ? false : _controller.isOnline(conv)},
                       {QStringLiteral("canSend"), canSend},
                       {QStringLiteral("messages"), list}};
}

// Tells whether conv can be written to, and has a side effect: a nearby peer that is not a contact
// yet becomes one. Groups are never created here. After the wait no member is touched, so this
// object may be gone by then; callers guard themselves with their own QPointer.
QCoro::Task<bool> WebAccess::_ensureChat(QString conv) {
    if (isGroupId(conv))
        co_return _controller.groups.contains(conv);
    if (_controller.contacts.contains(conv))
        co_return true;
    // Discovery may be absent, and then only existing contacts and groups can be reached.
    if (conv.isEmpty() || !_controller.discovery)
        co_return false;
    const std::optional<Peer> peer = _controller.discovery->peerById(conv);
    if (!peer)
        co_return false;
    co_await _controller.contactForPeer(*peer);
    co_return true;
}

QCoro::Task<> WebAccess::_send(std::shared_ptr<HttpRequest> request, QString conv) {
    // The object can be destroyed while this coroutine waits; the guarded pointer turns null then,
    // and the checks after the waits leave without touching a member.
    QPointer<WebAccess> self(this);
    // No body means that _readSmall has already sent the refusal, so a second answer must not
    // follow.
    const std::optional<QByteArray> body = co_await _readSmall(request, kTextBody);
    if (!body || !self)
        co_return;
    QJsonParseError error;
    const QJsonDocument parsed = QJsonDocument::fromJson(*body, &error);
    // For anything but a JSON object the value is undefined, which fails the string test below, so
    // one answer covers broken JSON, a wrong shape and unusable text.
    const QJsonValue text = parsed.isObject() ? parsed.object().value(QStringLiteral("text"))
                                              : QJsonValue(QJsonValue::Undefined);
    if (error.error != QJsonParseError::NoError || !text.isString() ||
        text.toString().trimmed().isEmpty() || text.toString().size() > kMaxText) {
        {
            const QJsonObject answer =
                QJsonObject{{QStringLiteral("error"), QStringLiteral("bad request")}};
            co_await _json(request, answer, 400);
        }
        co_return;
    }
    // Done after the text has been checked, so that a bad request does not turn a nearby peer into
    // a contact.
    const bool known = co_await _ensureChat(conv);
    if (!self)
        co_return;
    if (!known) {
        {
            const QJsonObject answer =
                QJsonObject{{QStringLiteral("error"), QStringLiteral("no such chat")}};
            co_await _json(request, answer, 404);
        }
        co_return;
    }
    co_await _controller.sendText(conv, text.toString().trimmed());
    {
        const QJsonObject answer = QJsonObject{{QStringLiteral("ok"), true}};
        co_await _json(request, answer);
    }
}

// ---- uploads ----

QCoro::Task<> WebAccess::_upload(std::shared_ptr<HttpRequest> request) {
    // The body is streamed to a partial file first and handed on only when complete: to a
    // conversation if "conv" was given, else to the downloads folder. Whatever can be refused
    // without the body, a missing length or an unknown chat, is refused before any of it is
    // written.
    QPointer<WebAccess> self(this);
    const HttpQuery &query = request->query();
    const QString name = _safeName(query.value(QStringLiteral("name")).value_or(QString()));
    const std::optional<QString> conv = query.value(QStringLiteral("conv"));
    // The announced length is what the received body is measured against, so a request that does
    // not state one is refused with 411.
    const std::optional<qint64> length = request->contentLength();
    if (!length) {
        co_await _refuse(request, 411, QStringLiteral("size needed"));
        co_return;
    }
    if (conv) {
        const bool known = co_await _ensureChat(*conv);
        if (!self)
            co_return;
        if (!known) {
            co_await _refuse(request, 404, QStringLiteral("no such chat"));
            co_return;
        }
    }
    const QString folder = _controller.store->filesDir() + QStringLiteral("/incoming");
    if (!QDir().mkpath(folder))
        throw FileError(folder, QStringLiteral("cannot make %1").arg(folder));
    // Named by a fresh id instead of the upload's name, so that two uploads of the same name
    // cannot write into one file.
    const QString partial = folder + QLatin1Char('/') + newId() + QStringLiteral(".part");
    // The partial file goes however this ends: moved on, or removed.
    struct Leftover {
        // Runs on each way out, exceptions and the destruction of a waiting coroutine included.
        // After a successful move nothing is left at the path, and the test makes this do nothing.
        QString path;
        ~Leftover() {
            if (QFileInfo::exists(path))
                QFile::remove(path);
        }
    } leftover{partial};

    bool whole = true;
    {
        // This block ends the life of the QFile before the file is moved, sent or removed; an open
        // handle would make that fail on Windows.
        QFile file(partial);
        try {
            // A wait is not allowed inside a catch handler in C++, so the failure is only noted
            // here and answered further down.
            co_await ShareHub::_receiveInto(file, request->body(), *length);
        } catch (...) {
            whole = false;
        }
    }
    if (!self)
        co_return;
    if (!whole) {
        QFile::remove(partial);
        {
            const QJsonObject answer =
                QJsonObject{{QStringLiteral("error"), QStringLiteral("cut off")}};
            co_await _json(request, answer, 400);
        }
        co_return;
    }
    if (conv) {
        // The generic type says nothing, so it is passed on as none rather than as a fact about
        // the file.
        QString type = mimeTypeForName(name);
        std::optional<QString> mime;
        if (type != QLatin1String("application/octet-stream"))
            mime = type;
        co_await _controller.sendFile(*conv, partial, name, mime, std::nullopt, std::nullopt, true);
        if (!self)
            co_return;
        {
            const QJsonObject answer = QJsonObject{{QStringLiteral("ok"), true}};
            co_await _json(request, answer);
        }
        co_return;
    }
    const QString saved = co_await _saveToDevice(partial, name);
    if (!self)
        co_return;
    _controller.log(QStringLiteral("Saved %1 from a browser to %2").arg(name, saved));
    // Started without waiting for it: the browser's answer does not depend on the notice being
    // shown.
    spawn(Background::notify(QStringLiteral("web-access"),
                             QStringLiteral("Received %1").arg(shownName(name)),
                             QStringLiteral("From a browser, saved in Downloads/Tolvia")),
          QStringLiteral("Upload notice"));
    {
        // The name sent back is the one on disk, which can differ from the one asked for when that
        // was taken or had to be fitted.
        const QJsonObject answer = QJsonObject{
            {QStringLiteral("ok"), true}, {QStringLiteral("name"), QFileInfo(saved).fileName()}};
        co_await _json(request, answer);
    }
}

QCoro::Task<QString> WebAccess::_saveToDevice(QString file, QString name) {
    const QString folder = _controller.environment().downloadsDir;
    if (!QDir().mkpath(folder))
        throw FileError(folder, QStringLiteral("cannot make %1").arg(folder));
    const QString fitted = fitForDisk(name);
    try {
        // Moving costs no copy when both folders share a volume. Only a FileError leads on to the
        // copy; any other exception goes to the caller.
        co_return ShareHub::moveToFreeName(file, folder, fitted);
    } catch (const FileError &) {
        // Another volume: the file is copied there instead.
    }
    const QString target = co_await ShareHub::_freeName(folder, fitted);
    // Shared with the worker, which may still be writing to it after this coroutine has been
    // destroyed. The paths are captured by value for the same reason.
    const auto error = std::make_shared<QString>();
    QFuture<bool> copying = QtConcurrent::run(
        [file, target, error] { return copyFileFast(file, target, error.get()); });
    const bool copied = co_await copying;
    if (!copied)
        throw FileError(target, QStringLiteral("cannot save %1: %2").arg(target, *error));
    // The source goes only once the copy is complete. After a failure it stays where it is, and
    // _upload's own cleanup removes it.
    QFile::remove(file);
    co_return target;
}

// ---- files ----

QCoro::Task<> WebAccess::_sendFile(std::shared_ptr<HttpRequest> request, QString path,
                                   qint64 length, QString name, std::optional<QString> type,
                                   bool download, bool ranges) {
    // A type a peer chose counts only in its plain form; else the name's.
    std::optional<QString> shown = type ? _plainType(*type) : std::nullopt;
    // Covers both a missing type and one that was not plain. If the name gives nothing usable
    // either, the file is treated as unknown and downloads.
    if (!shown)
        shown = _plainType(mimeTypeForName(name));
    HttpResponse &response = request->response();
    if (shown && _showsInline(*shown)) {
        response.setHeader("content-type", shown->toLatin1());
    } else {
        // HTML, SVG, PDF and the rest would open as a page of this address, with its cookie:
        // they only ever download.
        response.setHeader("content-type", "application/octet-stream");
        download = true;
    }
    // Set after the type was decided, because an unknown or unlisted type has just turned the
    // request into a download whatever the caller asked for.
    response.setHeader("content-disposition", _disposition(name, download).toUtf8());
    response.setHeader("content-security-policy", kFilePolicy);
    if (ranges)
        response.setHeader("accept-ranges", "bytes");

    // Both ends count, so this is the whole file, and it stands when the caller does not take
    // ranges.
    Range range{0, length - 1, false};
    if (ranges) {
        const std::optional<Range> asked = _range(*request, length);
        if (!asked) {
            response.setStatus(416);
            response.setHeader("content-range", "bytes */" + QByteArray::number(length));
            response.setContentLength(0);
            co_await response.close();
            co_return;
        }
        range = *asked;
    }
    if (range.partial) {
        response.setStatus(206);
        response.setHeader("content-range", "bytes " + QByteArray::number(range.start) + '-' +
                                                QByteArray::number(range.end) + '/' +
                                                QByteArray::number(length));
    }
    // Both ends are included: bytes 200 to 299 are 100 bytes. For an empty file the count is 0 and
    // the answer ends before the file is opened.
    const qint64 count = length > 0 ? range.end - range.start + 1 : 0;
    response.setContentLength(count);
    if (count == 0) {
        co_await response.close();
        co_return;
    }
    QFile file(path);
    // Opened before the first byte of the body is written, so an unreadable file fails ahead of
    // any content.
    if (!file.open(QIODevice::ReadOnly) || !file.seek(range.start))
        throw FileError(path, QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    // Reduced by what was really read, as a read may return less than asked. A range of 2.5 MiB
    // goes out in pieces of 1, 1 and 0.5 MiB when the reads are full, and only one piece is read
    // per round.
    qint64 left = count;
    while (left > 0) {
        const QByteArray piece = file.read(std::min(left, kPiece));
        // The length has been announced already, so a file that shrank meanwhile cannot be
        // completed; an error ends the reply instead of leaving the client with a short file that
        // looks whole.
        if (piece.isEmpty())
            throw FileError(path, QStringLiteral("%1 ended early").arg(path));
        left -= piece.size();
        co_await response.write(piece);
    }
    co_await response.close();
}

QCoro::Task<> WebAccess::_file(std::shared_ptr<HttpRequest> request, QString id) {
    // Holding the shared pointer keeps the message alive through the waits below, even if it
    // leaves its thread.
    const std::shared_ptr<Message> message = _controller.messageById(id);
    const QString path = message && message->filePath() ? *message->filePath() : QString();
    const QFileInfo info(path);
    // One answer for all cases: an unknown id, a message without a file, a deleted message and a
    // file gone from disk. A deleted message is refused even if its file still exists.
    if (!message || path.isEmpty() || message->deleted || !info.isFile()) {
        co_await _refuse(request, 404, QStringLiteral("not found"));
        co_return;
    }
    const QString name = message->fileName() && !message->fileName()->isEmpty()
                             ? *message->fileName()
                             : info.fileName();
    // A missing parameter compares unequal to "1", so a file is shown inline by default where its
    // type allows.
    const bool download = request->query().value(QStringLiteral("dl")) == QStringLiteral("1");
    const bool ranges = request->headers().contains("range") && info.size() > 0;
    // Without a range header the whole file goes out; the header still says ranges are taken.
    request->response().setHeader("accept-ranges", "bytes");
    co_await _sendFile(request, path, info.size(), name, message->kindOfFile(), download, ranges);
}

QCoro::Task<> WebAccess::_avatar(std::shared_ptr<HttpRequest> request, QString id) {
    // The name and type given below are fixed, whatever the stored file is called, so a picture is
    // shown inline as PNG.
    const QString path = _controller.avatarImages().fileOf(id);
    const QFileInfo info(path);
    if (path.isEmpty() || !info.isFile()) {
        co_await _refuse(request, 404, QStringLiteral("none"));
        co_return;
    }
    HttpResponse &response = request->response();
    // Five minutes. Set only once the picture is known to exist, so a "none" answer does not carry
    // it and a picture added later can appear at once.
    response.setHeader("cache-control", "max-age=300");
    co_await _sendFile(request, path, info.size(), QStringLiteral("picture.png"),
                       QStringLiteral("image/png"), false, false);
}

// ---- shares ----

std::shared_ptr<FolderShare> WebAccess::_myShare(const QString &id) const {
    // Searches the device's own shares only, so shares of other devices are out of a browser's
    // reach here. The shared pointer lets callers go on using the share across waits, even if it
    // is removed from the list; null means no match.
    for (const auto &share : std::as_const(_controller.shares().mine))
        if (share->id == id)
            return share;
    return nullptr;
}

QCoro::Task<> WebAccess::_shareList(std::shared_ptr<HttpRequest> request) {
    const HttpQuery &query = request->query();
    const std::shared_ptr<FolderShare> share =
        _myShare(query.value(QStringLiteral("share")).value_or(QString()));
    if (!share) {
        co_await _refuse(request, 404, QStringLiteral("no share"));
        co_return;
    }
    QList<ShareEntry> entries;
    // The catch handler cannot wait for an answer, so it leaves a flag. All failures of the
    // listing look the same to the browser: 404.
    bool listed = true;
    try {
        entries =
            co_await ShareHub::_list(share, query.value(QStringLiteral("dir")).value_or(QString()));
    } catch (...) {
        listed = false;
    }
    if (!listed) {
        co_await _refuse(request, 404, QStringLiteral("not found"));
        co_return;
    }
    // Folders come first, then names without regard to case. Names that differ only in case count
    // as equal, and the stable sort leaves those in the order they were listed.
    std::stable_sort(entries.begin(), entries.end(), [](const ShareEntry &a, const ShareEntry &b) {
        if (a.dir != b.dir)
            return a.dir;
        return a.name.toLower() < b.name.toLower();
    });
    QJsonArray list;
    for (const ShareEntry &entry : std::as_const(entries))
        list.append(QJsonObject{{QStringLiteral("id"), entry.id},
                                {QStringLiteral("name"), entry.name},
                                {QStringLiteral("dir"), entry.dir},
                                {QStringLiteral("size"), double(entry.size)},
                                {QStringLiteral("mtime"), double(entry.mtime)}});
    {
        const QJsonObject answer =
            QJsonObject{{QStringLiteral("name"), share->name}, {QStringLiteral("entries"), list}};
        co_await _json(request, answer);
    }
}

QCoro::Task<> WebAccess::_shareFile(std::shared_ptr<HttpRequest> request) {
    const HttpQuery &query = request->query();
    const std::shared_ptr<FolderShare> share =
        _myShare(query.value(QStringLiteral("share")).value_or(QString()));
    if (!share) {
        co_await _refuse(request, 404, QStringLiteral("no share"));
        co_return;
    }
    // Stays null when opening throws, so a failure and a missing file share the 404 below.
    std::shared_ptr<ShareHub::Readable> opened;
    try {
        opened =
            co_await ShareHub::_open(share, query.value(QStringLiteral("id")).value_or(QString()));
    } catch (...) {
    }
    if (!opened) {
        co_await _refuse(request, 404, QStringLiteral("not found"));
        co_return;
    }
    // Closes the file on each way out, also when _sendFile throws or the coroutine is destroyed
    // while waiting. It may only be made after the null check above, as its destructor uses the
    // pointer unconditionally.
    struct Closing {
        std::shared_ptr<ShareHub::Readable> file;
        ~Closing() { file->close(); }
    } closing{opened};
    // This name is for the browser's benefit: it sets the name in the reply and, as no type is
    // passed on, the type too. Which file is opened depends on the id alone.
    const QString name =
        _safeName(query.value(QStringLiteral("name")).value_or(QStringLiteral("file")));
    const bool download = query.value(QStringLiteral("dl")) == QStringLiteral("1");
    co_await _sendFile(request, opened->path, opened->length, name, std::nullopt, download, true);
}

// ---- the outbox ----

QString WebAccess::_outboxDir() const {
    // Only names the folder; sendToBrowsers creates it on first use, so until then it may not
    // exist.
    return _controller.store->filesDir() + QStringLiteral("/web-outbox");
}

bool WebAccess::_inOutbox(const QString &path) const {
    // Compares the canonical folder of the path with that of the outbox, so links and ".." steps
    // on the way are resolved first. A file in a subfolder does not count. The file itself need
    // not exist.
    const QFileInfo info(path);
    // A path ending in ".." has the outbox as its folder but names the parent, so the comparison
    // below would accept it.
    if (info.fileName().isEmpty() || info.fileName() == QLatin1String("..") ||
        info.fileName() == QLatin1String("."))
        return false;
    const QString folder = QFileInfo(_outboxDir()).canonicalFilePath();
    // A missing folder has an empty canonical path. Without the first test, a missing outbox and a
    // path in another missing folder would compare equal.
    return !folder.isEmpty() && info.dir().canonicalPath() == folder;
}

bool WebAccess::_visible(const WebOutFile &entry, const QString &tokenHash) const {
    return !entry.to || *entry.to == tokenHash;
}

QCoro::Task<> WebAccess::_outboxFile(std::shared_ptr<HttpRequest> request, QString tokenHash) {
    const QString id = request->query().value(QStringLiteral("id")).value_or(QString());
    // An entry for another session gets the same 404 as an unknown id, so the answer does not
    // reveal that it exists.
    const WebOutFile *found = nullptr;
    for (const WebOutFile &entry : std::as_const(_outbox)) {
        if (entry.id == id && _visible(entry, tokenHash) && _inOutbox(entry.path) &&
            QFileInfo(entry.path).isFile()) {
            found = &entry;
            break;
        }
    }
    if (!found) {
        co_await _refuse(request, 404, QStringLiteral("not found"));
        co_return;
    }
    // Copied before the first wait: files added or removed while this one is being sent would
    // leave the pointer into the list dangling.
    const WebOutFile entry = *found;
    const bool download = request->query().value(QStringLiteral("dl")) == QStringLiteral("1");
    // The size is taken from the disk, not from the entry, since it becomes the announced length.
    // Ranges are not offered here.
    co_await _sendFile(request, entry.path, QFileInfo(entry.path).size(), entry.name, std::nullopt,
                       download, false);
}

QCoro::Task<> WebAccess::sendToBrowsers(QStringList paths,
                                        std::optional<QList<std::optional<QString>>> names,
                                        std::optional<QString> to) {
    QPointer<WebAccess> self(this);
    const QString folder = _outboxDir();
    if (!QDir().mkpath(folder))
        throw FileError(folder, QStringLiteral("cannot make %1").arg(folder));
    for (qsizetype i = 0; i < paths.size(); ++i) {
        const QString path = paths.at(i);
        QString display = QFileInfo(path).fileName();
        // `names` may be shorter than `paths` or have gaps; the file's own name stays wherever no
        // replacement is given.
        if (names && i < names->size() && names->at(i))
            display = *names->at(i);
        WebOutFile entry;
        entry.id = newId();
        entry.name = _safeName(display);
        // The id in front keeps two offers of the same file name apart on disk, while browsers are
        // shown the plain name.
        entry.path =
            folder + QLatin1Char('/') + entry.id + QLatin1Char('_') + fitForDisk(entry.name);
        entry.to = to;
        // A large file takes a while to copy: the device goes on serving meanwhile.
        const QString copy = entry.path;
        // Shared for the worker's sake: it may outlive this coroutine and still write its message.
        const auto error = std::make_shared<QString>();
        // Made before the wait: a temporary inside the awaited expression does not survive it.
        QFuture<bool> copying = QtConcurrent::run(
            [path, copy, error] { return copyFileFast(path, copy, error.get()); });
        const bool copied = co_await copying;
        if (!self)
            co_return;
        if (!copied)
            throw FileError(path,
                            QStringLiteral("cannot offer %1 to browsers: %2").arg(path, *error));
        // Measured on the copy, as the source may have changed since.
        entry.size = QFileInfo(copy).size();
        entry.added = _now();
        // Added only after the copy is complete, so browsers are not offered a half-written file.
        // Each entry goes to the front: sending a and then b leaves b first.
        _outbox.prepend(entry);
    }
    // Stored first and announced afterwards, to the app's own listeners and then to the browsers.
    // removeFromOutbox keeps the same order.
    co_await _saveOutbox();
    _notify();
    co_await _push();
}

QCoro::Task<> WebAccess::removeFromOutbox(QString id) {
    const auto found = std::find_if(_outbox.begin(), _outbox.end(),
                                    [&](const WebOutFile &entry) { return entry.id == id; });
    // An id already gone is no error, and nothing is saved or announced for it.
    if (found == _outbox.end())
        co_return;
    // Copied because erasing invalidates the iterator, and the path is still needed to delete the
    // file.
    const WebOutFile entry = *found;
    _outbox.erase(found);
    // Only a copy of our own folder is ever deleted, whatever the stored entry said.
    if (_inOutbox(entry.path))
        QFile::remove(entry.path);
    co_await _saveOutbox();
    _notify();
    co_await _push();
}

QCoro::Task<> WebAccess::_saveOutbox() {
    // Rewrites the complete list under one key. Nothing in here waits, so the setting has been
    // handed over by the time the caller goes on.
    QJsonArray list;
    for (const WebOutFile &entry : std::as_const(_outbox))
        list.append(entry.toJson());
    _controller.environment().settings->setString(
        QStringLiteral("web_outbox"),
        QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact)));
    co_return;
}

void WebAccess::_loadOutbox() {
    // Appends to _outbox without clearing it, so it expects an empty list. A missing setting reads
    // as an empty list; text that is not a JSON array does too, and the sweep at the end then
    // removes all the copies.
    const QString stored = _controller.environment()
                               .settings->string(QStringLiteral("web_outbox"))
                               .value_or(QStringLiteral("[]"));
    const QJsonDocument document = QJsonDocument::fromJson(stored.toUtf8());
    const qint64 now = _now();
    QSet<QString> kept;
    if (document.isArray()) {
        for (const QJsonValue &value : document.array()) {
            if (value.isObject()) {
                // A field of the wrong type means the list was not written by us: stop there.
                const QJsonObject map = value.toObject();
                // Missing fields are no error at this point, as fromJson supplies defaults or
                // rejects the entry. A wrong type ends the loop: entries read so far stay, later
                // ones are dropped and their copies swept. A number must be whole, so a size of
                // 1.5 counts as wrong.
                bool wrong = false;
                for (const char *key : {"id", "path", "name"}) {
                    const QJsonValue v = map.value(QLatin1String(key));
                    wrong = wrong || (!v.isUndefined() && !v.isString());
                }
                for (const char *key : {"size", "added"}) {
                    const QJsonValue v = map.value(QLatin1String(key));
                    wrong = wrong || (!v.isUndefined() &&
                                      (!v.isDouble() || std::floor(v.toDouble()) != v.toDouble()));
                }
                // Null is what toJson writes for an entry open to all browsers, so it is accepted
                // beside a string.
                const QJsonValue to = map.value(QStringLiteral("to"));
                wrong = wrong || (!to.isUndefined() && !to.isNull() && !to.isString());
                if (wrong)
                    break;
            }
            std::optional<WebOutFile> entry = WebOutFile::fromJson(value);
            if (!entry)
                continue;
            // An entry whose copy is not in the outbox folder names a file that is not ours
            // to serve or delete.
            if (!_inOutbox(entry->path))
                continue;
            // Past its day, or without its copy: the sweep below takes the copy.
            if (now - entry->added >= kOutboxLifeMs || !QFileInfo(entry->path).isFile())
                continue;
            // A list from before tokens were kept as digests holds the token itself.
            if (entry->to && entry->to->size() == 43)
                entry->to = tokenDigest(*entry->to);
            // Recorded only for entries that passed all the checks; being absent from this set is
            // what makes the sweep delete a copy.
            kept.insert(QFileInfo(entry->path).fileName());
            // Appended, not prepended: the list was stored newest first and keeps that order.
            _outbox.append(*entry);
        }
    }
    // Copies that no entry names any more (an entry that could not be read, a crash between the
    // copy and the save) are swept, so that the folder never grows.
    QDirIterator copies(_outboxDir(), QDir::Files | QDir::Hidden | QDir::System);
    // Looks at the files right in the folder and does not enter subfolders; if the folder does not
    // exist yet, there is nothing to go through.
    while (copies.hasNext()) {
        const QString path = copies.next();
        if (!kept.contains(QFileInfo(path).fileName()))
            QFile::remove(path);
    }
}

// ---- the browser itself ----

QCoro::Task<> WebAccess::_renameRoute(std::shared_ptr<HttpRequest> request, QString tokenHash) {
    // Guards the waits as in _send: after each one the object may be gone.
    QPointer<WebAccess> self(this);
    const std::optional<QByteArray> body = co_await _readSmall(request, kSmallBody);
    if (!body || !self)
        co_return;
    QJsonParseError error;
    const QJsonDocument parsed = QJsonDocument::fromJson(*body, &error);
    if (error.error != QJsonParseError::NoError) {
        {
            const QJsonObject answer =
                QJsonObject{{QStringLiteral("error"), QStringLiteral("bad request")}};
            co_await _json(request, answer, 400);
        }
        co_return;
    }
    // A body that is JSON but not an object, and a name that _cleanName turns down, both end in
    // the "bad name" answer.
    const std::optional<QString> name =
        parsed.isObject() ? _cleanName(parsed.object().value(QStringLiteral("name")))
                          : std::nullopt;
    if (!name) {
        {
            const QJsonObject answer =
                QJsonObject{{QStringLiteral("error"), QStringLiteral("bad name")}};
            co_await _json(request, answer, 400);
        }
        co_return;
    }
    co_await rename(tokenHash, *name);
    if (!self)
        co_return;
    {
        // Read back from the session instead of echoing the request, so the browser shows the name
        // that is now stored.
        const QJsonObject answer =
            QJsonObject{{QStringLiteral("name"), _sessions.value(tokenHash).name}};
        co_await _json(request, answer);
    }
}

QCoro::Task<> WebAccess::_logout(std::shared_ptr<HttpRequest> request, QString tokenHash) {
    QPointer<WebAccess> self(this);
    // Logging out needs no body, so whatever was sent is disposed of before the session is ended.
    co_await _drain(request);
    if (!self)
        co_return;
    // The digest is this coroutine's own copy, so removing the session does not take it away. The
    // session ends on the device first, and the answer then tells the browser to drop its cookie.
    co_await remove(tokenHash);
    if (!self)
        co_return;
    // In place of a renewal this same request may have carried.
    request->response().setHeader("set-cookie",
                                  "corvane_web=; Max-Age=0; Path=/; HttpOnly; SameSite=Strict");
    {
        const QJsonObject answer = QJsonObject{{QStringLiteral("ok"), true}};
        co_await _json(request, answer);
    }
}
