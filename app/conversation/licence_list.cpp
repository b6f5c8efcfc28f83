/*
 * Turns the table from licenses() into maps for QML, where an entry's position is the index that
 * text() takes.
 */
#include "licence_list.h"

#include "licences.h"

LicenceList::LicenceList(QObject *parent) : QObject(parent) {}

QVariantList LicenceList::entries() const {
    QVariantList out;
    for (const LicenseEntry &entry : licenses())
        out.append(QVariantMap{{QStringLiteral("package"), entry.package},
                               {QStringLiteral("kind"), entry.kind},
                               {QStringLiteral("licence"), entry.licence},
                               {QStringLiteral("use"), entry.use}});
    return out;
}

QString LicenceList::text(int index) const {
    const auto &all = licenses();
    // QML can pass any number, so this guards at(), which needs a valid index.
    if (index < 0 || index >= all.size())
        return QString();
    return all.at(index).text();
}
