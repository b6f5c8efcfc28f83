#pragma once

#include <QCoro/QCoroTask>
#include <QObject>

class AppController;
class HttpRequest;

// Browser access. Not built yet: it reads whether it was enabled and serves no browser.
class WebAccess : public QObject {
    Q_OBJECT
public:
    explicit WebAccess(AppController &controller);

    QCoro::Task<> load();
    bool enabled() const { return _enabled; }
    // Takes the requests meant for browsers and answers them; there are none yet.
    bool handle(HttpRequest &request);

signals:
    void changed();

private:
    AppController &_controller;
    bool _enabled = false;
};
