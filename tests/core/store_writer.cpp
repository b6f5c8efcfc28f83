// Writes to a store without pause until it is killed, printing the number of each step once
// the store has finished it. The store test kills it at an arbitrary moment and then checks
// that the database is intact and holds every step it was told about.
//
// Usage: store_writer <folder> <first number>

#include "models.h"
#include "store.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include <cstdio>
#include <exception>

namespace {

QCoro::Task<int> writeForever(QString folder, qint64 first) {
    try {
        std::shared_ptr<Store> store = co_await Store::openAt(folder);
        for (qint64 i = first;; ++i) {
            const QString id = QStringLiteral("w%1").arg(i);
            const QString peer = QStringLiteral("peer%1").arg(i % 3);
            Message m(id, peer, true, QStringLiteral("text"), i, MessageStatus::pending,
                      QStringLiteral("me"), QStringLiteral("message number %1").arg(i));
            co_await store->insertMessage(m);
            co_await store->saveDelivery(Delivery::fromStored(id, peer, QStringLiteral("pending")));
            if (i % 5 == 4) {
                co_await store->deleteMessage(id);
            } else if (i % 5 == 2) {
                m.status = MessageStatus::delivered;
                co_await store->updateMessage(m);
                co_await store->saveDelivery(
                    Delivery::fromStored(id, peer, QStringLiteral("done")));
            }
            std::printf("%lld\n", static_cast<long long>(i));
            std::fflush(stdout);
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "store_writer: %s\n", e.what());
    }
    co_return 1;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: store_writer <folder> <first number>\n");
        return 2;
    }
    Store::initFactory();
    return QCoro::waitFor(writeForever(args.at(1), args.at(2).toLongLong()));
}
