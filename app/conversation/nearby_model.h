#pragma once

#include "keyed_list_model.h"

#include <QPointer>

#include "app_controller.h"

// People nearby: the devices discovery sees now, this device left out, sorted by name.
class NearbyModel : public KeyedListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(AppController *controller READ controller WRITE setController NOTIFY
                   controllerChanged REQUIRED)

public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        NameRole,
        HostRole,
        PortRole,
        RelayRole,
        KnownRole, // a conversation with the device exists
        AvatarVersionRole,
    };
    Q_ENUM(Role)

    explicit NearbyModel(QObject *parent = nullptr);
    QHash<int, QByteArray> roleNames() const override;
    AppController *controller() const { return _controller; }
    void setController(AppController *controller);
    Q_INVOKABLE void refresh();

signals:
    void controllerChanged();

private:
    void follow();

    QPointer<AppController> _controller;
    QPointer<LanDiscovery> _discovery;
};
