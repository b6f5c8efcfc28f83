#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

// One call, drop-in or walkie-talkie session. Calls are not built yet, so none is ever current.
class Call : public QObject {
    Q_OBJECT
public:
    QString id;
    bool walkie = false;
    bool incoming = false;

    QCoro::Task<> hangUp();

signals:
    void changed();
};
