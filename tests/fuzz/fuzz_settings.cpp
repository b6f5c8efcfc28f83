// The settings file holds the device's key seed, so a damaged one must never be written over and
// a sound one must survive every write-through with all its other values intact.
//
// The input is one byte choosing a change, a key and a value for it, then the bytes of the file
// as found on disk. The target reads the file through the store, makes the change, and checks:
//   - a file the store cannot read refuses every read and every change and stays byte for byte;
//   - a file it can read is rewritten so that a fresh store reads every other key exactly as
//     before, and the changed key as changed; the file is the owner's alone.

#include "fuzz_support.h"

#include "settings.h"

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
