#pragma once

#include <QByteArray>
#include <QList>
#include <QStringList>

// Reading the raw text of parts of a JSON text that Qt has read already (so valid JSON), where
// the order or the exact bytes that Qt's objects forget matter.

// The raw text of the value that `path` names in the JSON text `json`: each element is a key of
// the object reached so far. Empty when the text has no such value. The text must be valid
// JSON (it has been read by Qt already).
QByteArray jsonTextAt(const QByteArray &json, const QStringList &path);
// The top-level keys of a JSON object text in the order they are first written.
QStringList keysInTextOrder(const QByteArray &json);
// The raw text of each element of a JSON array text (valid JSON, as above).
QList<QByteArray> jsonArrayItems(const QByteArray &json);
