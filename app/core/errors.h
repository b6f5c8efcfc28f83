#pragma once

#include <QDateTime>
#include <QString>

class AppController;

// Installs the process-wide error capture: framework errors and errors no code caught are written
// to "errors.log" in the controller's support folder and shown in its activity log.
void _keepErrors(AppController *controller);

// Records one error: an "Error: ..." line in the activity log (after the current task) and an entry
// in errors.log. Never throws.
void keep(const QString &context, const QString &error, const QString &stack);

// The entry that keep() appends for an error at the given local time.
QString errorEntry(const QDateTime &localTime, int microseconds, const QString &context,
                   const QString &error, const QString &stack);

// Appends an entry to <folder>/errors.log, first moving a file over 512 KiB to errors.old.log.
// Failures are swallowed: the error capture must never fail in its turn.
void appendErrorEntry(const QString &folder, const QString &entry);
