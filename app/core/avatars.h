#pragma once

#include <QHash>
#include <QObject>
#include <QString>

#include <memory>

// The map from device id to its picture file and version. The screens follow the process's one
// instance(), which the product's controller fills; a test with several devices in one process
// gives each controller a map of its own (Environment::avatarImages).
class AvatarImages : public QObject {
    Q_OBJECT
public:
    struct Entry {
        QString file;
        QString version;
    };

    // Made at first use, kept for the life of the process.
    static AvatarImages &instance();
    static std::shared_ptr<AvatarImages> shared();

    void set(const QString &id, const QString &file, const QString &version);
    QString versionOf(const QString &id) const;
    QString fileOf(const QString &id) const;
    // Notifies only when the id had a picture.
    void remove(const QString &id);
    void clear();

signals:
    void changed();
    // Beside changed(): whose picture it was, so that a view rebuilds only the faces of that id.
    void pictureChanged(const QString &id);

private:
    QHash<QString, Entry> _entries;
};
