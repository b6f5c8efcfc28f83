/*
 * Relays the portal's changes; the connection precedes the first read, so an answer given during
 * that read is passed on too.
 */
#include "desktop_scheme.h"

DesktopScheme::DesktopScheme(QObject *parent) : QObject(parent) {
    connect(&_portal, &AppearancePortal::changed, this, &DesktopScheme::changed);
    _portal.read();
}
