#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "app_controller.h"

#include <memory>

struct SharedPayload;

// What the app root needs of the world outside QML: the host's requests to open a conversation,
// the files shared into the app, the app lock and the app's life cycle. The root owns one.
class RootState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(AppController *controller READ controller WRITE setController NOTIFY
                   controllerChanged REQUIRED)
    Q_PROPERTY(bool locked READ locked NOTIFY lockChanged)
    Q_PROPERTY(QString lifecycle READ lifecycle NOTIFY lifecycleChanged)

public:
    explicit RootState(QObject *parent = nullptr);
    ~RootState() override;

    AppController *controller() const { return _controller; }
    void setController(AppController *controller);
    bool locked() const;
    QString lifecycle() const;

    // Runs at start and on every return to the foreground; callers do not wait for it.
    Q_INVOKABLE void onVisible();
    // Closes every open popup (sheet, dialog, menu) under `root`, except the layers that mark
    // themselves `persistent`.
    Q_INVOKABLE void closePopups(QObject *root);
    // Makes this root the one that files and text shared into the running app are opened in
    // (every root does so when it is made).
    Q_INVOKABLE void listenForShares();
    // A payload from a map as the host would send it ({items, paths, text}), for the share-target
    // screen; undefined when it carries nothing usable or is malformed.
    Q_INVOKABLE QVariant payloadFrom(const QVariantMap &value) const;
    // Follows the window's visibility: minimised or hidden is away, for the app lock. Inside the
    // host it is the host window's, as the engine's view tells it.
    Q_INVOKABLE void watchWindow(QObject *window);

signals:
    void controllerChanged();
    void lockChanged();
    void lifecycleChanged();
    // A conversation to open on top of the home screen (a tapped notification, a launch).
    void openRequested(const QString &conversationId);
    // Files and text shared into the app: a std::shared_ptr<const SharedPayload>, passed on to
    // the share-target screen as it is.
    void shareRequested(const QVariant &payload);

private:
    QCoro::Task<> _onVisible();
    void _onLifecycle(const QString &state);
    void _openShare(std::shared_ptr<SharedPayload> payload);

    // Away is any of: the window minimised or hidden, the desktop session locked, the platform's
    // life cycle hidden or paused. The lock hears of the first going and the last return.
    void _setAway(bool &flag, bool value);

    QPointer<AppController> _controller;
    bool _windowAway = false;
    bool _sessionAway = false;
    bool _lifecycleAway = false;
    bool _loggedLocked = false;
    bool _notificationsAsked = false;
    int _observer = -1;
};
