#pragma once

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QString>

// The desktop's colour scheme, as the XDG desktop portal tells it (the key "color-scheme" of the
// namespace "org.freedesktop.appearance" of org.freedesktop.portal.Settings on the session bus):
// read once when asked and followed through SettingChanged. Where no portal runs, or it does not
// know the key, the scheme stays unknown and the caller decides by other means.
class AppearancePortal : public QObject {
    Q_OBJECT

public:
    enum class Scheme { unknown, dark, light };

    explicit AppearancePortal(QDBusConnection bus = QDBusConnection::sessionBus(),
                              QObject *parent = nullptr);

    // Asks the portal (again); `changed` follows when the answer differs from what was known.
    void read();
    Scheme scheme() const { return _scheme; }

    // What the portal's value means: 1 asks for dark, 2 for light, 0 (no preference) and anything
    // else tells nothing.
    static Scheme schemeOf(const QVariant &value);

    static constexpr const char *kService = "org.freedesktop.portal.Desktop";
    static constexpr const char *kPath = "/org/freedesktop/portal/desktop";
    static constexpr const char *kInterface = "org.freedesktop.portal.Settings";
    static constexpr const char *kNamespace = "org.freedesktop.appearance";
    static constexpr const char *kKey = "color-scheme";

signals:
    void changed();
    // The portal answered a read, or could not be asked; after `changed` when it changed.
    void answered();

private slots:
    void _onSettingChanged(const QString &space, const QString &key, const QDBusVariant &value);

private:
    void _set(Scheme scheme);

    QDBusConnection _bus;
    Scheme _scheme = Scheme::unknown;
    quint64 _asked = 0;
};
