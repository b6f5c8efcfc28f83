#pragma once

#include <QHash>
#include <QObject>
#include <QString>

// The one map from device id to its picture file and version, shared by every screen.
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
    void clear() { _entries.clear(); }

signals:
    void changed();

private:
    QHash<QString, Entry> _entries;
};
