/*
 * Puts the share hub into the form that QML can bind to: texts for transfers, shares and syncs, an
 * object whose methods take ids and start the hub's work, list models, and a preview item. Calls
 * from QML look their object up by id, then await or spawn the hub's coroutine. The way back is
 * the hub's changed signal, on which models build keys and row values afresh and hand both to
 * apply(); single transfers that move on update one row of the browse list. Coroutines guard
 * against objects deleted or questions outdated while they waited.
 */
#include "shares_view.h"

#include "async.h"
#include "display_format.h"
#include "folder_sync.h"
#include "setup/app_lock.h"
#include "share_media.h"
#include "shares.h"
#include "shown_name.h"
#include "store.h"

#include <QFileInfo>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <algorithm>
#include <cmath>

namespace {
using Values = QHash<int, QVariant>;

ShareLevel levelOf(const QString &name) {
    return parseShareLevel(name);
}

// The role values of a transfer row.
Values transferValues(const AppController &controller, const Download &t, bool showPeer,
                      qint64 now) {
    Values v;
    // Relies on the transfer roles being numbered without gaps from KeyRole up to FirstFree, which
    // is itself left out. A new role in that range is picked up here by itself, but needs its own
    // case in transferValue or its value stays invalid.
    for (int role = transfer_roles::KeyRole; role < transfer_roles::FirstFree; ++role)
        v.insert(role, transferValue(controller, t, role, showPeer, now));
    return v;
}

} // namespace

// Shared by models whose rows can show a transfer. A model that adds roles of its own must number
// them from FirstFree upwards: a role number inserted twice would replace the name given here.
void addTransferRoles(QHash<int, QByteArray> &names) {
    names.insert(transfer_roles::KeyRole, "key");
    names.insert(transfer_roles::NameRole, "name");
    names.insert(transfer_roles::StateRole, "transferState");
    names.insert(transfer_roles::UploadRole, "upload");
    names.insert(transfer_roles::ProgressRole, "progress");
    names.insert(transfer_roles::StatusRole, "status");
    names.insert(transfer_roles::ResultRole, "result");
    names.insert(transfer_roles::IdRole, "transferId");
    names.insert(transfer_roles::DetailRole, "detail");
    names.insert(transfer_roles::DoneRole, "done");
}

// The one place where a transfer becomes role values, so a full row and a single updated role
// agree. The time is passed in and matters to StatusRole alone, whose text holds the speed.
QVariant transferValue(const AppController &controller, const Download &t, int role, bool showPeer,
                       qint64 now) {
    switch (role) {
    case transfer_roles::KeyRole:
        return t.key();
    case transfer_roles::NameRole:
        return shownName(t.name);
    case transfer_roles::StateRole:
        return downloadStateName(t.state);
    case transfer_roles::UploadRole:
        return t.isUpload();
    case transfer_roles::ProgressRole:
        // An unknown or zero size gives -1, which is outside the range of real progress and also
        // avoids dividing by zero. Otherwise 150 of 200 bytes gives 0.75, and more bytes than
        // announced stay at 1.
        return t.size > 0 ? std::clamp(double(t.done) / double(t.size), 0.0, 1.0) : -1.0;
    case transfer_roles::StatusRole:
        return transferStatus(controller, t, showPeer, now);
    case transfer_roles::ResultRole:
        // Given for finished downloads alone. An upload's result is a name on the other device,
        // which transferStatus puts into words instead.
        return !t.isUpload() && t.state == DownloadState::done ? t.result.value_or(QString())
                                                               : QString();
    case transfer_roles::IdRole:
        // A number in QML: exact far beyond any count of transfers one run makes.
        return double(t.id);
    case transfer_roles::DetailRole:
        // The raw error is offered as a detail only when failureWords replaced it, as with "HTTP
        // 404". Other errors already stand in the status text word for word and would show twice.
        if (t.state == DownloadState::failed && t.error &&
            failureWords(*t.error, false) != *t.error)
            return *t.error;
        return QString();
    case transfer_roles::DoneRole:
        return double(t.done);
    default:
        return {};
    }
}

// Translates an answer code into words and gives back anything else unchanged. The pattern is
// anchored at both ends: "HTTP 404" is translated, while "HTTP 404 Not Found" or a file system
// error passes through. Callers compare the outcome with the input to see whether it was
// translated, so unmatched text must stay exactly as it was.
QString failureWords(const QString &failure, bool folder) {
    static const QRegularExpression answer(QStringLiteral("^HTTP (\\d{3})$"));
    const QRegularExpressionMatch m = answer.match(failure);
    if (!m.hasMatch())
        return failure;
    // What the other device's share routes mean by their answers.
    switch (m.captured(1).toInt()) {
    case 400:
        return QStringLiteral("Their device could not make sense of the request");
    case 401:
    case 403:
        return QStringLiteral("Not allowed");
    // The one answer whose wording depends on what was asked for: syncStatus passes true for a
    // folder, transfers pass false for a file.
    case 404:
        return folder ? QStringLiteral("The folder is no longer shared")
                      : QStringLiteral("The file is no longer shared");
    case 413:
        return QStringLiteral("Too big for their device");
    case 500:
        return QStringLiteral("Something went wrong on their device");
    case 503:
        return QStringLiteral("Their device is busy; try again soon");
    case 507:
        return QStringLiteral("Their device is full");
    // Reached by the three-digit codes not listed above, such as 409.
    default:
        return QStringLiteral("Their device refused it");
    }
}

QString shareNames(const AppController &controller, const QStringList &ids) {
    QStringList names;
    // Names are looked up before sorting, so the order follows what the user reads and not the
    // ids.
    for (const QString &id : ids)
        names.append(shownName(controller.nameOf(id)));
    // Character codes, as the screens promise: upper case before lower case.
    std::sort(names.begin(), names.end(),
              [](const QString &a, const QString &b) { return a.compare(b) < 0; });
    // Up to two names are written out, and an empty list gives an empty text. From three on, two
    // are named and the rest counted: five people read as the first, the second "and 3 more".
    if (names.size() <= 2)
        return names.join(QStringLiteral(" and "));
    return QStringLiteral("%1, %2 and %3 more").arg(names.at(0), names.at(1)).arg(names.size() - 2);
}

QString shareSummary(const AppController &controller, const FolderShare &share) {
    QStringList adders;
    QStringList viewers;
    for (const auto &[id, level] : share.people) {
        // A person whose level is no higher than everyone's gains nothing from it and is left out.
        // The comparison needs the levels to be ordered from least to most access. With everyone
        // at view, one person at view and one at add in a folder, only the second is named.
        if (level <= share.everyone)
            continue;
        // Adding makes sense for a folder alone, so an add level on a share of single files is
        // told as viewing. The line for everyone further down follows the same rule.
        if (level == ShareLevel::add && share.isFolder())
            adders.append(id);
        else
            viewers.append(id);
    }
    QStringList parts;
    if (share.everyone == ShareLevel::view)
        parts.append(QStringLiteral("Everyone can view"));
    else if (share.everyone == ShareLevel::add)
        parts.append(share.isFolder() ? QStringLiteral("Everyone can view and add")
                                      : QStringLiteral("Everyone can view"));
    if (!viewers.isEmpty())
        parts.append(shareNames(controller, viewers) + QStringLiteral(" can view"));
    if (!adders.isEmpty())
        parts.append(shareNames(controller, adders) + QStringLiteral(" can add"));
    return parts.isEmpty() ? QStringLiteral("Nobody yet") : parts.join(QStringLiteral(" · "));
}

// Builds the line below a transfer's name: the state first, then the other side when showPeer is
// set. The browse list passes false, since its rows all belong to the one device being browsed.
QString transferStatus(const AppController &controller, const Download &t, bool showPeer,
                       qint64 nowMs) {
    QString text;
    switch (t.state) {
    case DownloadState::queued:
        text = t.isUpload() ? QStringLiteral("Waiting to send") : QStringLiteral("Waiting");
        break;
    case DownloadState::running: {
        text = formatBytes(t.done) + QStringLiteral(" of ") + formatBytes(t.size);
        // Missing during the first 700 ms of an attempt, so the line then shows the amounts alone.
        if (const std::optional<double> speed = t.speed(nowMs))
            text += QStringLiteral(" · ") + formatBytes(qint64(std::llround(*speed))) +
                    QStringLiteral("/s");
        break;
    }
    case DownloadState::paused: {
        // Unlike the progress role, an unknown size counts as 0 here, because the text needs a
        // percentage. 50 of 300 bytes is 16.7 and reads as 17%.
        const double p = t.size > 0 ? std::clamp(double(t.done) / double(t.size), 0.0, 1.0) : 0;
        text = QStringLiteral("Paused at %1%").arg(std::lround(p * 100));
        break;
    }
    case DownloadState::failed:
        // A failed transfer without a stored error still needs a text.
        text = t.error ? failureWords(*t.error, false) : QStringLiteral("Stopped");
        break;
    case DownloadState::done:
        if (!t.isUpload())
            text = formatBytes(t.size);
        else if (t.result && *t.result != t.name)
            text = QStringLiteral("Added as ") + shownName(t.result);
        else
            text = QStringLiteral("Added");
        break;
    }
    if (showPeer) {
        const QString peer = shownName(controller.nameOf(t.peerId));
        if (t.isUpload())
            text += QStringLiteral(" · to %1 on %2").arg(shownName(t.folder), peer);
        else
            text += QStringLiteral(" · from ") + peer;
    }
    return text;
}

// The order of the tests decides what the user sees when several hold: a running sync hides an
// older error, an error comes before the peer being away, and that comes before never having
// synced. SyncPairsModel::rebuild follows the same precedence for its failed and detail roles, so
// a change here belongs there too.
QString syncStatus(const AppController &controller, const SyncPair &pair, bool peerHere,
                   qint64 nowMs) {
    const QString peer = shownName(controller.nameOf(pair.peerId));
    QString status;
    if (pair.busy) {
        // What the sync under way has done so far.
        QStringList done;
        // Directions in which nothing has moved are left out: 3 in and 0 out reads "Syncing… 3
        // in", and at the very start the word stands alone.
        if (pair.runningIn > 0)
            done.append(QStringLiteral("%1 in").arg(pair.runningIn));
        if (pair.runningOut > 0)
            done.append(QStringLiteral("%1 out").arg(pair.runningOut));
        status = QStringLiteral("Syncing…");
        if (!done.isEmpty())
            status += QLatin1Char(' ') + done.join(QStringLiteral(", "));
    } else if (pair.error) {
        status = failureWords(*pair.error, true);
    } else if (!peerHere) {
        status = QStringLiteral("Waiting for ") + peer;
    } else if (!pair.lastSync) {
        status = QStringLiteral("Not synced yet");
    } else {
        status = QStringLiteral("Synced ") +
                 formatFileTime(*pair.lastSync, QDateTime::fromMSecsSinceEpoch(nowMs));
        QStringList parts;
        if (pair.lastIn > 0)
            parts.append(QStringLiteral("%1 in").arg(pair.lastIn));
        if (pair.lastOut > 0)
            parts.append(QStringLiteral("%1 out").arg(pair.lastOut));
        // When set, partial holds the number of items at which the walk stopped. It is printed
        // with English grouping, 5000 as "5,000", whatever the system's language, to match the
        // English text around it.
        if (pair.partial) {
            // Never "up to date": what lay past the walk's cap was not looked at.
            if (!parts.isEmpty())
                status += QStringLiteral(" · ") + parts.join(QStringLiteral(", "));
            status += QStringLiteral(" · only partly: the folder holds more than %1 items")
                          .arg(QLocale(QLocale::English).toString(*pair.partial));
        } else {
            // With 2 in and 0 out this adds " · 2 in"; with nothing moved either way it adds ", up
            // to date".
            status += parts.isEmpty() ? QStringLiteral(", up to date")
                                      : QStringLiteral(" · ") + parts.join(QStringLiteral(", "));
        }
    }
    return QStringLiteral("With %1 · %2").arg(peer, status);
}

// The counterpart of remoteShareOf: QML keeps the map and hands it back later, so both functions
// must use the same keys. An unknown count travels as an invalid value, which keeps it apart from
// a count of 0.
QVariantMap remoteShareMap(const RemoteShare &share) {
    return {{QStringLiteral("peerId"), share.peerId},
            {QStringLiteral("id"), share.id},
            {QStringLiteral("name"), share.name},
            {QStringLiteral("kind"), share.kind},
            {QStringLiteral("everyone"), share.everyone},
            {QStringLiteral("count"), share.count ? QVariant(*share.count) : QVariant()},
            {QStringLiteral("writable"), share.writable}};
}

RemoteShare remoteShareOf(const QVariantMap &map) {
    RemoteShare s;
    s.peerId = map.value(QStringLiteral("peerId")).toString();
    s.id = map.value(QStringLiteral("id")).toString();
    s.name = map.value(QStringLiteral("name")).toString();
    // A map without a kind is taken for a folder and one without everyone as open to all, whereas
    // a missing writable means no. An empty map thus gives a share with an empty id, which
    // _startSync turns away.
    s.kind = map.value(QStringLiteral("kind"), QStringLiteral("folder")).toString();
    s.everyone = map.value(QStringLiteral("everyone"), true).toBool();
    const QVariant n = map.value(QStringLiteral("count"));
    // Both tests are needed to keep an absent count absent: a value that was invalid or null would
    // otherwise be read as 0 files.
    if (n.isValid() && !n.isNull())
        s.count = n.toLongLong();
    s.writable = map.value(QStringLiteral("writable")).toBool();
    return s;
}

// --- SharesView ---

SharesView::SharesView(QObject *parent) : QObject(parent) {}

void SharesView::setController(AppController *controller) {
    if (_controller == controller)
        return;
    if (_controller) {
        // Without this the former controller and its hub would go on bumping this object. The null
        // signal and slot cover every connection between the two, so connections added later need
        // no line here.
        disconnect(_controller, nullptr, this, nullptr);
        disconnect(&_controller->shares(), nullptr, this, nullptr);
    }
    _controller = controller;
    if (_controller) {
        connect(_controller, &AppController::changed, this, &SharesView::_bump);
        connect(&_controller->shares(), &ShareHub::changed, this, &SharesView::_bump);
    }
    emit controllerChanged();
    // Bindings must read again at once, also when the new controller is null and no further signal
    // will come.
    _bump();
}

// Runs on every change of the controller or the hub. Bindings that call methods such as summary()
// cannot notice changes by themselves, so they depend on the revision, which goes up before the
// signal.
void SharesView::_bump() {
    ++_revision;
    emit changed();
    QVariantList notices = _readNotices();
    // Notices have a signal of their own, sent only when their content differs, so that unrelated
    // changes do not make the list's delegates again. The texts of names and times are part of the
    // comparison, and a renamed peer therefore counts as a difference.
    if (notices != _notices) {
        _notices = std::move(notices);
        emit noticesChanged();
    }
}

// Null until a controller is set; callers test for that and answer with 0, false or an empty
// value.
ShareHub *SharesView::_hub() const {
    return _controller ? &_controller->shares() : nullptr;
}

bool SharesView::refreshing() const {
    return _hub() && _hub()->refreshing;
}

int SharesView::running() const {
    if (!_hub())
        return 0;
    // Counts by state. An attempt that is still ending after a pause is not included, although it
    // holds a place in the queue.
    return int(std::count_if(_hub()->transfers.cbegin(), _hub()->transfers.cend(),
                             [](const auto &t) { return t->state == DownloadState::running; }));
}

int SharesView::transferCount() const {
    return _hub() ? int(_hub()->transfers.size()) : 0;
}

bool SharesView::anyFinished() const {
    if (!_hub())
        return false;
    // Failed transfers do not count as finished here; the test is for done alone.
    return std::any_of(_hub()->transfers.cbegin(), _hub()->transfers.cend(),
                       [](const auto &t) { return t->state == DownloadState::done; });
}

int SharesView::syncCount() const {
    return _hub() ? int(_hub()->folderSync().pairs.size()) : 0;
}

void SharesView::refresh() {
    if (ShareHub *hub = _hub())
        spawn(hub->refreshNearby(), QStringLiteral("Refreshing shares"));
}

void SharesView::expectAway() {
    AppLock::instance().expectAway();
}

// A share that is found implies a controller, which is why callers use _hub() or *_controller
// after a hit without testing again. The pointer keeps the share alive even if it is stopped in
// the meantime.
std::shared_ptr<FolderShare> SharesView::_find(const QString &id) const {
    if (!_hub())
        return nullptr;
    for (const auto &share : std::as_const(_hub()->mine)) {
        if (share->id == id)
            return share;
    }
    return nullptr;
}

QCoro::QmlTask SharesView::shareFolder(const QString &folder) {
    const QUrl url(folder);
    // The dialog gives an address, the hub wants a path. Anything not on the local file system
    // becomes an empty path, which is then treated like a cancelled dialog.
    return _shareFolder(url.isLocalFile() ? url.toLocalFile() : QString());
}

// Always answers with a map: "id" holds the new share's id, or is empty when nothing was shared,
// and "error" takes its place when the hub threw. Arguments come by value, because the coroutine
// can outlive the call that started it.
QCoro::Task<QVariant> SharesView::_shareFolder(QString path) {
    QPointer<AppController> controller = _controller;
    if (!controller || path.isEmpty())
        co_return QVariantMap{{QStringLiteral("id"), QString()}};
    try {
        const std::shared_ptr<FolderShare> share = co_await controller->shares().shareFolder(path);
        co_return QVariantMap{{QStringLiteral("id"), share ? share->id : QString()}};
    } catch (const std::exception &e) {
        co_return QVariantMap{{QStringLiteral("error"), QString::fromUtf8(e.what())}};
    }
}

QCoro::QmlTask SharesView::shareFiles(const QStringList &files) {
    QList<QUrl> urls;
    for (const QString &f : files)
        urls.append(QUrl(f));
    return _shareFiles(urls);
}

QCoro::Task<QVariant> SharesView::_shareFiles(QList<QUrl> files) {
    QPointer<AppController> controller = _controller;
    QList<ShareHub::ChosenFile> chosen;
    // Items that are not local stay in the list with an empty path, and the hub skips them. If
    // that was all there was, it gives null and the id comes back empty.
    for (const QUrl &url : files)
        chosen.append({url.fileName(), url.isLocalFile() ? url.toLocalFile() : QString()});
    if (!controller || chosen.isEmpty())
        co_return QVariantMap{{QStringLiteral("id"), QString()}};
    try {
        const std::shared_ptr<FolderShare> share = co_await controller->shares().shareFiles(chosen);
        co_return QVariantMap{{QStringLiteral("id"), share ? share->id : QString()}};
    } catch (const std::exception &e) {
        co_return QVariantMap{{QStringLiteral("error"), QString::fromUtf8(e.what())}};
    }
}

// A snapshot for the access screen: editing the map changes nothing until it is passed to
// setAccess. Levels travel as names, which levelOf reads back, and an unknown id gives an empty
// map.
QVariant SharesView::share(const QString &id) const {
    const std::shared_ptr<FolderShare> s = _find(id);
    if (!s)
        return QVariantMap();
    QVariantList people;
    for (const auto &[peer, level] : s->people)
        people.append(QVariantMap{{QStringLiteral("id"), peer},
                                  {QStringLiteral("level"), shareLevelName(level)}});
    return QVariantMap{{QStringLiteral("id"), s->id},
                       {QStringLiteral("name"), s->name},
                       {QStringLiteral("kind"), s->kind},
                       {QStringLiteral("folder"), s->isFolder()},
                       {QStringLiteral("missing"), s->missing},
                       {QStringLiteral("everyone"), shareLevelName(s->everyone)},
                       {QStringLiteral("people"), people},
                       {QStringLiteral("summary"), shareSummary(*_controller, *s)}};
}

QString SharesView::summary(const QString &id) const {
    const std::shared_ptr<FolderShare> s = _find(id);
    return s ? shareSummary(*_controller, *s) : QString();
}

QCoro::QmlTask SharesView::setAccess(const QString &id, const QString &everyone,
                                     const QVariantList &people) {
    return _setAccess(id, everyone, people);
}

QCoro::Task<QVariant> SharesView::_setAccess(QString id, QString everyone, QVariantList people) {
    QPointer<AppController> controller = _controller;
    const std::shared_ptr<FolderShare> s = _find(id);
    if (!controller || !s)
        co_return false;
    // Passed on as QML gave it, repeated ids and levels of none included; the hub sorts those out.
    // The list replaces the former one entirely, so a person left out of it loses the access.
    SharePeople levels;
    for (const QVariant &p : people) {
        const QVariantMap m = p.toMap();
        levels.append({m.value(QStringLiteral("id")).toString(),
                       levelOf(m.value(QStringLiteral("level")).toString())});
    }
    co_await controller->shares().setAccess(s, levelOf(everyone), levels);
    co_return true;
}

void SharesView::rename(const QString &id, const QString &name) {
    if (const std::shared_ptr<FolderShare> s = _find(id))
        spawn(_hub()->rename(s, name), QStringLiteral("Renaming a share"));
}

QCoro::QmlTask SharesView::stopSharing(const QString &id) {
    return _stop(id);
}

// Answers true for an id that is not found as well, since a share that has already gone is no
// longer shared.
QCoro::Task<QVariant> SharesView::_stop(QString id) {
    QPointer<AppController> controller = _controller;
    const std::shared_ptr<FolderShare> s = _find(id);
    if (controller && s)
        co_await controller->shares().stopSharing(s);
    co_return true;
}

QCoro::QmlTask SharesView::canAcceptFiles(const QString &id) {
    return _canAccept(id);
}

QCoro::Task<QVariant> SharesView::_canAccept(QString id) {
    QPointer<AppController> controller = _controller;
    const std::shared_ptr<FolderShare> s = _find(id);
    if (!controller || !s)
        co_return false;
    // The hub finds out by creating and deleting a small file in the folder, so the answer holds
    // for this moment only and should be asked for anew when needed.
    const bool can = co_await controller->shares().canAcceptFiles(s);
    co_return can;
}

QVariantList SharesView::candidates() const {
    QVariantList out;
    if (!_controller)
        return out;
    for (const Person &p : _controller->groupCandidates()) {
        // Groups pass whatever their id looks like; for a person the id must be exactly 32
        // characters long.
        if (!isGroupId(p.id) && p.id.size() != 32)
            continue;
        out.append(QVariantMap{{QStringLiteral("id"), p.id},
                               {QStringLiteral("name"), shownName(p.name)},
                               {QStringLiteral("online"), _controller->isOnline(p.id)}});
    }
    return out;
}

QString SharesView::nameOf(const QString &id) const {
    return _controller ? shownName(_controller->nameOf(id)) : QString();
}

bool SharesView::isOnline(const QString &id) const {
    return _controller && _controller->isOnline(id);
}

void SharesView::clearFinished() {
    if (ShareHub *hub = _hub())
        hub->clearFinished();
}

std::shared_ptr<Download> SharesView::_transfer(double id) const {
    // QML numbers are doubles. Written as a negated comparison, the test also stops NaN, whose
    // conversion to an integer would be undefined, besides 0 and negative values, which no
    // transfer has.
    if (!_hub() || !(id >= 1))
        return nullptr;
    return _hub()->transferById(quint64(id));
}

// Like resume and cancel below, this does nothing once the transfer has left the queue: a button
// may be pressed just before its row disappears.
void SharesView::pause(double id) {
    if (auto t = _transfer(id))
        _hub()->pause(t);
}

void SharesView::resume(double id) {
    if (auto t = _transfer(id))
        _hub()->resume(t);
}

void SharesView::cancel(double id) {
    if (auto t = _transfer(id))
        spawn(_hub()->cancel(t), QStringLiteral("Cancelling a transfer"));
}

QVariantList SharesView::_readNotices() const {
    QVariantList out;
    if (!_hub())
        return out;
    // One moment for the whole list, so all times are worded against the same now.
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(_controller->environment().nowMs());
    for (const ShareHub::SharedNotice &n : std::as_const(_hub()->notices)) {
        out.append(
            QVariantMap{{QStringLiteral("id"), double(n.id)},
                        {QStringLiteral("peerId"), n.peerId},
                        {QStringLiteral("shareName"), n.shareName},
                        {QStringLiteral("text"), QStringLiteral("%1 shared \u201C%2\u201D with you")
                                                     .arg(shownName(_controller->nameOf(n.peerId)),
                                                          shownName(n.shareName))},
                        {QStringLiteral("time"), formatFileTime(n.at, now)}});
    }
    return out;
}

void SharesView::dismissNotice(double id) {
    // Ids start at 1, so the test costs no real notice; it also turns away NaN before the
    // conversion.
    if (_hub() && id >= 1)
        _hub()->dismissNotice(quint64(id));
}

void SharesView::opened(const QString &peerId, const QString &shareName) {
    if (_hub())
        _hub()->dismissNotices(peerId, shareName);
}

std::shared_ptr<SyncPair> SharesView::_pair(const QString &id) const {
    if (!_hub())
        return nullptr;
    for (const auto &pair : std::as_const(_hub()->folderSync().pairs)) {
        if (pair->id == id)
            return pair;
    }
    return nullptr;
}

QCoro::QmlTask SharesView::startSync(const QVariantMap &share, const QString &folder) {
    const QUrl url(folder);
    return _startSync(remoteShareOf(share), url.isLocalFile() ? url.toLocalFile() : QString());
}

QCoro::Task<QVariant> SharesView::_startSync(RemoteShare share, QString path) {
    QPointer<AppController> controller = _controller;
    // An empty map means that nothing was started: no controller, no local folder, or a share map
    // without an id. The same answer comes back when the hub gives no pair.
    if (!controller || path.isEmpty() || share.id.isEmpty())
        co_return QVariantMap();
    std::shared_ptr<SyncPair> pair;
    try {
        pair = co_await controller->shares().folderSync().startSync(share, path);
    } catch (const SyncRefused &refused) {
        co_return QVariantMap{{QStringLiteral("error"), QString::fromUtf8(refused.what())}};
    }
    if (!pair)
        co_return QVariantMap();
    co_return QVariantMap{{QStringLiteral("id"), pair->id},
                          {QStringLiteral("localName"), pair->localName}};
}

void SharesView::syncNow(const QString &pairId) {
    if (auto pair = _pair(pairId))
        spawn(_hub()->folderSync().syncNow(pair), QStringLiteral("Folder sync"));
}

void SharesView::stopSync(const QString &pairId) {
    if (auto pair = _pair(pairId))
        spawn(_hub()->folderSync().stopSync(pair), QStringLiteral("Stopping a folder sync"));
}

// --- The list models ---

void ShareListModel::setController(AppController *controller) {
    if (_controller == controller)
        return;
    if (_controller) {
        disconnect(_controller, nullptr, this, nullptr);
        // Also drops what attached() connected to the former hub, since the call covers all of the
        // hub's signals to this model.
        disconnect(&_controller->shares(), nullptr, this, nullptr);
    }
    _controller = controller;
    if (_controller) {
        connect(_controller, &AppController::changed, this, [this] { controllerNotified(); });
        connect(&_controller->shares(), &ShareHub::changed, this, [this] { hubChanged(); });
        // Lets a model connect to further signals of the hub. It comes before rebuild(), so
        // nothing that happens after the first build is missed.
        attached(&_controller->shares());
    }
    emit controllerChanged();
    rebuild();
}

ShareHub *ShareListModel::hub() const {
    return _controller ? &_controller->shares() : nullptr;
}

QHash<int, QByteArray> NearbySharesModel::roleNames() const {
    return {{PeerIdRole, "peerId"},          {PeerNameRole, "peerName"},
            {ShareIdRole, "shareId"},        {NameRole, "name"},
            {FolderRole, "folder"},          {SubtitleRole, "subtitle"},
            {FirstOfPeerRole, "firstOfPeer"}};
}

// Collects an ordered list of keys and the values for each key, then leaves it to apply() to bring
// the rows to that state. The other models of this file work in the same way, so a key must name
// the same thing from one build to the next.
void NearbySharesModel::rebuild() {
    QStringList keys;
    QHash<QString, Values> rows;
    if (ShareHub *h = hub()) {
        QList<std::pair<QString, QString>> peers; // name, id
        for (const auto &[peerId, list] : h->nearby) {
            Q_UNUSED(list);
            peers.append({_controller->nameOf(peerId), peerId});
        }
        // Sorted by name so that the sections keep their places while devices come and go. The
        // stable sort leaves two devices of the same name in the order in which nearby has them.
        std::stable_sort(peers.begin(), peers.end(),
                         [](const auto &a, const auto &b) { return a.first.compare(b.first) < 0; });
        for (const auto &[name, peerId] : peers) {
            bool first = true;
            for (const RemoteShare &s : h->nearby.value(peerId)) {
                // The share id alone would not do: two devices choose their ids independently and
                // could use the same one.
                const QString key = peerId + QLatin1Char('/') + s.id;
                // Rows are found by key, so a share listed twice by its device gets a single row.
                if (rows.contains(key))
                    continue;
                QStringList parts;
                // A full line for a share of three files reads "3 files · Shared with you · You
                // can add files". A count that is not known shows as 0 files.
                if (s.kind != QLatin1String("folder"))
                    parts.append(counted(s.count.value_or(0), QStringLiteral("file"),
                                         QStringLiteral("files")));
                parts.append(s.everyone ? QStringLiteral("Shared with everyone")
                                        : QStringLiteral("Shared with you"));
                if (s.writable)
                    parts.append(QStringLiteral("You can add files"));
                keys.append(key);
                rows.insert(key, Values{{PeerIdRole, peerId},
                                        {PeerNameRole, shownName(name)},
                                        {ShareIdRole, s.id},
                                        {NameRole, shownName(s.name)},
                                        {FolderRole, s.kind == QLatin1String("folder")},
                                        {SubtitleRole, parts.join(QStringLiteral(" · "))},
                                        {FirstOfPeerRole, first}});
                // Cleared after a row was really added, so the heading sits on the first visible
                // share of the device, and a device with an empty list gets none.
                first = false;
            }
        }
    }
    apply(keys, rows);
}

QVariantMap NearbySharesModel::shareAt(int row) const {
    if (row < 0 || row >= count() || !hub())
        return {};
    const Values *v = valuesOf(keys().at(row));
    const QString peerId = v->value(PeerIdRole).toString();
    const QString id = v->value(ShareIdRole).toString();
    // Read from the hub and not from the row, because the map holds more than the row does. If the
    // share has gone since the rows were built, the answer is an empty map.
    for (const RemoteShare &s : hub()->nearby.value(peerId)) {
        if (s.id == id)
            return remoteShareMap(s);
    }
    return {};
}

QHash<int, QByteArray> MySharesModel::roleNames() const {
    return {{IdRole, "shareId"},      {NameRole, "name"},         {FolderRole, "folder"},
            {MissingRole, "missing"}, {SubtitleRole, "subtitle"}, {OpenRole, "open"}};
}

void MySharesModel::rebuild() {
    QStringList keys;
    QHash<QString, Values> rows;
    if (ShareHub *h = hub()) {
        for (const auto &s : std::as_const(h->mine)) {
            QString subtitle;
            // For a share that cannot be opened, who may see it is beside the point, so the advice
            // replaces the whole summary.
            if (s->missing) {
                subtitle =
                    QStringLiteral("Can't open it any more. Stop sharing and share it again.");
            } else {
                QStringList parts;
                if (!s->isFolder())
                    parts.append(
                        counted(s->files.size(), QStringLiteral("file"), QStringLiteral("files")));
                parts.append(shareSummary(*_controller, *s));
                subtitle = parts.join(QStringLiteral(" · "));
            }
            keys.append(s->id);
            rows.insert(s->id, Values{{IdRole, s->id},
                                      {NameRole, shownName(s->name)},
                                      {FolderRole, s->isFolder()},
                                      {MissingRole, s->missing},
                                      {SubtitleRole, subtitle},
                                      {OpenRole, s->everyone != ShareLevel::none}});
        }
    }
    apply(keys, rows);
}

QHash<int, QByteArray> SyncPairsModel::roleNames() const {
    return {{PairIdRole, "pairId"}, {TitleRole, "title"},   {SubtitleRole, "subtitle"},
            {BusyRole, "busy"},     {FailedRole, "failed"}, {DetailRole, "detail"}};
}

void SyncPairsModel::rebuild() {
    QStringList keys;
    QHash<QString, Values> rows;
    if (ShareHub *h = hub()) {
        const qint64 now = _controller->environment().nowMs();
        for (const auto &pair : std::as_const(h->folderSync().pairs)) {
            if (rows.contains(pair->id))
                continue;
            // Without discovery no peer can be found, so a pair without an error then reads as
            // waiting for its device.
            const bool here =
                _controller->discovery && _controller->discovery->peerById(pair->peerId);
            keys.append(pair->id);
            rows.insert(pair->id,
                        Values{{PairIdRole, pair->id},
                               {TitleRole, shownName(pair->localName) + QStringLiteral(" ⇄ ") +
                                               shownName(pair->shareName)},
                               {SubtitleRole, syncStatus(*_controller, *pair, here, now)},
                               {BusyRole, pair->busy},
                               {FailedRole, !pair->busy && pair->error.has_value()},
                               {DetailRole, !pair->busy && pair->error &&
                                                    failureWords(*pair->error, true) != *pair->error
                                                ? *pair->error
                                                : QString()}});
        }
    }
    apply(keys, rows);
}

// --- Browsing ---

QHash<int, QByteArray> BrowseModel::roleNames() const {
    QHash<int, QByteArray> names;
    // A file row can turn into a transfer row and back, so this model carries the transfer roles
    // along with its own.
    addTransferRoles(names);
    names.insert(KindRole, "kind");
    names.insert(EntryIdRole, "entryId");
    names.insert(SizeRole, "size");
    names.insert(SubtitleRole, "subtitle");
    names.insert(PreviewableRole, "previewable");
    names.insert(StreamableRole, "streamable");
    names.insert(MtimeRole, "mtime");
    return names;
}

// Builds the rows again but does not ask the other device: load() has to be called for the new
// share's listing. The map is kept beside the parsed share so that QML reads back what it set.
void BrowseModel::setShare(const QVariantMap &share) {
    _shareMap = share;
    _share = remoteShareOf(share);
    emit shareChanged();
    rebuild();
}

void BrowseModel::setFolderId(const QString &id) {
    if (_folderId == id)
        return;
    _folderId = id;
    emit shareChanged();
    rebuild();
}

void BrowseModel::load() {
    spawn(_load(), QStringLiteral("Listing a share"));
}

// Asks the other device for one folder's listing and prepares the rows' fixed values. A listing
// already shown stays until the new one arrives, and it also stays, beside the error, when the new
// one fails.
QCoro::Task<> BrowseModel::_load() {
    QPointer<BrowseModel> alive(this);
    QPointer<AppController> controller = _controller;
    if (!controller)
        co_return;
    // The number of this question. If the user opens another folder while question 1 is under way,
    // _loads becomes 2 and the late answer to 1 is dropped, whichever of them arrives first.
    const int asked = ++_loads;
    if (_error) {
        _error.reset();
        emit stateChanged();
    }
    try {
        QList<ShareEntry> entries =
            co_await controller->shares().browse(_share.peerId, _share.id, _folderId);
        // The model may have been deleted during the wait, so alive is tested before any member is
        // read, _loads included.
        if (!alive || asked != _loads)
            co_return;
        _entries = std::move(entries);
        _error.reset();
        // What a plain entry's row shows changes only with the listing.
        _entryIndex.clear();
        _plainValues.clear();
        _entryIndex.reserve(_entries->size());
        _plainValues.reserve(_entries->size());
        // _plainValues is filled in step with _entries, so one index, found through _entryIndex,
        // serves both. Change one of the three and the others must follow.
        for (int i = 0; i < _entries->size(); ++i) {
            const ShareEntry &e = _entries->at(i);
            _entryIndex.insert(e.id, i);
            Values v;
            v.insert(transfer_roles::NameRole, e.name);
            v.insert(KindRole, e.dir ? QStringLiteral("dir") : QStringLiteral("file"));
            QString subtitle;
            if (!e.dir) {
                subtitle = formatBytes(e.size);
                // A time below 1 counts as unknown and is left out, rather than shown as the start
                // of 1970.
                if (e.mtime >= 1)
                    subtitle += QStringLiteral(" · ") +
                                formatFileTime(e.mtime, QDateTime::currentDateTime());
            }
            v.insert(SubtitleRole, subtitle);
            v.insert(EntryIdRole, e.id);
            v.insert(SizeRole, e.size);
            v.insert(MtimeRole, e.mtime);
            v.insert(PreviewableRole, !e.dir && isPreviewable(e.name));
            v.insert(StreamableRole, !e.dir && isStreamable(e.name));
            _plainValues.append(v);
        }
    } catch (const std::exception &e) {
        // An outdated question may fail too, and its error must not appear over a newer listing.
        if (!alive || asked != _loads)
            co_return;
        _error = QString::fromUtf8(e.what());
    }
    emit stateChanged();
    rebuild();
}

bool BrowseModel::_uploadHere(const Download &t) const {
    // For an upload, entryId is the folder it goes to, so comparing it with the open folder picks
    // out the uploads that belong in this view.
    return t.isUpload() && t.peerId == _share.peerId && t.shareId == _share.id &&
           t.entryId == _folderId;
}

BrowseModel::Values BrowseModel::_uploadValues(const Download &t, qint64 now) const {
    Values v = transferValues(*_controller, t, false, now);
    v.insert(KindRole, QStringLiteral("upload"));
    return v;
}

BrowseModel::Values BrowseModel::_entryValues(int at, const Download *transfer, qint64 now) const {
    const Values &plain = _plainValues.at(at);
    if (!transfer)
        return plain;
    // Starts from the transfer's values and puts back the entry's own ones that the transfer does
    // not know, such as its id for previews. The subtitle is not carried over: the status role
    // says what there is to say while a transfer exists.
    Values v = transferValues(*_controller, *transfer, false, now);
    v.insert(KindRole, QStringLiteral("transfer"));
    for (const int role : {int(EntryIdRole), int(SizeRole), int(MtimeRole), int(PreviewableRole),
                           int(StreamableRole)})
        v.insert(role, plain.value(role));
    return v;
}

void BrowseModel::attached(ShareHub *hub) {
    // Transfers that join or leave change which rows there are: the list is built again at the
    // hub's next notice, once however many came.
    connect(hub, &ShareHub::transferInserted, this, [this] { _queueMoved = true; });
    connect(hub, &ShareHub::transferRemoved, this, [this] { _queueMoved = true; });
    // Progress comes often, so it goes to a single row instead of through rebuild().
    connect(hub, &ShareHub::transferUpdated, this, &BrowseModel::_transferUpdated);
}

void BrowseModel::hubChanged() {
    ShareHub *h = hub();
    // Most notices of the hub do not concern the rows of this list. The count is compared as well,
    // to catch a queue that was filled without the signals.
    if (_queueMoved || (h && h->transfers.size() != _builtFrom))
        rebuild();
}

void BrowseModel::_transferUpdated(const Download *t) {
    ShareHub *h = hub();
    // When a rebuild is already due, updating a row would be wasted, and the row may not even
    // exist yet.
    if (!h || _queueMoved || !t || t->peerId != _share.peerId || t->shareId != _share.id)
        return;
    const qint64 now = _controller->environment().nowMs();
    if (t->isUpload()) {
        if (!_uploadHere(*t))
            return;
        // One that is done leaves the list, and the listing is read again for the new file.
        const QString key = QStringLiteral("u:") + t->key();
        // A missing row means that the list is behind the queue, which a single update cannot
        // mend. For a finished upload, rebuild() removes the row.
        if (t->state == DownloadState::done || rowOf(key) < 0) {
            rebuild();
            return;
        }
        update(key, _uploadValues(*t, now));
        return;
    }
    if (!_entries)
        return;
    const auto at = _entryIndex.constFind(t->entryId);
    // A download of something not in the open folder has no row here, and folder rows show no
    // transfer.
    if (at == _entryIndex.constEnd() || _entries->at(*at).dir)
        return;
    // Only the newest transfer of an entry shows in its row.
    if (h->downloadOf(t->peerId, t->shareId, t->entryId).get() != t)
        return;
    update(QStringLiteral("e:") + t->entryId, _entryValues(*at, t, now));
}

// Puts the pending uploads into this folder first and the listed entries after them. Uploads
// appear even before the listing has arrived or when it failed, because they come from the queue
// alone.
void BrowseModel::rebuild() {
    ++_rebuilds;
    _queueMoved = false;
    QStringList keys;
    QHash<QString, Values> rows;
    ShareHub *h = hub();
    if (!h) {
        // No queue has this size, so it marks the rows as built from none.
        _builtFrom = -1;
        apply(keys, rows);
        return;
    }
    _builtFrom = h->transfers.size();
    const qint64 now = _controller->environment().nowMs();
    int done = 0;
    int pending = 0;
    for (const auto &t : std::as_const(h->transfers)) {
        if (!_uploadHere(*t))
            continue;
        if (t->state == DownloadState::done) {
            ++done;
            continue;
        }
        const QString key = QStringLiteral("u:") + t->key();
        // Two uploads of one file into one folder share their key; the one earlier in the queue
        // gets the row, and pending counts it once.
        if (rows.contains(key))
            continue;
        ++pending;
        keys.append(key);
        rows.insert(key, _uploadValues(*t, now));
    }
    if (pending != _pending) {
        _pending = pending;
        emit stateChanged();
    }
    // Files that have just arrived show in the listing once it is read again.
    if (done > _finishedSeen) {
        _finishedSeen = done;
        // Queued instead of called directly, so that the new listing begins after this build has
        // handed its rows to apply() and does not run into the middle of it.
        QMetaObject::invokeMethod(this, &BrowseModel::load, Qt::QueuedConnection);
    }
    if (_entries) {
        keys.reserve(keys.size() + _entries->size());
        rows.reserve(keys.size() + _entries->size());
        for (int i = 0; i < _entries->size(); ++i) {
            const ShareEntry &e = _entries->at(i);
            // "e:" and "u:" keep entries and uploads apart in one set of keys. entryAt()
            // recognises entries by this mark.
            const QString key = QStringLiteral("e:") + e.id;
            if (rows.contains(key))
                continue;
            // Found by key, not by a walk through the queue.
            const std::shared_ptr<Download> t =
                e.dir ? nullptr : h->downloadOf(_share.peerId, _share.id, e.id);
            keys.append(key);
            rows.insert(key, _entryValues(i, t.get(), now));
        }
    }
    apply(keys, rows);
}

std::optional<ShareEntry> BrowseModel::entryAt(int row) const {
    if (row < 0 || row >= count() || !_entries)
        return std::nullopt;
    const QString key = keys().at(row);
    // Upload rows have no entry. As they stand before the entries, the row number cannot serve as
    // an index: with two uploads pending, row 2 is the first entry. The key is therefore cut after
    // its two-character mark and looked up.
    if (!key.startsWith(QLatin1String("e:")))
        return std::nullopt;
    const auto at = _entryIndex.constFind(key.mid(2));
    if (at == _entryIndex.constEnd())
        return std::nullopt;
    return _entries->at(*at);
}

QVariantMap BrowseModel::entry(int row) const {
    const std::optional<ShareEntry> e = entryAt(row);
    if (!e)
        return {};
    // The same four names that ShareThumbnail::_wait reads, so the map can be passed straight on
    // as a preview's entry.
    return {{QStringLiteral("id"), e->id},
            {QStringLiteral("name"), e->name},
            {QStringLiteral("size"), e->size},
            {QStringLiteral("mtime"), e->mtime}};
}

void BrowseModel::download(int row, const QString &path) {
    const std::optional<ShareEntry> e = entryAt(row);
    if (e && !e->dir && hub())
        hub()->download(_share, *e, path);
}

QCoro::QmlTask BrowseModel::downloadAll(const QString &path) {
    return _downloadAll(path);
}

// Answers with the number that downloadFolder gives, which may be 0, or with -1 when there is no
// controller or the listing failed, so QML can tell nothing to do from an error.
QCoro::Task<QVariant> BrowseModel::_downloadAll(QString path) {
    QPointer<AppController> controller = _controller;
    if (!controller)
        co_return -1;
    const RemoteShare share = _share;
    const QString folder = _folderId;
    try {
        const int n = co_await controller->shares().downloadFolder(share, folder, path);
        co_return n;
    } catch (const std::exception &) {
        co_return -1;
    }
}

int BrowseModel::addFiles(const QStringList &files, const QString &path) {
    if (!hub())
        return 0;
    int n = 0;
    for (const QString &address : files) {
        const QUrl url(address);
        // Items that are not local files are skipped and not counted: of three addresses with one
        // from the web, two are handed to the hub and the answer is 2.
        if (!url.isLocalFile())
            continue;
        hub()->upload(_share, url.toLocalFile(), _folderId, path);
        ++n;
    }
    return n;
}

QCoro::QmlTask BrowseModel::streamUrl(int row) {
    const std::optional<ShareEntry> e = entryAt(row);
    // A row without an entry becomes an empty entry, whose empty id makes _streamUrl answer with
    // an empty text. A failure gives the same answer, so QML has one case to test.
    return _streamUrl(e.value_or(ShareEntry{}));
}

QCoro::Task<QVariant> BrowseModel::_streamUrl(ShareEntry entry) {
    QPointer<AppController> controller = _controller;
    if (!controller || entry.id.isEmpty())
        co_return QString();
    try {
        const QUrl url = co_await controller->shares().media().streamUrl(_share, entry);
        co_return url.toString();
    } catch (const std::exception &) {
        co_return QString();
    }
}

// --- Previews ---

ShareThumbnail::ShareThumbnail(QQuickItem *parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

void ShareThumbnail::setController(AppController *c) {
    if (_controller == c)
        return;
    _controller = c;
    emit inputChanged();
    _ask();
}

void ShareThumbnail::setShare(const QVariantMap &s) {
    if (_share == s)
        return;
    _share = s;
    emit inputChanged();
    _ask();
}

void ShareThumbnail::setEntry(const QVariantMap &e) {
    if (_entry == e)
        return;
    _entry = e;
    emit inputChanged();
    _ask();
}

// Changes the shape alone, so the picture is painted again but not asked for again.
void ShareThumbnail::setRadius(qreal r) {
    _radius = r;
    emit inputChanged();
    update();
}

void ShareThumbnail::paint(QPainter *painter) {
    if (_image.isNull())
        return;
    const QRectF box(0, 0, width(), height());
    QPainterPath shape;
    shape.addRoundedRect(box, _radius, _radius);
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->setClipPath(shape);
    // Cover the square, cutting what sticks out.
    const QSizeF size = QSizeF(_image.size()).scaled(box.size(), Qt::KeepAspectRatioByExpanding);
    const QRectF target((box.width() - size.width()) / 2, (box.height() - size.height()) / 2,
                        size.width(), size.height());
    painter->drawImage(target, _image);
}

void ShareThumbnail::_ask() {
    // Counted before anything can return, so an answer still under way for the former entry is
    // void even when the new inputs are incomplete.
    const int asked = ++_asked;
    // The old picture goes at once; otherwise it would stand beside the new entry's name until the
    // new one arrived, or for good if none did.
    if (!_image.isNull()) {
        _image = QImage();
        emit readyChanged();
        update();
    }
    // QML sets the properties one after another, so the first calls usually end here and the
    // request starts with the last one.
    if (!_controller || _share.isEmpty() || _entry.isEmpty())
        return;
    spawn(_wait(asked), QStringLiteral("Preview"));
}

QCoro::Task<> ShareThumbnail::_wait(int asked) {
    QPointer<ShareThumbnail> alive(this);
    ShareEntry e;
    e.id = _entry.value(QStringLiteral("id")).toString();
    e.name = _entry.value(QStringLiteral("name")).toString();
    e.size = _entry.value(QStringLiteral("size")).toLongLong();
    e.mtime = _entry.value(QStringLiteral("mtime")).toLongLong();
    // Held until the coroutine ends, so the pending preview lives at least as long as it is waited
    // for.
    const std::shared_ptr<PendingThumb> pending =
        _controller->shares().media().thumbnail(remoteShareOf(_share), e);
    const std::optional<QByteArray> png = co_await pending->result();
    // Having no preview is an ordinary outcome: the item stays empty and no error is raised.
    if (!alive || asked != _asked || !png)
        co_return;
    // On a worker and within a preview's bounds: what a peer sent is never decoded here.
    // Named, not a temporary of the co_await expression, which GCC 12 mishandles.
    QCoro::Task<QImage> decoding = decodePreview(*png);
    QImage image = co_await std::move(decoding);
    // Tested once more, because decoding was a second wait in which the item may have been deleted
    // or given another entry. A null image means that the data could not be decoded.
    if (!alive || asked != _asked || image.isNull())
        co_return;
    _image = std::move(image);
    emit readyChanged();
    update();
}
