#pragma once

#include <QString>

// The app's reverse-domain identifier: the name of its desktop entry (and so the app id that
// the desktop shows for its windows and notifications), and the stem of the single-instance
// lock and socket.
inline QString AppId() {
    return QStringLiteral("app.tolvia.Tolvia");
}
