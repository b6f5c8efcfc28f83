#pragma once

#include <QIcon>
#include <QString>
#include <QStringList>

// The program's icon, built into the program in the layout of an icon theme under
// ":/icons/hicolor": the scalable drawing and a picture for each size, all named after the app
// id, which is the icon's name for the desktop.
inline const QString kIconResourceFolder = QStringLiteral(":/icons/hicolor");

// The icon's files as paths inside the theme folder ("48x48/apps/<app id>.png", ...,
// "scalable/apps/<app id>.svg").
QStringList ProgramIconFiles();

// The pictures of the sizes a window shows (up to 256 pixels), for windows.
QIcon ProgramIcon();
