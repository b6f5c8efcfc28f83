/*
 * Keeps a picture file and version for each id and signals changes once the map holds them, first
 * pictureChanged for the id and then changed.
 */
#include "avatars.h"

std::shared_ptr<AvatarImages> AvatarImages::shared() {
    static const std::shared_ptr<AvatarImages> images = std::make_shared<AvatarImages>();
    return images;
}

AvatarImages &AvatarImages::instance() {
    return *shared();
}

void AvatarImages::set(const QString &id, const QString &file, const QString &version) {
    _entries.insert(id, {file, version});
    emit pictureChanged(id);
    emit changed();
}

QString AvatarImages::versionOf(const QString &id) const {
    return _entries.value(id).version;
}

QString AvatarImages::fileOf(const QString &id) const {
    return _entries.value(id).file;
}

void AvatarImages::remove(const QString &id) {
    if (!_entries.remove(id))
        return;
    emit pictureChanged(id);
    emit changed();
}

void AvatarImages::clear() {
    // The ids are taken before clearing, since they are still needed for the signals: three
    // pictures give three pictureChanged and a single changed.
    const auto ids = _entries.keys();
    _entries.clear();
    for (const auto &id : ids)
        emit pictureChanged(id);
    if (!ids.isEmpty())
        emit changed();
}
