/*
 * Delivers shared file paths to the app logic from a pending list that belongs to the process, not
 * to a window. A single-shot timer leads to DeliverShared, which takes the whole list and sends it
 * as one call, with no second call while one is out. The reply either resets the failure count or
 * puts the paths back for another try. The list has no lock, so its users must stay on one thread.
 */
#include "share_receiver.h"

#include "method_codec.h"
#include "single_instance.h"

const QString ShareReceiver::kChannel = QStringLiteral("corvane/share");

QStringList &PendingSharedPaths() {
    static QStringList paths;
    return paths;
}

namespace {
void PutBack(const QStringList &paths) {
    // Returned paths go in front to keep the order of arrival: if "a" failed while "b" came in,
    // the list becomes "a", "b".
    PendingSharedPaths() = paths + PendingSharedPaths();
}
} // namespace

ShareReceiver::ShareReceiver(BinaryMessenger *messenger, QWindow *window)
    : _messenger(messenger), _window(window) {
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, &ShareReceiver::DeliverShared);
    SetForwardedPathsHandler([this](const QByteArray &payload) { HandleForwarded(payload); });
    if (!PendingSharedPaths().isEmpty())
        _schedule(kArrivalDelayMs);
}

ShareReceiver::~ShareReceiver() {
    SetForwardedPathsHandler({});
}

void ShareReceiver::HandleForwarded(const QByteArray &payload) {
    ParseForwardedPaths(payload);
    if (_window) {
        if (_window->windowStates() & Qt::WindowMinimized)
            _window->showNormal();
        _window->raise();
        _window->requestActivate();
    }
    if (!PendingSharedPaths().isEmpty()) {
        // A new arrival grants a fresh set of tries, also after the retries had run out.
        _failures = 0;
        _schedule(kArrivalDelayMs);
    }
}

void ShareReceiver::_schedule(int delayMs) {
    _timer.start(delayMs);
}

void ShareReceiver::DeliverShared() {
    if (_inFlight || PendingSharedPaths().isEmpty())
        return;
    // Emptied before sending, so paths that arrive during the call form the next batch instead of
    // being sent twice.
    const QStringList paths = std::exchange(PendingSharedPaths(), {});
    if (!_messenger) {
        Requeue(paths);
        return;
    }
    _inFlight = true;
    const QByteArray call = StandardMethodCodec::encodeMethodCall(
        {QStringLiteral("shared"), QVariantMap{{QStringLiteral("paths"), paths}}});
    // The reply may come after this object is gone; the guarded pointer is then null, and only the
    // process-wide list is touched.
    QPointer<ShareReceiver> self(this);
    _messenger->send(kChannel, call, [self, paths](const QByteArray &reply) {
        bool delivered = false;
        try {
            // A reply that cannot be decoded throws and leaves the flag false, so it counts as a
            // failure.
            delivered = StandardMethodCodec::decodeEnvelope(reply).kind == MethodResponse::Success;
        } catch (const MethodCodecError &) {
        }
        if (!self) {
            // The window went while the call was out; the paths wait for the next one.
            if (!delivered)
                PutBack(paths);
            return;
        }
        if (!delivered) {
            self->Requeue(paths);
            return;
        }
        self->_inFlight = false;
        self->_failures = 0;
        if (!PendingSharedPaths().isEmpty())
            self->_schedule(kArrivalDelayMs);
    });
}

void ShareReceiver::Requeue(const QStringList &paths) {
    _inFlight = false;
    PutBack(paths);
    ++_failures;
    // At the limit the timer is not started again, but the paths stay in the list for a later
    // arrival or a new receiver.
    if (_failures < kMaxFailures)
        _schedule(kRetryDelayMs);
}
