// The settings file holds the device's key seed, so a damaged one must never be written over and
// a sound one must survive every write-through with all its other values intact.
//
// The input is one byte choosing a change, a key and a value for it, then the bytes of the file
// as found on disk. The target reads the file through the store, makes the change, and checks:
//   - a file the store cannot read refuses every read and every change and stays byte for byte;
//   - a file it can read is rewritten so that a fresh store reads every other key exactly as
//     before, and the changed key as changed; the file is the owner's alone;
//   - the stored shares ("folder_shares") read without a crash as far as they can be read, and
//     what was read is written so that it reads back the same.

#include "fuzz_support.h"

#include "settings.h"
#include "share_model.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <memory>

namespace {

using fuzz::check;

struct Reading {
    std::optional<QString> string;
    std::optional<bool> boolean;
    std::optional<qint64> integer;
    std::optional<QStringList> list;
    bool present = false;
    bool operator==(const Reading &) const = default;
};

Reading read(SettingsStore &store, const QString &key) {
    return {store.string(key), store.boolean(key), store.integer(key), store.stringList(key),
            store.contains(key)};
}

// The shares as the hub reads them at start, written back and read again: the second writing
// must equal the first (the first may already have replaced text JSON cannot carry).
void checkShares(SettingsStore &store) {
    const std::optional<QString> text = store.string(QStringLiteral("folder_shares"));
    if (!text)
        return;
    const ShareListReading reading = decodeShareList(text->toUtf8());
    QList<std::shared_ptr<FolderShare>> shares;
    for (const FolderShare &share : reading.shares)
        shares.append(std::make_shared<FolderShare>(share));
    const QByteArray written = encodeShareList(shares);
    const ShareListReading again = decodeShareList(written);
    check(!again.error, "written shares cannot be read back");
    check(again.shares.size() == reading.shares.size(), "written shares read back fewer");
    QList<std::shared_ptr<FolderShare>> back;
    for (const FolderShare &share : again.shares)
        back.append(std::make_shared<FolderShare>(share));
    check(encodeShareList(back) == written, "written shares read back otherwise");
    for (qsizetype i = 0; i < again.shares.size(); ++i) {
        check(again.shares.at(i).people.size() == reading.shares.at(i).people.size(),
              "a share's people changed");
        check(again.shares.at(i).everyone == reading.shares.at(i).everyone,
              "a share's level changed");
    }
}

QString folder() {
    static QTemporaryDir dir;
    return dir.path();
}

template <typename F> bool refused(F &&step) {
    try {
        step();
    } catch (const SettingsError &) {
        return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t change = in.byte();
    const QString key = QString::fromUtf8(in.shortPiece());
    const QString value = QString::fromUtf8(in.shortPiece());
    const QByteArray bytes = in.rest();

    const QString path = folder() + QStringLiteral("/settings.json");
    {
        QFile file(path);
        check(file.open(QIODevice::WriteOnly | QIODevice::Truncate), "cannot write the file");
        file.write(bytes);
    }

    SettingsStore store(path);
    const bool unreadable = refused([&] { store.contains(key); });

    // The keys the file holds, read on their own to compare with.
    QStringList keys;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error == QJsonParseError::NoError && document.isObject())
        keys = document.object().keys();
    check(unreadable != (error.error == QJsonParseError::NoError && document.isObject()),
          "a readable file was refused, or a damaged one read");

    auto apply = [&](SettingsStore &s) {
        switch (change % 5) {
        case 0:
            s.setString(key, value);
            break;
        case 1:
            s.setBool(key, change & 0x80);
            break;
        case 2: {
            const qint64 magnitude = qint64(value.size()) << (change % 40);
            s.setInt(key, change & 0x80 ? -magnitude : magnitude);
            break;
        }
        case 3:
            s.setStringList(key, value.split(u','));
            break;
        default:
            s.remove(key);
            break;
        }
    };

    if (unreadable) {
        check(refused([&] { store.string(key); }), "a damaged file read on the second try");
        check(refused([&] { apply(store); }), "a damaged file took a change");
        QFile file(path);
        check(file.open(QIODevice::ReadOnly) && file.readAll() == bytes,
              "a damaged file was written over");
        return 0;
    }

    checkShares(store);
    QList<Reading> before;
    for (const QString &k : keys)
        before.append(read(store, k));
    apply(store);
    const Reading changed = read(store, key);

    SettingsStore again(path);
    check(!refused([&] { again.contains(key); }), "a rewritten file cannot be read back");
    for (qsizetype i = 0; i < keys.size(); ++i) {
        if (keys[i] != key)
            check(read(again, keys[i]) == before[i], "a write changed another value");
    }
    check(read(again, key) == changed, "the changed value reads back otherwise");
    switch (change % 5) {
    case 0:
        check(changed.string == value, "a string reads back otherwise");
        break;
    case 1:
        check(changed.boolean == bool(change & 0x80), "a flag reads back otherwise");
        break;
    case 3:
        check(changed.list == value.split(u','), "a list reads back otherwise");
        break;
    case 4:
        check(!changed.present, "a removed key is still there");
        break;
    }
    const auto permissions = QFile::permissions(path);
    check(!(permissions & (QFileDevice::ReadGroup | QFileDevice::ReadOther |
                           QFileDevice::WriteGroup | QFileDevice::WriteOther)),
          "the settings file is readable by others");
    return 0;
}
