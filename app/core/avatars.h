#pragma once

#include <QHash>
#include <QObject>
#include <QString>

// The map from device id to its picture file and version. The screens share the app's one
// instance(); every controller keeps its own, so that several devices can run in one process.
class AvatarImages : public QObject {
    Q_OBJECT
public:
    struct Entry {
        QString file;
        QString version;
    };

    static AvatarImages &instance();

    void set(const QString &id, const QString &file, const QString &version);
    QString versionOf(const QString &id) const;
    QString fileOf(const QString &id) const;
    void remove(const QString &id);
    void clear() { _entries.clear(); }

signals:
    void changed();

private:
    QHash<QString, Entry> _entries;
};
