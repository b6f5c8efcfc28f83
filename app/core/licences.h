#pragma once

#include <QList>
#include <QString>

#include <functional>

// Everything of others that Tolvia is built with: the libraries the app links, and the fonts and
// sounds it ships. The one list of them; the licence page shows it in this order.
struct LicenseEntry {
    QString package;
    // "library", "font" or "sound".
    QString kind;
    // The licence's short name ("LGPL-3.0", "SIL Open Font License 1.1").
    QString licence;
    // What it is for in Tolvia, one line.
    QString use;
    // The full text, read when asked for.
    std::function<QString()> text;
};
QList<LicenseEntry> &licenses();
