#pragma once

// What the Files tab and the browse screen show of the share hub, and the changes they make.
// Nothing is kept here that the hub does not hold: every list is rebuilt from the hub when it
// notifies and applied row by row, so that delegates keep their state.
#include "app_controller.h"
#include "keyed_list_model.h"
#include "share_model.h"

#include <QCoro/QCoroQmlTask>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <optional>

class ShareHub;
struct Download;
struct SyncPair;

// One line that tells who may use an own share: "Everyone can view · Ana and Bo can add".
QString shareSummary(const AppController &controller, const FolderShare &share);
// The names of the ids, sorted by character codes: "Ana", "Ana and Bo", "Ana, Bo and 2 more".
QString shareNames(const AppController &controller, const QStringList &ids);
// The status line of a transfer row, with or without the peer.
QString transferStatus(const AppController &controller, const Download &transfer, bool showPeer,
                       qint64 nowMs);

// The status line of a synced folder: "With Ana · Synced 10:42 · 3 in, 1 out". `peerHere`: the
// other device is discovered now.
QString syncStatus(const AppController &controller, const SyncPair &pair, bool peerHere,
                   qint64 nowMs);

// The words a row shows for why a transfer or a sync stopped: an answer of the other device
// ("HTTP 404") read as what it means there ("The file is no longer shared"); anything already
// in words passes as it is. `folder`: the failure is a whole folder's (a sync), not one file's.
QString failureWords(const QString &failure, bool folder);

// The roles every row that shows a transfer has.
namespace transfer_roles {
enum {
    KeyRole = Qt::UserRole + 1,
    NameRole,
    StateRole, // "queued", "running", "paused", "failed" or "done"
    UploadRole,
    ProgressRole, // 0..1, or -1 while unknown
    StatusRole,   // the status line
    ResultRole,   // a finished download's saved path
    IdRole,       // the transfer's own number, for pause, resume and cancel
    DetailRole,   // the failure as it came, where the status line has it in other words; or ""
    DoneRole,     // bytes present or sent so far
    FirstFree,
};
}

// The names of those roles, and the value of one of them for a transfer.
void addTransferRoles(QHash<int, QByteArray> &names);
QVariant transferValue(const AppController &controller, const Download &transfer, int role,
                       bool showPeer, qint64 nowMs);

// The Files tab's own operations and counts.
class SharesView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(AppController *controller READ controller WRITE setController NOTIFY
                   controllerChanged REQUIRED)
    Q_PROPERTY(int revision READ revision NOTIFY changed)
    Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
    // Transfers in the running state, for the tab's badge.
    Q_PROPERTY(int running READ running NOTIFY changed)
    Q_PROPERTY(int transferCount READ transferCount NOTIFY changed)
    Q_PROPERTY(bool anyFinished READ anyFinished NOTIFY changed)
    Q_PROPERTY(int syncCount READ syncCount NOTIFY changed)
    // What "shared with you" notices said, oldest first: [{id, peerId, shareName, text, time}].
    // Told only when they change, not with every notice of the hub.
    Q_PROPERTY(QVariantList notices READ notices NOTIFY noticesChanged)

public:
    explicit SharesView(QObject *parent = nullptr);

    AppController *controller() const { return _controller; }
    void setController(AppController *controller);
    int revision() const { return _revision; }
    bool refreshing() const;
    int running() const;
    int transferCount() const;
    bool anyFinished() const;
    int syncCount() const;

    Q_INVOKABLE void refresh();
    // Before a picker of the desktop opens: the app lock lets the user leave.
    Q_INVOKABLE void expectAway();
    // The new share's id, "" when nothing usable was picked; a failure gives {error}.
    Q_INVOKABLE QCoro::QmlTask shareFolder(const QString &folder);
    Q_INVOKABLE QCoro::QmlTask shareFiles(const QStringList &files);
    // {id, name, kind, folder, missing, everyone, people: [{id, level}], summary}; empty when
    // the share is gone. A plain value for QML, whose checker knows no keys of a map.
    Q_INVOKABLE QVariant share(const QString &id) const;
    Q_INVOKABLE QString summary(const QString &id) const;
    // `people`: [{id, level}] with level "none", "view" or "add".
    Q_INVOKABLE QCoro::QmlTask setAccess(const QString &id, const QString &everyone,
                                         const QVariantList &people);
    Q_INVOKABLE void rename(const QString &id, const QString &name);
    Q_INVOKABLE QCoro::QmlTask stopSharing(const QString &id);
    Q_INVOKABLE QCoro::QmlTask canAcceptFiles(const QString &id);
    // The people the access sheet offers: [{id, name, online}].
    Q_INVOKABLE QVariantList candidates() const;
    Q_INVOKABLE QString nameOf(const QString &id) const;
    Q_INVOKABLE bool isOnline(const QString &id) const;
    Q_INVOKABLE void clearFinished();
    // Pause, resume and cancel of a transfer row, by its transfer's id (a number in QML).
    Q_INVOKABLE void pause(double id);
    Q_INVOKABLE void resume(double id);
    Q_INVOKABLE void cancel(double id);
    QVariantList notices() const { return _notices; }
    Q_INVOKABLE void dismissNotice(double id);
    // The user opened that share: its notices have done their work.
    Q_INVOKABLE void opened(const QString &peerId, const QString &shareName);
    // Keeps the folder (a file address) in sync with a nearby share as the browse screen has it;
    // gives {id, localName} of the new pair, or {} when nothing was made.
    Q_INVOKABLE QCoro::QmlTask startSync(const QVariantMap &share, const QString &folder);
    // Sync now and stop syncing of a synced folder, by its id.
    Q_INVOKABLE void syncNow(const QString &pairId);
    Q_INVOKABLE void stopSync(const QString &pairId);

signals:
    void controllerChanged();
    void changed();
    void noticesChanged();

private:
    ShareHub *_hub() const;
    QVariantList _readNotices() const;
    void _bump();
    std::shared_ptr<FolderShare> _find(const QString &id) const;
    std::shared_ptr<Download> _transfer(double id) const;
    QCoro::Task<QVariant> _shareFolder(QString path);
    QCoro::Task<QVariant> _shareFiles(QList<QUrl> files);
    QCoro::Task<QVariant> _setAccess(QString id, QString everyone, QVariantList people);
    QCoro::Task<QVariant> _stop(QString id);
    QCoro::Task<QVariant> _canAccept(QString id);
    QCoro::Task<QVariant> _startSync(RemoteShare share, QString path);
    std::shared_ptr<SyncPair> _pair(const QString &id) const;

    QPointer<AppController> _controller;
    int _revision = 0;
    QVariantList _notices;
};

// A list model fed by the hub of a controller: rebuilt whenever the hub notifies.
class ShareListModel : public KeyedListModel {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(
        AppController *controller READ controller WRITE setController NOTIFY controllerChanged)

public:
    using KeyedListModel::KeyedListModel;
    AppController *controller() const { return _controller; }
    void setController(AppController *controller);

signals:
    void controllerChanged();

protected:
    virtual void rebuild() = 0;
    // What the model does when the hub or the controller notifies: rebuild, unless it follows
    // them more closely.
    virtual void hubChanged() { rebuild(); }
    virtual void controllerNotified() { rebuild(); }
    // The hub of a new controller, for a model that listens to its precise notices as well.
    virtual void attached(ShareHub *hub) { Q_UNUSED(hub); }
    ShareHub *hub() const;
    QPointer<AppController> _controller;
};

// The shares of nearby devices, peer by peer (peers in the order of their names by character
// codes, their shares as received).
class NearbySharesModel : public ShareListModel {
    Q_OBJECT
    QML_ELEMENT
public:
    enum Role {
        PeerIdRole = Qt::UserRole + 1,
        PeerNameRole,
        ShareIdRole,
        NameRole,
        FolderRole,
        SubtitleRole,
        FirstOfPeerRole,
    };
    using ShareListModel::ShareListModel;
    QHash<int, QByteArray> roleNames() const override;
    // The share of a row as the browse screen takes it: {peerId, id, name, kind, everyone,
    // count, writable}.
    Q_INVOKABLE QVariantMap shareAt(int row) const;

protected:
    void rebuild() override;
};

// This device's own shares, in their order.
class MySharesModel : public ShareListModel {
    Q_OBJECT
    QML_ELEMENT
public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        NameRole,
        FolderRole,
        MissingRole,
        SubtitleRole,
        OpenRole, // everyone has some access
    };
    using ShareListModel::ShareListModel;
    QHash<int, QByteArray> roleNames() const override;

protected:
    void rebuild() override;
};

// The synced folders, in the order they were made, each with its status.
class SyncPairsModel : public ShareListModel {
    Q_OBJECT
    QML_ELEMENT
public:
    enum Role {
        PairIdRole = Qt::UserRole + 1,
        TitleRole,    // "<local folder> ⇄ <share>"
        SubtitleRole, // "With <peer> · <status>"
        BusyRole,
        FailedRole, // the last sync failed
        DetailRole, // the failure as it came, where the subtitle has it in other words; or ""
    };
    using ShareListModel::ShareListModel;
    QHash<int, QByteArray> roleNames() const override;

protected:
    void rebuild() override;
};

// One folder of a nearby device's share: the uploads into it that are not done, then its
// entries (folders first, as the owner sends them), files being downloaded as transfer rows.
// The rows follow the hub's precise notices: a transfer that moves on changes its own row, and
// the list is built again only when transfers join or leave the queue.
class BrowseModel : public ShareListModel {
    Q_OBJECT
    QML_ELEMENT
    // {peerId, id, name, kind, everyone, count, writable}, as NearbySharesModel::shareAt gives.
    Q_PROPERTY(QVariantMap share READ share WRITE setShare NOTIFY shareChanged)
    Q_PROPERTY(QString folderId READ folderId WRITE setFolderId NOTIFY shareChanged)
    Q_PROPERTY(bool loaded READ loaded NOTIFY stateChanged)
    Q_PROPERTY(QString error READ error NOTIFY stateChanged)
    Q_PROPERTY(int entryCount READ entryCount NOTIFY stateChanged)
    // The owner sends at most this many entries of one folder; a listing of that many may have
    // been cut.
    Q_PROPERTY(bool cut READ cut NOTIFY stateChanged)
    Q_PROPERTY(int pendingUploads READ pendingUploads NOTIFY stateChanged)

public:
    static constexpr int kListingCap = 5000;
    enum Role {
        KindRole = transfer_roles::FirstFree, // "upload", "transfer", "dir" or "file"
        EntryIdRole,
        SizeRole,
        SubtitleRole,
        PreviewableRole,
        StreamableRole,
        MtimeRole,
    };
    using ShareListModel::ShareListModel;
    QHash<int, QByteArray> roleNames() const override;

    QVariantMap share() const { return _shareMap; }
    void setShare(const QVariantMap &share);
    QString folderId() const { return _folderId; }
    void setFolderId(const QString &id);
    bool loaded() const { return _entries.has_value(); }
    QString error() const { return _error.value_or(QString()); }
    int entryCount() const { return _entries ? int(_entries->size()) : 0; }
    bool cut() const { return _entries && _entries->size() >= kListingCap; }
    int pendingUploads() const { return _pending; }

    RemoteShare remote() const { return _share; }
    std::optional<ShareEntry> entryAt(int row) const;
    // How many times the rows were built again from the hub, for tests.
    int rebuilds() const { return _rebuilds; }

    Q_INVOKABLE void load();
    // Into the folder of the same path below the share's folder in Downloads.
    Q_INVOKABLE void download(int row, const QString &path);
    // The number of files queued, or -1 when the folder could not be listed whole.
    Q_INVOKABLE QCoro::QmlTask downloadAll(const QString &path);
    // Queues the uploads of the picked local files; gives how many.
    Q_INVOKABLE int addFiles(const QStringList &files, const QString &path);
    // The loopback address of a row's file, "" when it cannot be had.
    Q_INVOKABLE QCoro::QmlTask streamUrl(int row);
    // {id, name, size, mtime} of a row's entry, for its preview.
    Q_INVOKABLE QVariantMap entry(int row) const;

signals:
    void shareChanged();
    void stateChanged();

protected:
    void rebuild() override;
    void hubChanged() override;
    // Nothing of the controller shows in these rows but through the hub.
    void controllerNotified() override {}
    void attached(ShareHub *hub) override;

private:
    QCoro::Task<> _load();
    QCoro::Task<QVariant> _downloadAll(QString path);
    QCoro::Task<QVariant> _streamUrl(ShareEntry entry);
    // The rows' values of an entry, as a file or folder or as its transfer.
    Values _entryValues(int at, const Download *transfer, qint64 now) const;
    Values _uploadValues(const Download &transfer, qint64 now) const;
    bool _uploadHere(const Download &transfer) const;
    void _transferUpdated(const Download *transfer);

    QVariantMap _shareMap;
    RemoteShare _share;
    QString _folderId;
    std::optional<QList<ShareEntry>> _entries;
    // Each entry's place in _entries by id, and its rows' values as a plain entry, made once
    // per listing.
    QHash<QString, int> _entryIndex;
    QList<Values> _plainValues;
    std::optional<QString> _error;
    int _finishedSeen = 0;
    int _pending = 0;
    int _loads = 0;
    int _rebuilds = 0;
    // Transfers joined or left the queue since the rows were built.
    bool _queueMoved = false;
    qsizetype _builtFrom = -1;
};

// The preview of a remote image in a square with rounded corners; nothing is drawn while it
// comes and when there is none (`ready` tells).
class ShareThumbnail : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(AppController *controller READ controller WRITE setController NOTIFY inputChanged)
    Q_PROPERTY(QVariantMap share READ share WRITE setShare NOTIFY inputChanged)
    Q_PROPERTY(QVariantMap entry READ entry WRITE setEntry NOTIFY inputChanged)
    Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY inputChanged)
    Q_PROPERTY(bool ready READ ready NOTIFY readyChanged)

public:
    explicit ShareThumbnail(QQuickItem *parent = nullptr);
    AppController *controller() const { return _controller; }
    void setController(AppController *c);
    QVariantMap share() const { return _share; }
    void setShare(const QVariantMap &s);
    QVariantMap entry() const { return _entry; }
    void setEntry(const QVariantMap &e);
    qreal radius() const { return _radius; }
    void setRadius(qreal r);
    bool ready() const { return !_image.isNull(); }
    void paint(QPainter *painter) override;

signals:
    void inputChanged();
    void readyChanged();

private:
    void _ask();
    QCoro::Task<> _wait(int asked);

    QPointer<AppController> _controller;
    QVariantMap _share;
    QVariantMap _entry;
    qreal _radius = 10;
    QImage _image;
    int _asked = 0;
};

// The share as the screens pass it around, and back.
QVariantMap remoteShareMap(const RemoteShare &share);
RemoteShare remoteShareOf(const QVariantMap &map);
