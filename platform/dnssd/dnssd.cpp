#include "dnssd.h"

std::optional<QString> txtValue(const DnsSdTxt &txt, const QByteArray &key) {
    for (const auto &entry : txt) {
        // Keys are compared without regard to case, as DNS-SD defines them.
        if (entry.first.compare(key, Qt::CaseInsensitive) == 0)
            return QString::fromUtf8(entry.second);
    }
    return std::nullopt;
}

DnsSdError::DnsSdError(const QString &message) : std::runtime_error(message.toStdString()) {}
