#pragma once

// The desktop's colour scheme for the theme's "System" choice: `known` while the desktop's
// portal tells a preference, `dark` what it prefers. Read once when the app first asks, and
// followed while it runs.

#include "appearance_portal.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

class DesktopScheme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool known READ known NOTIFY changed)
    Q_PROPERTY(bool dark READ dark NOTIFY changed)

public:
    explicit DesktopScheme(QObject *parent = nullptr);

    bool known() const { return _portal.scheme() != AppearancePortal::Scheme::unknown; }
    bool dark() const { return _portal.scheme() == AppearancePortal::Scheme::dark; }

signals:
    void changed();

private:
    AppearancePortal _portal;
};
