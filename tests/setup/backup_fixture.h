#pragma once

// Devices with a settings store, an identity and a database in folders of their own, and the
// independent reader and writer of backup files (backup_format.py) run with Debian's Python.
#include "identity.h"
#include "settings.h"
#include "store.h"
#include "test_env.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

#include <sqlite3.h>

namespace backup_testing {

// The system's Python: the one on PATH may lack the cryptography package.
inline const QString kPython = QStringLiteral("/usr/bin/python3");
inline const QString kFormat = QStringLiteral(BACKUP_FORMAT_PY);

struct Device {
    TestDevice dir;
    Environment env = dir.env();
    std::shared_ptr<Identity> identity;
    std::shared_ptr<Store> store;

    Device() { open(); }
    void open() {
        identity = await(Identity::load(env.settings));
        store = await(Store::openAt(env.supportDir));
    }
    void close() {
        store.reset();
        identity.reset();
    }
    QString files() const { return env.supportDir + QStringLiteral("/files"); }
    QString id() const { return identity->id(); }
};

inline void writeFile(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("could not write %s", qPrintable(path));
}

inline QByteArray readFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// Runs the independent tool; its stdout, or a test failure with its stderr.
inline QByteArray python(const QStringList &arguments, bool *ok = nullptr) {
    QProcess process;
    process.start(kPython, QStringList{kFormat} + arguments);
    process.waitForFinished(300000);
    const bool good = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (ok)
        *ok = good;
    else if (!good)
        qWarning().noquote() << "backup_format.py failed:" << process.readAllStandardError();
    return process.readAllStandardOutput();
}

// What the independent reader finds in a backup; its entries are written below `out`.
inline QJsonObject pyRead(const QString &file, const QString &passphrase, const QString &out) {
    bool ok = false;
    const QByteArray text = python({"read", file, passphrase, out}, &ok);
    if (!ok)
        return {};
    return QJsonDocument::fromJson(text).object();
}

inline bool pyWrite(const QString &file, const QString &passphrase, const QJsonObject &recipe) {
    const QString recipePath = file + QStringLiteral(".recipe.json");
    writeFile(recipePath, QJsonDocument(recipe).toJson());
    bool ok = false;
    python({"write", file, passphrase, recipePath}, &ok);
    QFile::remove(recipePath);
    return ok;
}

inline QStringList entryNames(const QJsonObject &read) {
    QStringList names;
    for (const QJsonValue &entry : read.value("entries").toArray())
        names << entry.toObject().value("name").toString();
    return names;
}

// Every file below a folder, relative, with its content.
inline QMap<QString, QByteArray> tree(const QString &root) {
    QMap<QString, QByteArray> out;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        out.insert(QDir(root).relativeFilePath(path), readFile(path));
    }
    return out;
}

inline void copyTree(const QString &from, const QString &to) {
    QDirIterator it(from, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString target = to + QLatin1Char('/') + QDir(from).relativeFilePath(path);
        QDir().mkpath(QFileInfo(target).path());
        QFile::copy(path, target);
    }
}

// id -> file_path of every message of a database file, read with SQLite itself.
inline QMap<QString, QString> filePaths(const QString &database) {
    QMap<QString, QString> out;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(database).constData(), &db, SQLITE_OPEN_READONLY,
                        nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return out;
    }
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, file_path FROM messages", -1, &stmt, nullptr);
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
        const auto *path = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 1));
        out.insert(QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0))),
                   path ? QString::fromUtf8(path) : QStringLiteral("NULL"));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
}

inline QJsonObject settingsFile(const QString &path) {
    return QJsonDocument::fromJson(readFile(path)).object();
}

} // namespace backup_testing
