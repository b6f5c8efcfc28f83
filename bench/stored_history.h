#pragma once

// The stored history the screens' benchmarks start from: 200 contacts and 20 groups, with
// 100,000 text messages among them (1,000 in the quick mode), written into a device's database
// before it starts.
#include "bench_quick.h"
#include "store.h"
#include "test_env.h"

#include <functional>

// Writes the history into the database under `supportDir` and gives the conversation ids,
// contacts first. `conversationOf(i, ids)` names the conversation of the i-th message.
inline QList<QString>
storeHistory(const QString &supportDir,
             const std::function<QString(int, const QList<QString> &)> &conversationOf) {
    auto store = await(Store::openAt(supportDir));
    const qint64 base = 1'800'000'000'000;
    QList<QString> conversations;
    for (int i = 0; i < 200; ++i) {
        Contact contact;
        contact.id = newId(16);
        contact.name = QStringLiteral("Person %1").arg(i);
        await(store->saveContact(contact));
        conversations.append(contact.id);
    }
    for (int i = 0; i < 20; ++i) {
        Group group;
        group.id = QStringLiteral("g_") + newId();
        group.name = QStringLiteral("Group %1").arg(i);
        group.members.insert(conversations[i], QStringLiteral("Person %1").arg(i));
        await(store->saveGroup(group));
        conversations.append(group.id);
    }
    const int messages = benchSize(100'000, 1'000);
    for (int i = 0; i < messages; ++i) {
        const QString conv = conversationOf(i, conversations);
        Message m(newId(), conv, i % 2 == 0, QStringLiteral("text"), base + i,
                  MessageStatus::delivered, conv,
                  QStringLiteral("Message number %1 about the weather and lunch").arg(i));
        await(store->insertMessage(m));
    }
    return conversations;
}
