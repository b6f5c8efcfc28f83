#pragma once

// Opening a received or sent file in the system's default application. A file that would run
// code when opened (a program, a script, a desktop entry, an installer) is told apart first, so
// that the screens never start one on a single tap: files come from other devices.

#include <QObject>
#include <QSize>
#include <QString>
#include <QtQml/qqmlregistration.h>

// What the file at `path` is when opening it would run code: a short description for the user
// ("shell script", "desktop entry", "program"); empty for a file that opening only shows. It goes
// by the MIME types of the name and of the content, by the executable bit, and by the names that
// Windows runs.
QString codeKindOf(const QString &path);

// The pixel size of the picture at `path` as its file header gives it, with the turn its
// orientation tag asks for applied; invalid when the file is no picture that can be read. Only
// the header is read.
QSize pictureSizeOf(const QString &path);

class FileOpener : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit FileOpener(QObject *parent = nullptr);

    Q_INVOKABLE QString codeKindOf(const QString &path) const { return ::codeKindOf(path); }
    // Opens the file in the default application; false when there is no such file or the system
    // could not hand it over. It does not look at what the file is: the screens reach it only
    // through OpenFileDialog, which asks codeKindOf first.
    Q_INVOKABLE bool open(const QString &path) const;
};
