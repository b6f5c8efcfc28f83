#pragma once

#include <avahi-common/watch.h>

// Avahi's event loop hooks on the Qt event loop of the calling thread: file descriptor watches
// on QSocketNotifier, timeouts on single-shot QTimer. The table lives for the whole process;
// every watch and timeout must be made and freed on the thread that runs the app logic.
const AvahiPoll *qtAvahiPoll();
