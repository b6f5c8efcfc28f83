#pragma once

#include "method_channel.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QWindow>

// Paths of files shared into the app that wait for the app logic; one list for the whole
// process, outliving the window.
QStringList &PendingSharedPaths();

// The host side of "corvane/share": delivers the pending paths to the app logic with "shared",
// one call at a time, 300 ms after they arrive. An error or not-implemented answer (for example
// before the app listens) puts them back in front and tries again every 500 ms, until 120
// deliveries in a row have failed.
class ShareReceiver : public QObject {
    Q_OBJECT

public:
    static const QString kChannel; // "corvane/share"
    static constexpr int kArrivalDelayMs = 300;
    static constexpr int kRetryDelayMs = 500;
    static constexpr int kMaxFailures = 120;

    ShareReceiver(BinaryMessenger *messenger, QWindow *window);
    ~ShareReceiver() override;

    // A list that a later start handed over: the window comes forward, and delivery starts
    // again even after it had given up.
    void HandleForwarded(const QByteArray &payload);
    void DeliverShared();
    void Requeue(const QStringList &paths);

    bool inFlight() const { return _inFlight; }
    int failures() const { return _failures; }

private:
    void _schedule(int delayMs);

    QPointer<BinaryMessenger> _messenger;
    QPointer<QWindow> _window;
    QTimer _timer;
    bool _inFlight = false;
    int _failures = 0;
};
