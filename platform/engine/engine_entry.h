#pragma once

#include <QStringList>

class BinaryMessenger;
class EngineView;

// What the engine hands to the app logic when it starts it: the entry arguments, the app's end of
// the messenger link to the host, and the view to draw the app's root into. The app logic
// library exports its entry under kEngineEntrySymbol; the entry answers false when the app
// cannot start (its root does not load), and then must not have kept anything of the entry.
struct EngineEntry {
    QStringList arguments;
    BinaryMessenger *messenger = nullptr;
    EngineView *view = nullptr;
};

using EngineEntryFunction = bool (*)(const EngineEntry *entry);

inline constexpr char kEngineEntrySymbol[] = "corvane_engine_entry";
