#pragma once

// Case-blind matching that reports where matches lie in the original text. Lower-casing can
// change a text's length ("İ" becomes "i" and a combining dot), so positions found in the
// lower-case form are mapped back through the code point each lower-case unit came from.

#include <QList>
#include <QString>

struct MarkedText {
    QString text;                 // what is shown
    QList<QPair<int, int>> marks; // (start, length) of each match in `text`, left to right
    bool operator==(const MarkedText &) const = default;
};

// The lower-case form that searching compares on: each code point lowered on its own.
QString lowerForm(const QString &text);

// Whether `text` holds `query` (trimmed) when both are lowered; false for an empty query.
bool matchesLower(const QString &text, const QString &query);

// Line feeds become blanks; a first match that starts past position 40 is shown from 30
// characters before it after a leading "…"; every match of the lowered query, left to right
// and without overlap, is marked. Nothing is marked for an empty query.
MarkedText markMatches(const QString &text, const QString &query);

// `marked` as StyledText: the text escaped, each match bold in `colour` ("#RRGGBB").
QString markedStyledText(const MarkedText &marked, const QString &colour);
