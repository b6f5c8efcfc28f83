#pragma once

// What a screen reads of the controller, kept current: a view follows the controller and, once
// the controller has started, its discovery, and sums up every notice of either in one
// `changed`, with a revision that bindings read so that they re-evaluate.

#include "app_controller.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

class ControllerView : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(AppController *controller READ controller WRITE setController NOTIFY
                   controllerChanged REQUIRED)
    Q_PROPERTY(int revision READ revision NOTIFY changed)

public:
    explicit ControllerView(QObject *parent = nullptr);

    AppController *controller() const { return _controller; }
    void setController(AppController *controller);
    int revision() const { return _revision; }

signals:
    void controllerChanged();
    void changed();

protected:
    // A view that shows nothing of the contacts does not follow their changes.
    ControllerView(bool followsContacts, QObject *parent);

    LanDiscovery *discovery() const { return _discovery; }

    // Runs whenever the controller notifies: picks up what exists only once it has started
    // (discovery; a view may add its own), then notifies.
    virtual void _follow();
    void _bump();

    QPointer<AppController> _controller;

private:
    QPointer<LanDiscovery> _discovery;
    int _revision = 0;
    bool _followsContacts = true;
};
