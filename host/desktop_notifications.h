#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QDBusMessage;
class QDBusPendingCall;
class QDBusPendingCallWatcher;

// Desktop notifications through the freedesktop notification service on the session bus.
//
// Each notification has a tag; showing a notification under a tag that is already shown
// replaces it in place. A click on a notification, or on one of its buttons, is reported as the
// notification's activation argument: its launch argument for a click on the notification
// itself (the "default" action), or the button's key. Signals are only believed when they name a
// notification that this object showed and come from the connection of the service that showed
// it.
//
// Nothing here waits for the service except Clear: every call is answered later on this
// object's thread. Before the first notification the service is asked whether it reads the body
// as markup; notifications wait for that answer (the newest content of each tag only), and once
// it failed they go out escaped, the safe reading, while it is asked again.
class DesktopNotifications : public QObject {
    Q_OBJECT

public:
    static const QString kService; // "org.freedesktop.Notifications"

    struct Content {
        QString summary;
        QString body;
        // What a click on the notification itself reports.
        QString launch;
        // Buttons: key (what a click reports) and label.
        QList<QPair<QString, QString>> buttons;
        // Calls stay on screen, are urgent and silent (the ringer plays).
        bool call = false;
        bool silent = false;
        // The freedesktop category, when there is one ("im.received").
        QString category;
    };

    // activated is called on this object's thread with the activation argument of a click.
    // appIcon is the name of the app's icon in the icon theme.
    DesktopNotifications(QDBusConnection bus, QString appName, QString desktopEntry,
                         QString appIcon, std::function<void(const QString &)> activated);
    ~DesktopNotifications() override;

    void Show(const QString &tag, const Content &content);
    void Remove(const QString &tag);
    // Removes every notification shown by this object, and waits until the service has been
    // told, so that it can be called on the way out.
    void Clear();

private slots:
    void _actionInvoked(const QDBusMessage &message);
    void _closed(const QDBusMessage &message);

private:
    struct Slot {
        uint id = 0;
        QDBusPendingCallWatcher *inFlight = nullptr;
        // What to show once the id of the one in flight, or the capabilities, are known.
        std::optional<Content> next;
        bool removeWhenKnown = false;
    };
    struct Shown {
        QString tag;
        QString launch;
        QStringList keys;
        // The connection that showed it: the one whose signals about it are believed.
        QString owner;
    };

    void _send(const QString &tag, const Content &content);
    void _answered(const QString &tag, const Content &content, const QDBusPendingCall &call);
    static QDBusMessage _closeMessage(uint id);
    void _close(uint id);
    void _askCapabilities();
    void _capabilitiesAnswered(const QDBusPendingCall &call);

    QDBusConnection _bus;
    QString _appName;
    QString _desktopEntry;
    QString _appIcon;
    std::function<void(const QString &)> _activated;
    QHash<QString, Slot> _slots;
    QHash<uint, Shown> _shown;
    // Whether the service reads the body as markup, once it said so.
    std::optional<bool> _markup;
    QDBusPendingCallWatcher *_asking = nullptr;
    // The tags whose content waits for it, in the order they came.
    QStringList _waiting;
    // An earlier question went unanswered: notifications no longer wait for one.
    bool _unanswered = false;
    bool _sendingWaiting = false;
};
