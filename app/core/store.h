#pragma once

#include "models.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QString>

#include <memory>
#include <stdexcept>

class QThreadPool;
struct StoreLoading;

// The stored messages as start-up files them: by time, oldest first, and by id; the items each
// conversation's thread shows, the changes of other items ("op" and "hide") and the items with a
// timer, each in time order. They are filed on the store's side, beside the read, so that the
// event loop only takes them over. Every pointer shares one block that holds them all.
struct StoredMessages {
    QList<std::shared_ptr<Message>> byTime;
    QHash<QString, std::shared_ptr<Message>> byId;
    QHash<QString, QList<std::shared_ptr<Message>>> threads;
    QList<std::shared_ptr<Message>> changes;
    QList<std::shared_ptr<Message>> expiring;
};

// A failed database step: SQLite's own message, or our refusal to open a file that is not ours.
class StoreError : public std::runtime_error {
public:
    explicit StoreError(const QString &message);
    QString message() const;
};

// The chat data of this device in "corvane.db", and the "files" folder beside it.
//
// Every statement runs on one private worker thread, one at a time and in the order of the
// calls, so a write issued before a read is seen by that read. Each operation completes on the
// caller's event loop; a failing statement throws StoreError in the awaiting coroutine. An
// operation whose store is destroyed before its answer reaches the loop never completes: what
// awaits it belongs to the store's owner, which is going too.
class Store {
public:
    static constexpr int schemaVersion = 6;

    static QString baseDir();
    static void initFactory();
    static QCoro::Task<std::shared_ptr<Store>> open();
    static QCoro::Task<std::shared_ptr<Store>> openAt(QString folder);

    // The open of openAt, with the store at hand before the open has completed: what is asked
    // of it meanwhile runs on the worker right after the open (and fails if the open failed),
    // without waiting for the caller's event loop to take note of the open first. `opened`
    // completes with the outcome of the open itself, as openAt does.
    struct Opening {
        std::shared_ptr<Store> store;
        QCoro::Task<> opened;
    };
    static Opening beginOpenAt(QString folder);

    // The open of beginOpenAt with every stored table asked for at once, in the order start-up
    // takes them in; the worker reads them right after the open.
    static std::shared_ptr<StoreLoading> beginLoadAt(QString folder);

    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;
    // Finishes the queued work and closes the connection on the worker.
    ~Store();

    QString filesDir() const;

    QCoro::Task<QList<Contact>> contacts();
    // A row that cannot be read (a message with a status no version wrote, a group whose members
    // are not an object) is left out and left alone in the file, so that one damaged row does
    // not take every conversation with it; takeSkipped() tells which.
    QCoro::Task<QList<Group>> groups();
    QCoro::Task<QList<Message>> messages(); // by ts, oldest first
    // What the loads above and beginLoadAt's left out since the last call, one text per row.
    QStringList takeSkipped();
    QCoro::Task<QList<Delivery>> deliveries();

    QCoro::Task<> saveContact(Contact c);
    QCoro::Task<> saveGroup(Group g);
    QCoro::Task<> saveDelivery(Delivery d);
    // saveDelivery and then updateMessage, in one transaction.
    QCoro::Task<> saveDeliveryOf(Delivery d, Message m);
    // insertMessage of `m`, saveDelivery of each of `list` and updateMessage of `updated`, in
    // one transaction: an item queued to its recipients costs one commit, and a crash leaves
    // either all of it or nothing. False when a row with that id was already stored.
    QCoro::Task<bool> insertQueued(Message m, QList<Delivery> list, Message updated);
    // False when a row with that id is already stored (the message was seen before).
    QCoro::Task<bool> insertMessage(Message m);
    QCoro::Task<> updateMessage(Message m);
    QCoro::Task<> markRead(QString conversationId);
    // Removes the message and its deliveries together.
    QCoro::Task<> deleteMessage(QString id);

    // Builds the path only; nothing on disk is touched. The result always names a file directly
    // inside filesDir(), whatever the id and name hold.
    QString attachmentPath(const QString &messageId, const QString &name) const;

    // A consistent copy of the whole database at `path`, replacing what is there.
    QCoro::Task<> copyDatabaseTo(QString path);
    // The same copy made page by page with SQLite's online backup, which is much cheaper than
    // rebuilding every table and index; the copy is a single file (no write-ahead log).
    QCoro::Task<> backupDatabaseTo(QString path);

    class Connection; // lives on the worker

private:
    explicit Store(QString filesDir);

    // The messages as start-up files them, and the deliveries as lists by message id (each in
    // the order read): the two tables read side by side.
    struct MessagesAndDeliveries {
        QCoro::Task<StoredMessages> messages;
        QCoro::Task<QHash<QString, QList<Delivery>>> deliveries;
    };
    MessagesAndDeliveries messagesAndDeliveries();
    using SharedMessages = std::pair<StoredMessages, QStringList>;
    // The messages a read gave, the rows it left out kept for takeSkipped().
    QCoro::Task<StoredMessages> _sharedMessages(QCoro::Task<SharedMessages> read);

    std::unique_ptr<QThreadPool> _worker;
    std::unique_ptr<Connection> _db;
    QString _filesDir;
    QStringList _skipped;
};

// What Store::beginLoadAt asked for.
struct StoreLoading {
    Store::Opening opening;
    QCoro::Task<QList<Contact>> contacts;
    QCoro::Task<QList<Group>> groups;
    QCoro::Task<StoredMessages> messages;
    QCoro::Task<QHash<QString, QList<Delivery>>> deliveries;

    // Awaits what is still under way and drops its outcome. A load that is given up is settled
    // before the last hold on it goes, since the reads finish on the store.
    QCoro::Task<> settle();
};

// `count` secure random bytes as lowercase hexadecimal (16 characters by default).
QString newId(int count = 8);
bool isGroupId(const QString &id);
