/*
 * Builds the list of components once, pairing each one's short description with a function that
 * fetches its full licence text on demand. The two factories return closures, so building the list
 * opens no file; a file is read when an entry's `text` is called, and the result is not cached.
 * Libraries try two paths on disk and end with a short licence name, while fonts read a bundled
 * resource and the sounds carry their text in the code. Callers share one mutable list.
 */
#include "licences.h"

#include <QFile>
#include <QStringList>

namespace {
// A file that cannot be opened and one that is empty both give an empty string, which is how
// fromSystem knows to try its next source.
QString readFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

// A library's text is the copyright file of the Debian package that installed it, which names
// every author and licence of that build; on a system without it, the common licence text.
std::function<QString()> fromSystem(QString package, QString common, QString licence) {
    // Captured by value, because the closure outlives this call and references to its arguments
    // would dangle.
    return [package, common, licence] {
        for (const QString &path : {QStringLiteral("/usr/share/doc/%1/copyright").arg(package),
                                    QStringLiteral("/usr/share/common-licenses/") + common}) {
            const QString text = readFile(path);
            if (!text.isEmpty())
                return text;
        }
        return licence;
    };
}

// Has no fallback: a resource path that does not match the bundled file shows up as an empty
// licence text, not as an error.
std::function<QString()> fromAsset(QString path) {
    return [path] { return readFile(path); };
}

QList<LicenseEntry> registry() {
    const QString lgpl3 = QStringLiteral("LGPL-3.0");
    const QString lgpl21 = QStringLiteral("LGPL-2.1");
    const QString ofl = QStringLiteral("SIL Open Font License 1.1");
    return {
        {QStringLiteral("Qt 6"), QStringLiteral("library"), lgpl3,
         QStringLiteral("Windows, screens, networking, D-Bus and media playback"),
         fromSystem(QStringLiteral("libqt6core6"), QStringLiteral("LGPL-3"), lgpl3)},
        {QStringLiteral("QCoro"), QStringLiteral("library"), QStringLiteral("MIT"),
         QStringLiteral("Coroutines on Qt's event loop"),
         fromSystem(QStringLiteral("libqcoro6core0"), QString(), QStringLiteral("MIT"))},
        {QStringLiteral("OpenSSL"), QStringLiteral("library"), QStringLiteral("Apache-2.0"),
         QStringLiteral("Keys, sealing and hashing"),
         fromSystem(QStringLiteral("libssl3"), QStringLiteral("Apache-2.0"),
                    QStringLiteral("Apache-2.0"))},
        {QStringLiteral("SQLite"), QStringLiteral("library"), QStringLiteral("Public domain"),
         QStringLiteral("The database of chats and contacts"),
         fromSystem(QStringLiteral("libsqlite3-0"), QString(), QStringLiteral("Public domain"))},
        {QStringLiteral("Avahi"), QStringLiteral("library"), lgpl21,
         QStringLiteral("Finding devices on the local network"),
         fromSystem(QStringLiteral("libavahi-client3"), QStringLiteral("LGPL-2.1"), lgpl21)},
        {QStringLiteral("GStreamer"), QStringLiteral("library"), lgpl21,
         QStringLiteral("Recording voice messages"),
         fromSystem(QStringLiteral("libgstreamer1.0-0"), QStringLiteral("LGPL-2.1"), lgpl21)},
        {QStringLiteral("GLib"), QStringLiteral("library"), lgpl21,
         QStringLiteral("What GStreamer is built on"),
         fromSystem(QStringLiteral("libglib2.0-0"), QStringLiteral("LGPL-2.1"), lgpl21)},
        {QStringLiteral("Inter"), QStringLiteral("font"), ofl, QStringLiteral("The text"),
         fromAsset(QStringLiteral(":/assets/fonts/Inter-OFL.txt"))},
        {QStringLiteral("Space Grotesk"), QStringLiteral("font"), ofl,
         QStringLiteral("Headings and the word mark"),
         fromAsset(QStringLiteral(":/assets/fonts/SpaceGrotesk-OFL.txt"))},
        {QStringLiteral("Material Icons"), QStringLiteral("font"), QStringLiteral("Apache-2.0"),
         QStringLiteral("The icons"),
         fromAsset(QStringLiteral(":/assets/fonts/MaterialIcons-copyright.txt"))},
        {QStringLiteral("Ring and walkie-talkie sounds"), QStringLiteral("sound"),
         QStringLiteral("Part of Tolvia"), QStringLiteral("The ring of a call and the chirps"),
         [] {
             return QStringLiteral(
                 "The ring and the three walkie-talkie chirps are plain tones that Tolvia's own "
                 "script (scripts/make-sounds) writes. They carry no one else's rights.");
         }},
    };
}
} // namespace

QList<LicenseEntry> &licenses() {
    // Filled on the first call and kept until the program exits. The reference gives callers the
    // list itself, so a change made through it is seen by later callers.
    static QList<LicenseEntry> entries = registry();
    return entries;
}
