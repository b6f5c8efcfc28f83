#pragma once

#include "secure.h"
#include "settings.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <optional>

// This device's keys, id and display name. The key seed lives only in the settings store.
class Identity {
public:
    std::shared_ptr<DeviceKeys> keys;
    QString name;
    std::optional<QString> previousId; // the stored id when the seed had to be made anew
    bool named = false;                // the name was chosen, not the default one

    QString id() const { return keys->id(); }

    static QCoro::Task<std::shared_ptr<Identity>> load(std::shared_ptr<SettingsStore> settings);
    void rename(const QString &newName);

    static QString defaultName(const QString &id);

private:
    std::shared_ptr<SettingsStore> _settings;
};
