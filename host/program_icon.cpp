#include "program_icon.h"

#include "app_id.h"

#include <QDirIterator>

QStringList ProgramIconFiles() {
    QStringList files;
    QDirIterator it(kIconResourceFolder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(it.next().mid(kIconResourceFolder.size() + 1));
    files.sort();
    return files;
}

QIcon ProgramIcon() {
    // Only the pictures: reading the drawing would need an SVG reader in Qt. A window's icon is
    // shown at 256 pixels at most, and the window holds every picture it is given, decoded, for
    // as long as it is open: the 512-pixel one alone would be 1 MB. It is the desktop entry's
    // (the icon theme's), not the window's.
    constexpr int kLargestForWindow = 256;
    QIcon icon;
    for (const QString &file : ProgramIconFiles()) {
        const int size = file.section(QLatin1Char('x'), 0, 0).toInt();
        if (file.endsWith(QLatin1String(".png")) && size > 0 && size <= kLargestForWindow)
            icon.addFile(kIconResourceFolder + QLatin1Char('/') + file);
    }
    return icon;
}
