#pragma once

// What a request whose seal opened may teach about its sender. The routes that hear from a
// peer share these, so that the rule lives in one place.
#include "peer_toolkit.h"

#include <QJsonValue>

#include <optional>

class AppController;

namespace peerkit {
// Records that `sender` was heard from, keeping of the request only what its seal vouches for.
// `sealedName` is the sender's name as its sealed body gave it when that body was news (an item
// stored just now, an offer not sent before); without one a known contact keeps its name.
QCoro::Task<> heardSealed(AppController *controller, Sender sender,
                          std::optional<QString> sealedName);

// The name ("senderName") that an item handed over by its own author gives, or none.
std::optional<QString> authorNameOf(const QJsonValue &msg, const QString &from);
} // namespace peerkit
