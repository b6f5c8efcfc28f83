#pragma once

#include "dnssd.h"

#include <memory>

// DNS-SD through the Avahi daemon, reached over the D-Bus system bus (DBUS_SYSTEM_BUS_ADDRESS
// when set). A daemon that is missing, or stops, makes requests fail and live objects report an
// error; the connection follows the daemon when it comes back, so a later request succeeds.
std::unique_ptr<DnsSdBackend> makeAvahiBackend();
