/*
 * Passes text straight to and from the clipboard of the running QGuiApplication and keeps no copy,
 * so a read sees what other programs put there since.
 */
#include "clipboard.h"

#include <QClipboard>
#include <QGuiApplication>

Clipboard::Clipboard(QObject *parent) : QObject(parent) {}

void Clipboard::setText(const QString &text) const {
    QGuiApplication::clipboard()->setText(text);
}

QString Clipboard::text() const {
    return QGuiApplication::clipboard()->text();
}
