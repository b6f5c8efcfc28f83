/*
 * Runs the share screen from the arrival of the shared items to their delivery. Once both the
 * controller and the payload are set, _start copies items that have no local path into a staging
 * folder, and every change after that goes through _rebuild, which recomputes the target rows and
 * emits changed. A press of Send starts one coroutine that waits for the copies, then serves
 * browsers, folders and chats in that order, noting each delivered unit in _done so that a retry
 * skips it. The coroutines can outlive the view, so they check a QPointer after each wait before
 * touching members.
 */
#include "share_screen_view.h"

#include "async.h"
#include "browser/web_access.h"
#include "discovery.h"
#include "display_format.h"
#include "shares.h"
#include "store.h"

#include <QDir>
#include <QFileInfo>

#include <QCoro/QCoroTimer>

#include <algorithm>
#include <chrono>

namespace {
const QString kChats = QStringLiteral("Chats");
const QString kNearby = QStringLiteral("Nearby");
const QString kFolders = QStringLiteral("Shared folders");
const QString kBrowsers = QStringLiteral("Browsers");
// Browser and folder keys carry these prefixes while chats and people use their bare id as the
// key. _send tells the kinds of target apart by prefix alone, so a new kind of target needs its
// own prefix or it is treated as a chat.
const QString kWeb = QStringLiteral("web:");
const QString kShare = QStringLiteral("share:");

// A static list, so that _items() can return a reference even before there is a payload.
const QList<SharedItem> &noItems() {
    static const QList<SharedItem> none;
    return none;
}

// An empty item id stands for the note. For target "p1" and item "7" the unit is "p1\n7", and the
// note to the same target is "p1\n".
QString unit(const QString &key, const QString &itemId = {}) {
    return key + QLatin1Char('\n') + itemId;
}
} // namespace

QHash<int, QByteArray> ShareTargetsModel::roleNames() const {
    return {{KeyRole, "key"},
            {SectionRole, "section"},
            {FirstOfSectionRole, "firstOfSection"},
            {KindRole, "kind"},
            {TargetIdRole, "targetId"},
            {TitleRole, "title"},
            {SubtitleRole, "subtitle"},
            {ChosenRole, "chosen"},
            {StateRole, "sendState"}};
}

ShareScreenView::ShareScreenView(QObject *parent) : QObject(parent) {}

// The check for an empty path matters: QDir on an empty string means the current directory, and
// _staging stays empty until _start has run with a store.
ShareScreenView::~ShareScreenView() {
    // Uploads to folders read from the staged copies after the screen has gone; those are left
    // to the share hub's clean-up of old staging folders at start-up.
    if (!_keepStaging && !_staging.isEmpty())
        QDir(_staging).removeRecursively();
}

// Controller and payload may arrive in either order. Both setters call _start, which does nothing
// until the second of them is there.
void ShareScreenView::setController(AppController *controller) {
    if (_controller == controller)
        return;
    _controller = controller;
    emit controllerChanged();
    _start();
}

QVariant ShareScreenView::payload() const {
    return QVariant::fromValue(_payload);
}

// The first payload wins, and a variant of another type is ignored without a signal. The staged
// copies and the item ids in _paths and _done belong to that payload, so it must not be swapped
// later.
void ShareScreenView::setPayload(const QVariant &payload) {
    if (_payload || !payload.canConvert<std::shared_ptr<const SharedPayload>>())
        return;
    _payload = payload.value<std::shared_ptr<const SharedPayload>>();
    emit payloadChanged();
    _start();
}

const QList<SharedItem> &ShareScreenView::_items() const {
    return _payload ? _payload->items : noItems();
}

// Peer "p1" and share "ab12" give "share:p1:ab12". _rebuild and _send both build the key here, and
// a chosen folder is found again only because the two match.
QString ShareScreenView::folderKey(const QString &peerId, const QString &shareId) {
    return kShare + peerId + QLatin1Char(':') + shareId;
}

// Replaces character by character, so "a/b:c.txt" becomes "a_b_c.txt". Different names can end up
// equal ("a:b" and "a?b" both give "a_b"), and the caller has to tell those apart.
QString ShareScreenView::stagingName(const QString &name) {
    QString out;
    out.reserve(name.size());
    for (const QChar c : name) {
        const bool reserved = c.unicode() < 0x20 || QStringLiteral("\\/:*?\"<>|").contains(c);
        out.append(reserved ? QChar(u'_') : c);
    }
    // Tested after the replacement, on the name that will really be used.
    if (out.isEmpty() || out == QLatin1String(".") || out == QLatin1String(".."))
        return QStringLiteral("_");
    return out;
}

// Runs its body once in the view's life. A second run would connect the signals twice and copy
// each item again into a new staging folder.
void ShareScreenView::_start() {
    if (_started || !_controller || !_payload)
        return;
    _started = true;
    AppController *controller = _controller;
    connect(controller, &AppController::changed, this, &ShareScreenView::_rebuild);
    connect(&controller->shares(), &ShareHub::changed, this, &ShareScreenView::_rebuild);
    connect(&controller->web(), &WebAccess::changed, this, &ShareScreenView::_rebuild);
    // So that the folders of nearby people can be offered.
    spawn(controller->shares().refreshNearby(), QStringLiteral("Refreshing nearby shares"));
    // A fresh id for each screen keeps two shares from writing into the same folder, and lets the
    // destructor remove the whole folder.
    if (controller->store)
        _staging = controller->store->filesDir() + QStringLiteral("/shared/") + newId();
    for (const SharedItem &item : _items()) {
        // An item that already has a local path is used where it lies. It counts as ready at once
        // and never enters the staging folder.
        if (item.path) {
            _paths.insert(item.id, *item.path);
            _ready.insert(item.id);
            continue;
        }
        // Two items of one name would land on one copy: later ones get a counter.
        QString name = stagingName(item.name);
        // Taken from the first form of the name, so that counters do not pile up: a second and
        // third "a.tar.gz" become "a (2).tar.gz" and "a (3).tar.gz".
        const QFileInfo parts(name);
        for (int n = 2; _stagingNames.contains(name); ++n) {
            const QString suffix = parts.completeSuffix();
            name = QStringLiteral("%1 (%2)%3")
                       .arg(parts.baseName())
                       .arg(n)
                       .arg(suffix.isEmpty() ? QString() : QLatin1Char('.') + suffix);
        }
        // Recorded before the copy starts, not when it ends, so that the next item in this loop
        // already sees the name as taken.
        _stagingNames.insert(name);
        spawn(_copy(item, _staging + QLatin1Char('/') + name),
              QStringLiteral("Copying a shared item"));
    }
    _rebuild();
}

// The parameters are taken by value because the coroutine goes on after the caller's loop
// variables are gone. A failure is not passed on but recorded for the item, so one unreadable item
// does not disturb the other copies.
QCoro::Task<> ShareScreenView::_copy(SharedItem item, QString dest) {
    QPointer<ShareScreenView> self(this);
    bool copied = false;
    try {
        // The host writes into a folder the app has made for it.
        if (!QDir().mkpath(QFileInfo(dest).path()))
            throw std::runtime_error("no staging folder");
        co_await ShareInbox::copy(item.id, dest);
        copied = true;
    } catch (const std::exception &) {
    }
    // The screen may have been closed during the copy; from here on members are used.
    if (!self)
        co_return;
    if (copied) {
        _paths.insert(item.id, dest);
        _ready.insert(item.id);
    } else {
        // The empty path marks the item as settled. Without an entry, _send would wait for this
        // item forever; with it, the wait ends and the send is called off.
        _paths.insert(item.id, QString());
        _failed.insert(item.id);
        _error = QStringLiteral("Could not read %1").arg(shownName(item.name));
    }
    _rebuild();
}

QString ShareScreenView::title() const {
    const auto &items = _items();
    if (items.isEmpty())
        return QStringLiteral("Share text");
    if (items.size() == 1)
        return QStringLiteral("Send %1").arg(shownName(items.first().name));
    return QStringLiteral("Send %1 files").arg(items.size());
}

// Every item has one badge: it is "copying" until _copy puts its id into _ready or _failed.
QVariantList ShareScreenView::items() const {
    QVariantList out;
    for (const SharedItem &item : _items()) {
        const QString kind = item.isImage()   ? QStringLiteral("image")
                             : item.isVideo() ? QStringLiteral("video")
                                              : QStringLiteral("file");
        const QString badge = _failed.contains(item.id)  ? QStringLiteral("failed")
                              : _ready.contains(item.id) ? QStringLiteral("ready")
                                                         : QStringLiteral("copying");
        out.append(
            QVariantMap{{QStringLiteral("id"), item.id},
                        {QStringLiteral("name"), shownName(item.name)},
                        {QStringLiteral("kind"), kind},
                        {QStringLiteral("badge"), badge},
                        {QStringLiteral("size"), item.size ? formatBytes(*item.size) : QString()}});
    }
    return out;
}

// Empty for a single item, or when no size is known. Items of unknown size count as 0, so the
// total covers only the known ones.
QString ShareScreenView::summary() const {
    const auto &items = _items();
    qint64 total = 0;
    for (const SharedItem &item : items)
        total += item.size.value_or(0);
    if (items.size() < 2 || total <= 0)
        return QString();
    return QStringLiteral("%1 files · %2").arg(items.size()).arg(formatBytes(total));
}

QString ShareScreenView::text() const {
    return _payload ? _payload->text.value_or(QString()) : QString();
}

QString ShareScreenView::hint() const {
    return hasItems() ? QStringLiteral("Add a message") : QStringLiteral("Message");
}

QString ShareScreenView::buttonLabel() const {
    if (_sending) {
        const auto &items = _items();
        // The count is shown only after Send was pressed; copies that run before that leave the
        // label alone.
        const qsizetype waiting = std::count_if(
            items.cbegin(), items.cend(), [this](const auto &i) { return !_ready.contains(i.id); });
        if (waiting > 0)
            return QStringLiteral("Preparing %1 of %2…").arg(waiting).arg(items.size());
    }
    if (_chosen.size() > 1)
        return QStringLiteral("Send to %1").arg(_chosen.size());
    return QStringLiteral("Send");
}

// Removing first keeps a key from being listed twice, and choosing it again moves it to the end.
// The order counts: browsers and chats are served in it, and the last chat may receive the staged
// copies themselves.
void ShareScreenView::toggle(const QString &key, bool selected) {
    _chosen.removeAll(key);
    if (selected)
        _chosen.append(key);
    _rebuild();
}

void ShareScreenView::_setState(const QString &key, const QString &state) {
    _states.insert(key, state);
    _rebuild();
}

// Everything shown hangs on the changed signal emitted at the end, so code that alters _chosen,
// _states, _paths, _ready, _failed, _error or _sending has to reach this method afterwards.
// Without a controller or payload the rows are simply emptied.
void ShareScreenView::_rebuild() {
    QStringList keys;
    QHash<QString, KeyedListModel::Values> rows;
    AppController *c = _controller;
    if (c && _payload) {
        const auto add = [&](const QString &key, const QString &section, const QString &kind,
                             const QString &id, const QString &title, const QString &subtitle) {
            // The first row with a key stays, since the model knows rows by key. Sections are
            // therefore added in order of precedence.
            if (rows.contains(key))
                return;
            // Appended before the row is built, because the first-of-section test counts on it:
            // with keys a and b under "Chats" and c now added under "Nearby", size is 3, the row
            // before is at index 1 (b), and the differing section makes c a first row. This works
            // only while the rows of a section are added together.
            keys.append(key);
            rows.insert(
                key,
                {{ShareTargetsModel::KeyRole, key},
                 {ShareTargetsModel::SectionRole, section},
                 {ShareTargetsModel::FirstOfSectionRole,
                  keys.size() == 1 ||
                      rows.value(keys.at(keys.size() - 2)).value(ShareTargetsModel::SectionRole) !=
                          section},
                 {ShareTargetsModel::KindRole, kind},
                 {ShareTargetsModel::TargetIdRole, id},
                 {ShareTargetsModel::TitleRole, shownName(title)},
                 {ShareTargetsModel::SubtitleRole, subtitle},
                 {ShareTargetsModel::ChosenRole, _chosen.contains(key)},
                 {ShareTargetsModel::StateRole, _states.value(key)}});
        };
        // A peer's key is its bare id in both sections, so someone who has a chat is listed there
        // and not again as a nearby person.
        QSet<QString> chatIds;
        for (const Conversation &chat : c->forwardTargets()) {
            chatIds.insert(chat.id);
            const QString subtitle = chat.group ? QStringLiteral("Group")
                                     : c->isOnline(chat.id)
                                         ? QStringLiteral("On this network")
                                         : QStringLiteral("Sends when they are back");
            add(chat.id, kChats, chat.group ? QStringLiteral("group") : QStringLiteral("chat"),
                chat.id, chat.title, subtitle);
        }
        for (const Peer &peer : c->newPeers()) {
            if (!chatIds.contains(peer.id))
                add(peer.id, kNearby, QStringLiteral("person"), peer.id, peer.name,
                    QStringLiteral("On this network"));
        }
        // Folders and browsers take only files. With text alone they would have nothing to
        // receive, as _send gives the note to chats only.
        if (hasItems()) {
            for (const auto &[peerId, shares] : c->shares().nearby) {
                for (const RemoteShare &share : shares) {
                    if (share.writable)
                        add(folderKey(peerId, share.id), kFolders, QStringLiteral("folder"), peerId,
                            share.name, QStringLiteral("On %1").arg(shownName(c->nameOf(peerId))));
                }
            }
            const WebAccess &web = c->web();
            if (web.enabled()) {
                QList<WebSession> sessions = web.sessions().values();
                // Open browsers come first, then the most recently used. Closed with lastUsed 900,
                // open with 100 and open with 500 are listed as 500, 100, 900.
                std::stable_sort(sessions.begin(), sessions.end(),
                                 [&web](const WebSession &a, const WebSession &b) {
                                     const bool openA = web.isOpen(a.tokenHash);
                                     const bool openB = web.isOpen(b.tokenHash);
                                     if (openA != openB)
                                         return openA;
                                     return a.lastUsed > b.lastUsed;
                                 });
                for (const WebSession &session : std::as_const(sessions)) {
                    QString subtitle;
                    // A kind that merely repeats the name is left out, as the title already shows
                    // it.
                    if (!session.kind.isEmpty() && session.kind != session.name)
                        subtitle = shownName(session.kind) + QStringLiteral(" · ");
                    if (web.isOpen(session.tokenHash)) {
                        subtitle += QStringLiteral("Open now");
                        if (session.address)
                            subtitle += QStringLiteral(" · ") + *session.address;
                    } else {
                        subtitle += QStringLiteral("Not open · it can download them later today");
                    }
                    add(kWeb + session.tokenHash, kBrowsers, QStringLiteral("browser"), QString(),
                        session.name, subtitle);
                }
            }
        }
    }
    _targets.set(keys, rows);
    ++_revision;
    emit changed();
}

// A second press during a send is dropped here. That relies on _send setting _sending before its
// first wait, which happens within this call because a QCoro task starts running at once.
void ShareScreenView::send(const QString &note) {
    if (_chosen.isEmpty() || _sending || !_controller)
        return;
    spawn(_send(note), QStringLiteral("Sending shared items"));
}

// The note is a copy, since the caller's string may be gone after the first wait.
QCoro::Task<> ShareScreenView::_send(QString note) {
    QPointer<ShareScreenView> self(this);
    QPointer<AppController> controller = _controller;
    _sending = true;
    _rebuild();
    const QList<SharedItem> items = _items();
    // The copies still running are waited for; the user may choose meanwhile.
    const auto settled = [&] {
        // Asks for an entry in _paths, not for success, so failed copies end the wait too. With no
        // items it is true at once and a text-only share goes straight on.
        return std::all_of(items.cbegin(), items.cend(),
                           [&](const SharedItem &i) { return _paths.contains(i.id); });
    };
    // Polls every 25 ms. The view is checked before settled() runs again, because that lambda
    // reads its members.
    while (!settled()) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(25));
        if (!self)
            co_return;
    }
    QStringList paths;
    for (const SharedItem &item : items)
        paths.append(_paths.value(item.id));
    // One failed copy stops the whole send before any target has received something. The reason is
    // already in _error, put there by _copy.
    if (paths.contains(QString()) || !controller) {
        _sending = false;
        _rebuild();
        co_return;
    }

    // Fixed only now, after the wait, so that choices made meanwhile count. Toggles from here on
    // do not affect this run.
    const QStringList chosen = _chosen;
    QList<std::pair<QString, RemoteShare>> folders;
    for (const auto &[peerId, shares] : controller->shares().nearby)
        for (const RemoteShare &share : shares) {
            // The upload needs the RemoteShare and not just its key, so the key is rebuilt for
            // each nearby share and compared. Writability is checked again, as the list may have
            // changed since the row was drawn.
            const QString key = folderKey(peerId, share.id);
            if (share.writable && chosen.contains(key))
                folders.append({key, share});
        }
    QStringList browsers;
    QStringList chats;
    for (const QString &key : chosen) {
        if (key.startsWith(kWeb))
            browsers.append(key.mid(kWeb.size()));
        else if (!key.startsWith(kShare))
            chats.append(key);
    }

    // The target being served, so that the handler below can mark the right row as failed. It is
    // empty while contacts are added and folders are handed over, and an exception there sets only
    // the error text.
    QString current;
    try {
        WebAccess &web = controller->web();
        for (const QString &session : std::as_const(browsers)) {
            current = kWeb + session;
            _setState(current, QStringLiteral("sending"));
            // One item at a time, so that a failure part-way leaves a record of what went.
            for (qsizetype i = 0; i < items.size(); ++i) {
                // On a retry, units that went out are passed over. If items x and y went to A but
                // only x to B, _done holds "A\nx", "A\ny" and "B\nx", and the next press sends
                // only y to B.
                if (_done.contains(unit(current, items.at(i).id)))
                    continue;
                // Made before the wait: a braced list inside the awaited call does not compile.
                QStringList one;
                one.append(paths.at(i));
                QList<std::optional<QString>> names;
                names.append(items.at(i).name);
                co_await web.sendToBrowsers(one, names, session);
                // Checked after every wait in this block: the view and the controller can each go
                // away, and `web` is a reference obtained from the controller.
                if (!self || !controller)
                    co_return;
                _done.insert(unit(current, items.at(i).id));
            }
            _setState(current, QStringLiteral("sent"));
        }
        current.clear();
        // Nearby people without a chat become contacts, so that the messaging core can reach
        // them; one no longer seen keeps its queue all the same.
        for (const QString &id : std::as_const(chats)) {
            // Known contacts and groups need no new contact, and without discovery there is no
            // address to look up.
            if (controller->contacts.contains(id) || isGroupId(id) || !controller->discovery)
                continue;
            const std::optional<Peer> peer = controller->discovery->peerById(id);
            if (!peer)
                continue;
            co_await controller->_upsertContact(id, peer->name, peer->host, peer->port,
                                                peer->publicKey);
            if (!self || !controller)
                co_return;
        }
        if (!folders.isEmpty()) {
            // Set before the first upload and never reset, even if a later chat fails, because the
            // uploads may still be reading the staged copies when the screen closes.
            _keepStaging = true;
            _rebuild();
        }
        for (const auto &[key, share] : std::as_const(folders)) {
            for (qsizetype i = 0; i < items.size(); ++i) {
                if (_done.contains(unit(key, items.at(i).id)))
                    continue;
                // Nothing is awaited here, so for a folder "sent" means handed to the share hub,
                // not arrived. The closing message points to the transfers for that reason.
                controller->shares().upload(share, paths.at(i), {}, {}, items.at(i).name);
                _done.insert(unit(key, items.at(i).id));
            }
            _setState(key, QStringLiteral("sent"));
        }
        // Chats come after browsers and folders because the last chat may take the staged copies
        // away.
        for (qsizetype c = 0; c < chats.size(); ++c) {
            current = chats.at(c);
            _setState(current, QStringLiteral("sending"));
            for (qsizetype i = 0; i < items.size(); ++i) {
                const SharedItem &item = items.at(i);
                if (_done.contains(unit(current, item.id)))
                    continue;
                // A staged copy is moved into the last chat rather than copied once more; the
                // user's own files always stay where they are.
                const bool move = c == chats.size() - 1 && folders.isEmpty() && !item.path;
                // With chats A and B, no folders and a staged item, A gets `move` false and B gets
                // it true. Any chosen folder keeps it false throughout, since its upload still
                // needs the file.
                co_await controller->sendFile(current, paths.at(i), item.name, item.mime,
                                              std::nullopt, std::nullopt, move);
                if (!self || !controller)
                    co_return;
                _done.insert(unit(current, item.id));
            }
            // The note follows the items and goes out once per chat. After a failure, a chat that
            // already got the note does not get another, even if the text was edited in between.
            if (!note.trimmed().isEmpty() && !_done.contains(unit(current))) {
                co_await controller->sendText(current, note);
                if (!self || !controller)
                    co_return;
                _done.insert(unit(current));
            }
            _setState(current, QStringLiteral("sent"));
        }
        current.clear();
    } catch (const std::exception &e) {
        if (!self)
            co_return;
        // Written directly rather than through _setState, so that the row, the error and the end
        // of sending appear in a single rebuild. The choice and _done are kept, and finished is
        // not emitted, so the user can press Send again.
        if (!current.isEmpty())
            _states.insert(current, QStringLiteral("failed"));
        _sending = false;
        _error = QStringLiteral("Could not send: %1").arg(QString::fromUtf8(e.what()));
        _rebuild();
        co_return;
    }

    // Folders take precedence over browsers in the message. With chats alone it stays empty.
    QString message;
    if (!folders.isEmpty()) {
        if (folders.size() == 1)
            message = QStringLiteral("Adding to %1 on %2. Progress is under Files › Transfers.")
                          .arg(shownName(folders.first().second.name),
                               shownName(controller->nameOf(folders.first().second.peerId)));
        else
            message = QStringLiteral("Adding to %1 shared folders. Progress is under Files › "
                                     "Transfers.")
                          .arg(folders.size());
    } else if (browsers.size() == 1) {
        const auto &sessions = controller->web().sessions();
        message =
            sessions.contains(browsers.first())
                ? QStringLiteral("Sent to %1").arg(shownName(sessions.value(browsers.first()).name))
                : QStringLiteral("Sent to the browser");
    } else if (browsers.size() > 1) {
        message = QStringLiteral("Sent to %1 browsers").arg(browsers.size());
    }
    _sending = false;
    _rebuild();
    // Comes last because the screen closes on it, and no member is used afterwards.
    emit finished(chats, message);
}
