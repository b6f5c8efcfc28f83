#pragma once

#include <QString>

#include <optional>

// A name that someone else chose (a contact's, a group's, a browser's, a share's, a file's) as
// screens and notifications show it: without the marks that set the direction of text (U+061C,
// U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069). One of them can turn what follows around,
// so that "invoice\u202Efdp.exe" would read "invoiceexe.pdf"; without them the letters show in
// the order they were written, each in its own direction. The stored name keeps them.
QString shownName(const QString &name);
// What a name is shown as where there may be none: the empty text for none.
QString shownName(const std::optional<QString> &name);
