#pragma once

#include <QCoro/QCoroTask>
#include <QString>

// The app side of the host's ringer channel "corvane/ringer": the looping ring of an incoming
// call and the short sounds of walkie-talkies. It talks on the messenger attached to Background;
// without one, nothing sounds and every operation completes.
class Ringer {
public:
    static const QString kChannel; // "corvane/ringer"

    // Complete when the host has answered; fail when it answers an error or not implemented.
    static QCoro::Task<> start();
    static QCoro::Task<> stop();
    // A short sound: "start" when talk is pressed, "end" when it is released or a walkie-talkie
    // ends, "open" when a walkie-talkie connects. A sound is never worth a failure: it never
    // fails.
    static QCoro::Task<> chirp(QString kind);
};
