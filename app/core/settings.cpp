/*
 * Keeps a JSON object in memory as a variant map and mirrors it to one file. Access to the values
 * starts with _load(), which reads the file on first use; typed getters then check the JSON type
 * of the entry, while setters change the map and hand the whole of it to _save(). Since setters
 * load first, a file that could not be read is not overwritten: the load error is thrown before
 * the map is touched.
 */
#include "settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <cmath>

namespace {
constexpr auto kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr auto kOwnerOnlyDir =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
} // namespace

SettingsStore::SettingsStore(QString path) : _path(std::move(path)) {}

void SettingsStore::_load() {
    if (_loaded) {
        // A failed first read is remembered, so later calls throw the same text without trying the
        // file again.
        if (_error)
            throw SettingsError(_error->toStdString());
        return;
    }
    _loaded = true;
    QFile file(_path);
    // No file yet means an empty store, not an error; the first write creates it.
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        _error = QStringLiteral("settings could not be read: %1").arg(file.errorString());
        throw SettingsError(_error->toStdString());
    }
    QJsonParseError parseError{};
    const auto doc = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        _error = QStringLiteral("settings could not be read: %1 is damaged").arg(_path);
        throw SettingsError(_error->toStdString());
    }
    _values = doc.object().toVariantMap();
}

void SettingsStore::_save() {
    const QFileInfo info(_path);
    QDir dir = info.absoluteDir();
    if (!dir.exists()) {
        if (!dir.mkpath(QStringLiteral(".")))
            throw SettingsError(QStringLiteral("settings folder %1 could not be made")
                                    .arg(dir.path())
                                    .toStdString());
        // Only a folder made here is narrowed to its owner; one that already exists keeps its
        // permissions.
        QFile::setPermissions(dir.path(), kOwnerOnlyDir);
    }
    QSaveFile file(_path);
    if (!file.open(QIODevice::WriteOnly))
        throw SettingsError(QStringLiteral("settings could not be written: %1")
                                .arg(file.errorString())
                                .toStdString());
    // Narrowed before the contents are written, so that the values are not readable by others in
    // the meantime.
    file.setPermissions(kOwnerOnly);
    file.write(QJsonDocument(QJsonObject::fromVariantMap(_values)).toJson(QJsonDocument::Indented));
    // QSaveFile remembers a failed write and then refuses to commit, so this one check covers
    // write() too, and the old file stays in place.
    if (!file.commit())
        throw SettingsError(QStringLiteral("settings could not be written: %1")
                                .arg(file.errorString())
                                .toStdString());
}

QJsonValue SettingsStore::_value(const QString &key) {
    _load();
    // An absent key gives a value that is no string, bool, number or array, so the typed getters
    // answer none for it.
    return QJsonValue::fromVariant(_values.value(key));
}

bool SettingsStore::contains(const QString &key) {
    _load();
    return _values.contains(key);
}

std::optional<QString> SettingsStore::string(const QString &key) {
    const auto v = _value(key);
    if (!v.isString())
        return std::nullopt;
    return v.toString();
}

std::optional<bool> SettingsStore::boolean(const QString &key) {
    const auto v = _value(key);
    if (!v.isBool())
        return std::nullopt;
    return v.toBool();
}

std::optional<qint64> SettingsStore::integer(const QString &key) {
    const auto v = _value(key);
    if (!v.isDouble())
        return std::nullopt;
    const double d = v.toDouble();
    // Up to 2^53 a double holds each whole number exactly. The negated comparison also rejects
    // NaN; 42.0 gives 42, while 42.5 gives none.
    if (!(std::abs(d) <= 9007199254740992.0) || d != std::trunc(d))
        return std::nullopt;
    return static_cast<qint64>(d);
}

std::optional<QStringList> SettingsStore::stringList(const QString &key) {
    const auto v = _value(key);
    if (!v.isArray())
        return std::nullopt;
    QStringList out;
    for (const auto &item : v.toArray()) {
        // Items of other types are skipped without an error: ["a", 1, "b"] gives a and b.
        if (item.isString())
            out << item.toString();
    }
    return out;
}

void SettingsStore::setString(const QString &key, const QString &value) {
    _load();
    _values.insert(key, value);
    _save();
}

void SettingsStore::setBool(const QString &key, bool value) {
    _load();
    _values.insert(key, value);
    _save();
}

void SettingsStore::setInt(const QString &key, qint64 value) {
    _load();
    _values.insert(key, value);
    _save();
}

void SettingsStore::setStrings(const QList<std::pair<QString, QString>> &values) {
    _load();
    for (const auto &[key, value] : values)
        _values.insert(key, value);
    _save();
}

void SettingsStore::removeAll(const QStringList &keys) {
    _load();
    qsizetype removed = 0;
    // An absent key, or the repeat of one already removed, counts 0; a total of 0 spares the
    // write.
    for (const QString &key : keys)
        removed += _values.remove(key);
    if (removed > 0)
        _save();
}

void SettingsStore::setStringList(const QString &key, const QStringList &value) {
    _load();
    _values.insert(key, value);
    _save();
}

void SettingsStore::remove(const QString &key) {
    _load();
    if (_values.remove(key) > 0)
        _save();
}

QStringList SettingsStore::keys() {
    _load();
    return _values.keys();
}

QJsonValue SettingsStore::value(const QString &key) {
    return _value(key);
}

void SettingsStore::update(const QVariantMap &set, const QStringList &remove) {
    _load();
    QVariantMap next = _values;
    // Removals come first, so a key in both arguments ends with the value from `set`.
    for (const QString &key : remove)
        next.remove(key);
    for (auto it = set.cbegin(); it != set.cend(); ++it)
        next.insert(it.key(), it.value());
    // Kept only once written, so that a failed write leaves the store as the file is.
    std::swap(next, _values);
    try {
        _save();
    } catch (...) {
        // After the first swap `next` holds the old map, so swapping again restores it.
        std::swap(next, _values);
        throw;
    }
}
