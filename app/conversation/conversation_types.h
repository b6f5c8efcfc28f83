#pragma once

// The core's types as the screens see them: typed properties and arguments, never `var`.

#include "app_controller.h"

#include <QtQml/qqml.h>

struct AppControllerForeign {
    Q_GADGET
    QML_FOREIGN(AppController)
    QML_NAMED_ELEMENT(AppController)
    QML_UNCREATABLE("The app logic makes the one controller")
};

struct ThemeModeHolderForeign {
    Q_GADGET
    QML_FOREIGN(ThemeModeHolder)
    QML_NAMED_ELEMENT(ThemeModeHolder)
    QML_UNCREATABLE("Held by the controller")
};

struct CallForeign {
    Q_GADGET
    QML_FOREIGN(Call)
    QML_NAMED_ELEMENT(Call)
    QML_UNCREATABLE("The controller makes calls")
};

struct PeerLinkForeign {
    Q_GADGET
    QML_FOREIGN(PeerLink)
    QML_NAMED_ELEMENT(PeerLink)
    QML_UNCREATABLE("A call makes its links")
};
