#include "app_fonts.h"

#include <QByteArray>
#include <QFontDatabase>
#include <QResource>
#include <QStringList>

#include <mutex>

namespace {

const QString kIconFont = QStringLiteral(":/assets/fonts/MaterialIcons-Regular.ttf");

QString &registeredIconFamily() {
    static QString family;
    return family;
}

// A face stored uncompressed is registered over the resource's own bytes, which are mapped with
// the app and stay for as long as the process: FreeType reads them in place, and only the pages
// it reads are ever loaded. Reading the file instead (as a FontLoader does) makes a heap copy of
// every face that lives as long, some 2 MB for these eight.
int registerFace(const QString &path) {
    const QResource resource(path);
    if (resource.isValid() && resource.compressionAlgorithm() == QResource::NoCompression &&
        resource.data()) {
        return QFontDatabase::addApplicationFontFromData(QByteArray::fromRawData(
            reinterpret_cast<const char *>(resource.data()), qsizetype(resource.size())));
    }
    return QFontDatabase::addApplicationFont(path);
}

} // namespace

AppFonts::AppFonts(QObject *parent) : QObject(parent) {
    registerAll();
}

void AppFonts::registerAll() {
    static std::once_flag once;
    std::call_once(once, [] {
        const QStringList faces{
            QStringLiteral(":/assets/fonts/Inter-Regular.otf"),
            QStringLiteral(":/assets/fonts/Inter-Medium.otf"),
            QStringLiteral(":/assets/fonts/Inter-SemiBold.otf"),
            QStringLiteral(":/assets/fonts/Inter-Bold.otf"),
            QStringLiteral(":/assets/fonts/SpaceGrotesk_500Medium.ttf"),
            QStringLiteral(":/assets/fonts/SpaceGrotesk_600SemiBold.ttf"),
            QStringLiteral(":/assets/fonts/SpaceGrotesk_700Bold.ttf"),
        };
        for (const QString &face : faces) {
            if (registerFace(face) < 0)
                qWarning("Could not load the font %s", qPrintable(face));
        }
        const int icons = registerFace(kIconFont);
        if (icons < 0)
            qWarning("Could not load the font %s", qPrintable(kIconFont));
        registeredIconFamily() = QFontDatabase::applicationFontFamilies(icons).value(0);
    });
}

QString AppFonts::iconFamily() {
    registerAll();
    const QString &family = registeredIconFamily();
    return family.isEmpty() ? QStringLiteral("Material Icons") : family;
}
