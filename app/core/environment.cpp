/*
 * Builds the two ready-made sets of dependencies: one from the platform's standard folders and
 * real devices, one confined to a given folder with test sources. Both start from the defaults
 * declared in the struct and set only what differs, so a field left alone here keeps its default;
 * dnsSd, for instance, stays an empty function in inFolder().
 */
#include "environment.h"

#include "avahi_backend.h"
#include "avatars.h"
#include "gst_platform.h"

#include <QDateTime>
#include <QDir>
#include <QStandardPaths>

namespace {
qint64 systemNow() {
    return QDateTime::currentMSecsSinceEpoch();
}

QString downloadsIn(const QString &base) {
    return base + QStringLiteral("/Tolvia");
}
} // namespace

Environment Environment::real() {
    Environment env;
    env.supportDir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    auto downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // Qt gives an empty path when it cannot determine a location. Without this second choice the
    // result would be "/Tolvia", at the root of the file system.
    if (downloads.isEmpty())
        downloads = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    env.downloadsDir = downloadsIn(downloads);
    env.settings = std::make_shared<SettingsStore>(
        QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) +
        QStringLiteral("/settings.json"));
    env.now = systemNow;
    env.dnsSd = makeAvahiBackend;
    env.avatarImages = AvatarImages::shared();
    env.voiceSource = defaultVoiceSource();
    env.rtc = rtc::GstPlatform::devices();
    return env;
}

// For the folder "/tmp/a" this gives "/tmp/a/support", "/tmp/a/Downloads/Tolvia" and
// "/tmp/a/settings.json".
Environment Environment::inFolder(const QString &folder) {
    Environment env;
    env.supportDir = folder + QStringLiteral("/support");
    env.downloadsDir = downloadsIn(folder + QStringLiteral("/Downloads"));
    env.settings = std::make_shared<SettingsStore>(folder + QStringLiteral("/settings.json"));
    env.now = systemNow;
    env.avatarImages = std::make_shared<AvatarImages>();
    env.voiceSource = voiceSourceFrom(QStringLiteral("audiotestsrc is-live=true volume=0.3"));
    // Tests that tell devices apart by what they hear give each its own tone (setTone).
    env.rtc = rtc::GstPlatform::testSources();
    return env;
}
