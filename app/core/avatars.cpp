#include "avatars.h"

AvatarImages &AvatarImages::instance() {
    static AvatarImages images;
    return images;
}

void AvatarImages::set(const QString &id, const QString &file, const QString &version) {
    _entries.insert(id, {file, version});
    emit changed();
}

QString AvatarImages::versionOf(const QString &id) const { return _entries.value(id).version; }

QString AvatarImages::fileOf(const QString &id) const { return _entries.value(id).file; }

void AvatarImages::remove(const QString &id) {
    if (_entries.remove(id))
        emit changed();
}
