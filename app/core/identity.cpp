/*
 * Loads the device's identity from the settings store and makes a key seed when none is stored.
 * Keys and id are derived from the seed, and the id is written back on each load. rename() works
 * through the store that load() put into the object, so it needs an identity made there.
 */
#include "identity.h"

#include <stdexcept>

namespace {
const QString kSeed = QStringLiteral("key_seed");
const QString kSelfId = QStringLiteral("self_id");
const QString kSelfName = QStringLiteral("self_name");
} // namespace

QString Identity::defaultName(const QString &id) {
    return QStringLiteral("Computer ") + id.left(4);
}

// Nothing is awaited inside, so the body runs to its end during the call; an exception reaches the
// caller when it awaits the task.
QCoro::Task<std::shared_ptr<Identity>> Identity::load(std::shared_ptr<SettingsStore> settings) {
    auto identity = std::make_shared<Identity>();
    identity->_settings = settings;

    // An unreadable store throws here rather than reading as "no seed": making a new identity
    // over a seed we merely failed to read would cut the device off from all its conversations.
    std::optional<QString> seedText = settings->string(kSeed);
    // The key is there but gives no string: damaged, not absent, so no new seed may replace it.
    if (!seedText && settings->contains(kSeed))
        throw std::runtime_error("the stored encryption key (key_seed) is damaged");
    if (!seedText) {
        const QByteArray seed = DeviceKeys::newSeed();
        settings->setString(kSeed, QString::fromLatin1(seed.toBase64()));
        seedText = QString::fromLatin1(seed.toBase64());
        // Has to be read before the new id overwrites it below.
        identity->previousId = settings->string(kSelfId);
    }

    const auto decoded = QByteArray::fromBase64Encoding(seedText->toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    // Qt's default decoding skips invalid characters, which could turn a damaged text into a
    // different seed. Strict decoding and the length of 32 bytes rule that out.
    if (!decoded || decoded.decoded.size() != 32)
        throw std::runtime_error("the stored encryption key (key_seed) is damaged");
    identity->keys = DeviceKeys::fromSeed(decoded.decoded);

    settings->setString(kSelfId, identity->keys->id());

    if (const auto stored = settings->string(kSelfName)) {
        identity->name = *stored;
        identity->named = true;
    } else {
        // The default name is not stored, so `named` is false again on the next load, until
        // rename() is called.
        identity->name = defaultName(identity->keys->id());
        identity->named = false;
    }
    co_return identity;
}

void Identity::rename(const QString &newName) {
    name = newName;
    named = true;
    _settings->setString(kSelfName, newName);
}
