#pragma once

#include <QHash>
#include <QString>

#include <optional>
#include <set>
#include <utility>

// The pending deliveries of each lane ("<peer>/messages", "<peer>/files"), ordered by the time
// of their items and then by message id, so that a lane runner takes its next item from the
// front instead of walking every delivery ever made.
//
// The entries are hints, not the truth: `AppController::deliveries` is. A runner checks the
// front entry against it and drops or refiles an entry that no longer matches (sent, failed,
// expired, or filed under another time or lane). What matters is that no pending delivery is
// missing; whoever makes a delivery pending adds it, and the housekeeping tick files any that
// were made pending without it.
class PendingIndex {
public:
    // Time of the item (0 when it is not in memory), then message id.
    using Entry = std::pair<qint64, QString>;

    static QString laneKey(const QString &peerId, bool files) {
        return peerId + (files ? QStringLiteral("/files") : QStringLiteral("/messages"));
    }

    void add(const QString &lane, qint64 ts, const QString &messageId) {
        _lanes[lane].emplace(ts, messageId);
    }

    void remove(const QString &lane, const Entry &entry) {
        const auto it = _lanes.find(lane);
        if (it == _lanes.end())
            return;
        it->erase(entry);
        if (it->empty())
            _lanes.erase(it);
    }

    std::optional<Entry> first(const QString &lane) const {
        const auto it = _lanes.constFind(lane);
        if (it == _lanes.constEnd() || it->empty())
            return std::nullopt;
        return *it->begin();
    }

    qsizetype size(const QString &lane) const {
        const auto it = _lanes.constFind(lane);
        return it == _lanes.constEnd() ? 0 : qsizetype(it->size());
    }

private:
    QHash<QString, std::set<Entry>> _lanes;
};
