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
    // Only the pictures: reading the drawing would need an SVG reader in Qt.
    QIcon icon;
    for (const QString &file : ProgramIconFiles()) {
        if (file.endsWith(QLatin1String(".png")))
            icon.addFile(kIconResourceFolder + QLatin1Char('/') + file);
    }
    return icon;
}
