/*
 * Adds up the bytes of the files named by the controller's messages, by kind and by conversation,
 * and shapes the sums for the screen. `measure` copies what it needs on the calling thread, runs
 * `measureStorage` on a worker and takes the result back in the watcher's `finished` signal, so
 * `_result` is touched only on the view's own thread. `kinds` and `chats` build their lists from
 * the last accepted result when they are read.
 */
#include "storage_view.h"

#include "relay/relay.h"
#include "shown_name.h"
#include "store.h"

#include <QFileInfo>
#include <QFutureWatcher>
#include <QMimeDatabase>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

namespace {
// The order is relied on: `storageKindOf` picks by index, and `kinds` reports the index as
// `position`. Reordering the names means changing those indexes too.
const QStringList kKinds{QStringLiteral("Photos"), QStringLiteral("Videos"),
                         QStringLiteral("Voice messages"), QStringLiteral("Files")};
constexpr int kShownChats = 10;
} // namespace

qint64 StorageMeasurement::total() const {
    qint64 sum = 0;
    for (const auto &kind : kinds)
        sum += kind.second;
    return sum;
}

// Copies strings out of the messages, so the worker never reads objects that the controller may be
// changing.
QList<StorageItem> storageItemsOf(const QList<std::shared_ptr<Message>> &messages) {
    QList<StorageItem> items;
    for (const auto &m : messages) {
        if (!m || !m->isFile() || !m->filePath() || m->filePath()->isEmpty() || m->deleted)
            continue;
        items.append({m->conv, *m->filePath(), m->mime().value_or(QString()),
                      m->fileName().value_or(QString())});
    }
    return items;
}

QString storageKindOf(const QString &mime, const QString &fileName) {
    QString type = mime;
    // A missing or generic type says nothing about the kind, so the name's extension decides:
    // "a.jpg" with no stored type becomes image/jpeg and counts under "Photos". `MatchExtension`
    // looks at the name and does not open the file.
    if (type.isEmpty() || type == QLatin1String("application/octet-stream")) {
        const QMimeType found =
            QMimeDatabase().mimeTypeForFile(fileName, QMimeDatabase::MatchExtension);
        // The default type is the database's answer for an unknown extension, so the stored type
        // stays and the file ends up under "Files".
        if (found.isValid() && !found.isDefault())
            type = found.name();
    }
    if (type.startsWith(QLatin1String("image/")))
        return kKinds[0];
    if (type.startsWith(QLatin1String("video/")))
        return kKinds[1];
    if (type.startsWith(QLatin1String("audio/")))
        return kKinds[2];
    return kKinds[3];
}

StorageMeasurement measureStorage(const QList<StorageItem> &items) {
    StorageMeasurement out;
    for (const QString &kind : kKinds)
        out.kinds.append({kind, 0});
    QSet<QString> seen;
    for (const StorageItem &item : items) {
        if (seen.contains(item.path))
            continue;
        // Marked before the file is checked, so a missing file named many times is looked up once.
        // A second conversation naming the same path gets no bytes for it.
        seen.insert(item.path);
        const QFileInfo info(item.path);
        // Gone, unreadable or no file at all: left out without a word.
        if (!info.isFile() || !info.isReadable())
            continue;
        const qint64 length = info.size();
        const QString kind =
            storageKindOf(item.mime, item.fileName.isEmpty() ? info.fileName() : item.fileName);
        for (auto &entry : out.kinds)
            if (entry.first == kind)
                entry.second += length;
        out.chats[item.conv] += length;
    }
    return out;
}

QList<int> storageShares(const QList<qint64> &bytes) {
    qint64 total = 0;
    for (qint64 b : bytes)
        total += b;
    QList<int> shares;
    for (qint64 b : bytes) {
        if (total <= 0 || b <= 0) {
            shares.append(0);
            continue;
        }
        // In 128 bits: a share of a very large total must not overflow on the way.
        const auto share = qint64(static_cast<__int128>(b) * 1000 / total);
        // Whole-number division would hide small kinds, so 1 byte of 1000000 is raised from 0 to
        // 1. The shares need not add up to 1000: three equal amounts give 333 each, 999 together,
        // while 1, 1 and 999998 bytes give 1, 1 and 999, together 1001.
        shares.append(int(std::clamp<qint64>(share, 1, 1000)));
    }
    return shares;
}

StorageView::StorageView(QObject *parent) : QObject(parent) {
    // Gives `kinds` its four rows, at zero bytes, before a first measurement has finished.
    for (const QString &kind : kKinds)
        _result.kinds.append({kind, 0});
}

void StorageView::setController(AppController *controller) {
    if (_controller == controller)
        return;
    _controller = controller;
    emit controllerChanged();
    measure();
}

void StorageView::measure() {
    if (!_controller)
        return;
    // Numbers the run so that a late result can be told apart. If a second call starts run 2 while
    // run 1 is working, run 1 finds 1 != 2 and is dropped, and `_measuring` stays true until run 2
    // ends.
    const quint64 round = ++_round;
    _measuring = true;
    // What the relay holds is known on the loop already.
    RelayHub &relays = _controller->relays();
    _heldCount = relays.heldCount();
    _heldFor = relays.heldFor();
    _heldBytes = relays.heldBytes();
    // Sent before the files are looked at, so the relay's figures and `measuring` show at once
    // beside the previous result.
    emit changed();
    // Being a child of the view, the watcher is destroyed with it, and no result is delivered to a
    // view that is gone.
    auto *watcher = new QFutureWatcher<StorageMeasurement>(this);
    connect(watcher, &QFutureWatcher<StorageMeasurement>::finished, this, [this, watcher, round] {
        watcher->deleteLater();
        if (round != _round)
            return;
        _result = watcher->result();
        _measuring = false;
        emit changed();
    });
    // Set after the connection, so that `finished` cannot be missed. `storageItemsOf` is an
    // argument and therefore still runs on this thread; the worker gets just the finished list.
    watcher->setFuture(
        QtConcurrent::run(measureStorage, storageItemsOf(_controller->allMessages())));
}

QVariantList StorageView::kinds() const {
    QList<qint64> bytes;
    for (const auto &kind : _result.kinds)
        bytes.append(kind.second);
    const QList<int> shares = storageShares(bytes);
    QVariantList out;
    for (int i = 0; i < _result.kinds.size(); ++i)
        out.append(QVariantMap{{QStringLiteral("name"), _result.kinds[i].first},
                               {QStringLiteral("bytes"), double(_result.kinds[i].second)},
                               {QStringLiteral("share"), shares[i]},
                               {QStringLiteral("position"), i}});
    return out;
}

QVariantList StorageView::chats() const {
    QList<QPair<QString, qint64>> sorted;
    for (auto it = _result.chats.cbegin(); it != _result.chats.cend(); ++it)
        sorted.append({it.key(), it.value()});
    // The map gives its entries in id order and the sort is stable, so chats of equal size keep
    // the same order from one reading to the next.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto &a, const auto &b) { return a.second > b.second; });
    QVariantList out;
    for (int i = 0; i < sorted.size() && i < kShownChats; ++i) {
        const QString &id = sorted[i].first;
        const bool group = isGroupId(id);
        QString name;
        if (group) {
            // The empty iterator merely gives both branches one type; it is not used, because
            // `_controller` is tested again before `it`.
            const auto it = _controller ? _controller->groups.constFind(id)
                                        : QHash<QString, Group>::const_iterator();
            name = _controller && it != _controller->groups.constEnd() ? it->name
                                                                       : QStringLiteral("Group");
        } else {
            name = _controller ? _controller->nameOf(id) : QString();
        }
        out.append(QVariantMap{{QStringLiteral("id"), id},
                               {QStringLiteral("name"), shownName(name)},
                               {QStringLiteral("bytes"), double(sorted[i].second)},
                               {QStringLiteral("group"), group}});
    }
    return out;
}
