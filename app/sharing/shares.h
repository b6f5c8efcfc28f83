#pragma once

#include <QCoro/QCoroTask>
#include <QJsonArray>
#include <QObject>

class AppController;

// The file-sharing hub. Sharing is not built yet: the hub reads the stored list of shared folders
// (so a damaged value is reported) and keeps it untouched; it serves nothing.
class ShareHub : public QObject {
    Q_OBJECT
public:
    explicit ShareHub(AppController &controller);

    QCoro::Task<> load();
    QJsonArray storedShares() const { return _stored; }
    // A contact's notice that it shared a folder with this device: logged and notified. Browsing
    // other devices' shares comes with sharing itself.
    void _onSharedWithMe(const QString &peerId, const QString &shareName);

signals:
    void changed();

private:
    AppController &_controller;
    QJsonArray _stored;
};

// Two-way folder sync pairs. Reads the stored pairs; syncing itself is not built yet.
class FolderSync {
public:
    static QCoro::Task<> loadSyncs(ShareHub &shares, AppController &controller);
};
