#pragma once

// The system clipboard for QML, which has none of its own: `Clipboard.setText(text)`.

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class Clipboard : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit Clipboard(QObject *parent = nullptr);

    Q_INVOKABLE void setText(const QString &text) const;
    Q_INVOKABLE QString text() const;
};
