#pragma once

#include "environment.h"
#include "licences.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

class AppController;
class EngineView;
class QQmlComponent;
class QQmlEngine;

// The app's root view. Its component is compiled when it is first asked for (whether it is
// ready, or to show it), which the app's start does once the controller listens, so that the
// device can be reached while the window is made; it is created with its controller. A root
// that is a window is drawn into the engine's view; a root item gets a window of its own there.
// Without a view (tests) the root shows as a window of its own.
class AppRoot : public QObject {
    Q_OBJECT

public:
    AppRoot(const QUrl &url, EngineView *view);
    ~AppRoot() override;

    // Compile the root when it was not yet.
    bool ready();
    QString errorString();
    QQmlEngine *engine() const { return _engine; }
    QObject *root() const { return _root; }

    // Creates the root with the controller; the root view then lives as long as the controller.
    // None when the root does not load.
    QObject *show(AppController *controller);

private:
    QQmlComponent *_compiled();

    QQmlEngine *_engine;
    QQmlComponent *_component;
    QUrl _url;
    QPointer<EngineView> _view;
    QPointer<QObject> _root;
};
// The root view of the app logic.
inline constexpr auto kRootView = "qrc:/Tolvia/Conversation/CorvaneApp.qml";

struct RunningApp {
    AppController *controller = nullptr;
    QQmlEngine *engine = nullptr;
    QObject *root = nullptr;
};

// The entry of the app logic: staged restore, app lock, launch arguments, controller (started
// without waiting), error capture and the root view. Completes when the root view runs.
// It takes the root view, which then goes with the controller.
QCoro::Task<RunningApp> appMain(QStringList arguments, Environment env, AppRoot *root);
