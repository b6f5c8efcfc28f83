#pragma once

// What the backup screen shows and does: makes a backup of this device into the downloads
// folder, and stages a restore from a file the user picked, one operation at a time. Without a
// controller (first run) it only restores.

#include "app_controller.h"

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

class BackupView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(AppController *controller READ controller WRITE setController NOTIFY changed)
    Q_PROPERTY(bool includeFiles READ includeFiles WRITE setIncludeFiles NOTIFY changed)
    // -1 until it is known.
    Q_PROPERTY(double filesSize READ filesSize NOTIFY changed)
    // 0 to 1 while an operation runs, -1 when idle.
    Q_PROPERTY(double progress READ progress NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(QString savedPath READ savedPath NOTIFY changed)
    // The confirmation of the picked backup, from its header.
    Q_PROPERTY(QString restoreTitle READ restoreTitle NOTIFY changed)
    Q_PROPERTY(QString restoreText READ restoreText NOTIFY changed)

public:
    explicit BackupView(QObject *parent = nullptr);

    AppController *controller() const { return _controller; }
    void setController(AppController *controller);
    bool includeFiles() const { return _includeFiles; }
    void setIncludeFiles(bool include);
    double filesSize() const { return _filesSize; }
    double progress() const { return _progress; }
    bool busy() const { return _progress >= 0; }
    QString status() const { return _status; }
    QString savedPath() const { return _savedPath; }
    QString restoreTitle() const;
    QString restoreText() const;

    // "Tolvia backup 2026-03-03 0905.tolvia" for a local time in ms.
    Q_INVOKABLE static QString fileNameFor(double ms);
    // Makes a backup with the passphrase into the backups folder.
    Q_INVOKABLE void create(const QString &passphrase);
    // Reads the header of the file: picked() when it is a backup, else notABackup().
    Q_INVOKABLE void pick(const QUrl &file);
    // Stages a restore of the picked file: staged() once it is ready.
    Q_INVOKABLE void restore(const QString &passphrase);
    // Before a file picker: leaving for it does not lock the app.
    Q_INVOKABLE void expectAway();
    // Ends the app; the next start applies the staged restore.
    Q_INVOKABLE void closeApp();

signals:
    void changed();
    void picked();
    void notABackup();
    void staged();

private:
    QCoro::Task<> _measure(QPointer<BackupView> self, std::shared_ptr<Store> store);
    QCoro::Task<> _create(QPointer<BackupView> self, QString passphrase);
    QCoro::Task<> _pick(QPointer<BackupView> self, QString file);
    QCoro::Task<> _restore(QPointer<BackupView> self, QString passphrase);
    QString _supportDir() const;
    void _set(double progress, const QString &status);

    QPointer<AppController> _controller;
    bool _includeFiles = true;
    double _filesSize = -1;
    double _progress = -1;
    QString _status, _savedPath;
    QString _file;
    QVariantMap _header;
};
