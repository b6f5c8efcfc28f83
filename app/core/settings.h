#pragma once

#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>
#include <stdexcept>
#include <utility>

// The settings store is unreadable or cannot be written. It is never silently replaced: the file
// holds the device's key seed, and losing it would give the device a new identity.
class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The key-value settings store: one JSON object in a file that only the owner may read. Values are
// strings, booleans, integers and string lists. Every change is written through at once with an
// atomic replace, so a crash leaves either the old or the new file, never half of one.
class SettingsStore {
public:
    explicit SettingsStore(QString path);

    QString path() const { return _path; }

    bool contains(const QString &key);
    std::optional<QString> string(const QString &key);
    std::optional<bool> boolean(const QString &key);
    std::optional<qint64> integer(const QString &key);
    std::optional<QStringList> stringList(const QString &key);

    void setString(const QString &key, const QString &value);
    void setBool(const QString &key, bool value);
    void setInt(const QString &key, qint64 value);
    void setStringList(const QString &key, const QStringList &value);
    void remove(const QString &key);
    // Several values in one write: a crash leaves all of them or none.
    void setStrings(const QList<std::pair<QString, QString>> &values);
    void removeAll(const QStringList &keys);

    // Every key held, and the value of one as stored (undefined when absent).
    QStringList keys();
    QJsonValue value(const QString &key);
    // Removes `remove`, then sets every entry of `set` (strings, booleans, numbers, string
    // lists), in one write: a crash leaves all of it or none of it.
    void update(const QVariantMap &set, const QStringList &remove);

private:
    void _load();
    void _save();
    QJsonValue _value(const QString &key);

    QString _path;
    bool _loaded = false;
    std::optional<QString> _error;
    QVariantMap _values;
};
