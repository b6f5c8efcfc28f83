#pragma once

// The licences of what Tolvia is built with, for the licence page: `Licences.entries` lists
// them as [{package, kind, licence, use}], and `Licences.text(index)` reads one's full text.

#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

class LicenceList : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Licences)
    QML_SINGLETON
    Q_PROPERTY(QVariantList entries READ entries CONSTANT)

public:
    explicit LicenceList(QObject *parent = nullptr);

    QVariantList entries() const;
    Q_INVOKABLE QString text(int index) const;
};
