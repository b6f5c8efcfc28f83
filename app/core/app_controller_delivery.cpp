// Delivery state of outgoing items.
#include "app_controller.h"

#include "async.h"
#include "relay/relay.h"

void AppController::_recomputeStatus(Message &message) {
    const auto it = deliveries.constFind(message.id);
    if (it == deliveries.constEnd() || it->isEmpty()) {
        if (message.outgoing && message.status == MessageStatus::pending)
            message.status = MessageStatus::delivered;
        return;
    }
    const auto &list = *it;
    message.recipientCount = list.size();
    message.deliveredCount = static_cast<int>(std::count_if(
        list.begin(), list.end(), [](const Delivery &d) { return d.state == QLatin1String("done"); }));
    message.relayName.reset();
    const auto any = [&](const char *state) {
        return std::find_if(list.begin(), list.end(), [&](const Delivery &d) {
            return d.state == QLatin1String(state);
        });
    };
    if (any("pending") != list.end()) {
        message.status = MessageStatus::pending;
    } else if (any("failed") != list.end()) {
        message.status = MessageStatus::failed;
    } else if (const auto relayed = any("relayed"); relayed != list.end()) {
        message.status = MessageStatus::pending;
        message.relayName = nameOf(relayed->relayId.value_or(QString()), QStringLiteral("a relay"));
    } else {
        message.status = MessageStatus::delivered;
    }
}

QSet<QString> AppController::_pendingRecipients() const {
    QSet<QString> out;
    for (const auto &list : deliveries) {
        for (const auto &delivery : list) {
            if (delivery.state == QLatin1String("pending"))
                out.insert(delivery.recipientId);
        }
    }
    return out;
}

bool AppController::_hasRelayed(const QString &peerId) const {
    for (const auto &list : deliveries) {
        for (const auto &delivery : list) {
            if (delivery.state == QLatin1String("relayed") &&
                (delivery.relayId == peerId || delivery.recipientId == peerId))
                return true;
        }
    }
    return false;
}

void AppController::_checkHeldSoon() {
    if (heldCheck)
        return;
    const bool anyRelayed = std::any_of(deliveries.begin(), deliveries.end(), [](const auto &list) {
        return std::any_of(list.begin(), list.end(),
                           [](const Delivery &d) { return d.state == QLatin1String("relayed"); });
    });
    if (!anyRelayed)
        return;
    heldCheck = new QTimer(this);
    heldCheck->setSingleShot(true);
    connect(heldCheck, &QTimer::timeout, this, [this] {
        struct Done {
            static QCoro::Task<> run(AppController *self) {
                try {
                    co_await self->relays().checkHeld();
                } catch (...) {
                    self->heldCheck->deleteLater();
                    self->heldCheck = nullptr;
                    throw;
                }
                self->heldCheck->deleteLater();
                self->heldCheck = nullptr;
            }
        };
        spawn(Done::run(this));
    });
    heldCheck->start(2000);
}

QCoro::Task<> AppController::_flush(QString recipientId) {
    // Delivery lanes come with the HTTP client: until then pending deliveries stay pending and are
    // found again in the store at the next start.
    Q_UNUSED(recipientId);
    co_return;
}
