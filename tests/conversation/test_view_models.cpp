// The view models on real controllers: two devices in one process over loopback HTTP. Each model
// runs under QAbstractItemModelTester and must follow a change by rows, never by a reset.
#include "chats_model.h"
#include "log_model.h"
#include "nearby_model.h"
#include "search_model.h"
#include "test_devices.h"
#include "thread_model.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

using namespace testing_devices;

namespace {
// What a model reported while one change went through it.
struct Seen {
    explicit Seen(QAbstractItemModel *model)
        : tester(model, QAbstractItemModelTester::FailureReportingMode::QtTest),
          resets(model, &QAbstractItemModel::modelReset),
          inserted(model, &QAbstractItemModel::rowsInserted),
          removed(model, &QAbstractItemModel::rowsRemoved),
          moved(model, &QAbstractItemModel::rowsMoved),
          changed(model, &QAbstractItemModel::dataChanged) {}
    QAbstractItemModelTester tester;
    QSignalSpy resets, inserted, removed, moved, changed;
};

enum class Model { thread, chats, nearby, search, log };
} // namespace

Q_DECLARE_METATYPE(Model)

class TestViewModels : public QObject {
    Q_OBJECT

private slots:
    void followsChangesByRows_data() {
        QTest::addColumn<Model>("model");
        QTest::addColumn<QString>("change");
        // What the model must report: inserted, removed, moved or changed, and the row.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("role"); // for "changed": a role it must name; 0 for any

        QTest::newRow("thread: a text arrives on top") << Model::thread << "receive"
                                                       << "inserted" << 0 << 0;
        QTest::newRow("thread: a reaction changes one row")
            << Model::thread << "react"
            << "changed" << 1 << int(ThreadModel::ReactionsRole);
        QTest::newRow("thread: an edit changes one row")
            << Model::thread << "edit"
            << "changed" << 1 << int(ThreadModel::TextRole);
        QTest::newRow("thread: delete for me removes the row") << Model::thread << "hide"
                                                               << "removed" << 1 << 0;
        QTest::newRow("thread: reading changes the row")
            << Model::thread << "read"
            << "changed" << 0 << int(ThreadModel::ReadRole);
        QTest::newRow("thread: a transfer's progress changes its row")
            << Model::thread << "file" << "changed" << 0 << int(ThreadModel::ProgressRole);
        QTest::newRow("chats: a new message moves its chat to the top")
            << Model::chats << "receiveOlder"
            << "moved" << 1 << 0;
        QTest::newRow("chats: a new chat is inserted") << Model::chats << "newChat"
                                                       << "inserted" << 0 << 0;
        QTest::newRow("chats: muting changes one row")
            << Model::chats << "mute"
            << "changed" << 0 << int(ChatsModel::MutedRole);
        QTest::newRow("nearby: a device that goes is removed") << Model::nearby << "peerLeaves"
                                                               << "removed" << 1 << 0; // Ada, Cy
        QTest::newRow("search: a new match is inserted") << Model::search << "receive"
                                                         << "inserted" << 0 << 0;
        QTest::newRow("log: a line is appended") << Model::log << "log"
                                                 << "inserted" << -1 << 0;
        QTest::newRow("log: the line beyond 300 removes the oldest") << Model::log << "log301"
                                                                     << "removed" << 0 << 0;
    }

    void followsChangesByRows() {
        QFETCH(Model, model);
        QFETCH(QString, change);
        QFETCH(QString, kind);
        QFETCH(int, row);
        QFETCH(int, role);

        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada"), b(network, "b", "Bo");
        auto c = std::make_unique<Node>(network, "c", "Cy");
        meet({&a, &b, c.get()});
        // b holds a chat with Cy (older) and one with Ada (newer, two texts).
        await((*c)->sendText(b.id(), "hello from cy"));
        await(a->sendText(b.id(), "first"));
        await(a->sendText(b.id(), "second"));
        QVERIFY(eventually([&] { return b->thread(a.id()).size() == 2; }));
        QVERIFY(eventually([&] { return b->thread(c->id()).size() == 1; }));

        std::unique_ptr<QAbstractItemModel> m;
        switch (model) {
        case Model::thread: {
            auto *t = new ThreadModel;
            t->setController(b.c.get());
            t->setConversationId(a.id());
            m.reset(t);
            break;
        }
        case Model::chats: {
            auto *t = new ChatsModel;
            t->setController(b.c.get());
            m.reset(t);
            break;
        }
        case Model::nearby: {
            auto *t = new NearbyModel;
            t->setController(b.c.get());
            m.reset(t);
            QTRY_COMPARE(t->count(), 2);
            break;
        }
        case Model::search: {
            auto *t = new SearchModel;
            t->setController(b.c.get());
            t->setQuery("news");
            m.reset(t);
            break;
        }
        case Model::log: {
            auto *t = new LogModel;
            t->setController(b.c.get());
            m.reset(t);
            break;
        }
        }
        const int before = m->rowCount();
        Seen seen(m.get());

        const auto oldest = [&] { return b->thread(a.id()).first(); };
        if (change == "receive") {
            await(a->sendText(b.id(), "news"));
            QVERIFY(eventually([&] { return b->thread(a.id()).size() == 3; }));
        } else if (change == "file") {
            QTemporaryDir files;
            QFile file(files.path() + "/big.bin");
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.write(QByteArray(8 * 1024 * 1024, 'x')) > 0);
            file.close();
            await(a->sendFile(b.id(), file.fileName()));
            QVERIFY(eventually([&] {
                const auto last = b->thread(a.id()).last();
                return last->isFile() && last->filePath.has_value();
            }));
        } else if (change == "react") {
            const QString target = oldest()->id;
            await(b->react(b->messageById(target), "👍"));
        } else if (change == "edit") {
            await(a->editMessage(a->thread(b.id()).first(), "first, edited"));
            QVERIFY(eventually([&] { return oldest()->editedText.has_value(); }));
        } else if (change == "hide") {
            await(b->deleteForMe(oldest()));
        } else if (change == "read") {
            await(b->markRead(a.id()));
        } else if (change == "receiveOlder") {
            await((*c)->sendText(b.id(), "again"));
            QVERIFY(eventually([&] { return b->thread(c->id()).size() == 2; }));
        } else if (change == "newChat") {
            Node d(network, "d", "Di");
            meet({&b, &d});
            await(d->sendText(b.id(), "hi"));
            QVERIFY(eventually([&] { return !b->thread(d.id()).isEmpty(); }));
            QTRY_COMPARE(m->rowCount(), before + 1);
        } else if (change == "mute") {
            await(b->setMuted(a.id(), true));
        } else if (change == "peerLeaves") {
            c.reset();
        } else if (change == "log") {
            b->log("one more line");
        } else if (change == "log301") {
            while (b->logLines.size() < 300)
                b->log("filler");
            QTest::qWait(0);
            seen.inserted.clear();
            seen.removed.clear();
            b->log("the 301st line");
            QCOMPARE(m->rowCount(), 300);
        }

        QSignalSpy *spy = kind == "inserted"  ? &seen.inserted
                          : kind == "removed" ? &seen.removed
                          : kind == "moved"   ? &seen.moved
                                              : &seen.changed;
        QTRY_VERIFY(!spy->isEmpty());
        QCOMPARE(seen.resets.size(), 0);
        const int expectedRow = row < 0 ? m->rowCount() - 1 : row;
        if (kind == "changed") {
            bool found = false;
            for (const auto &args : std::as_const(*spy)) {
                const auto topLeft = args.at(0).value<QModelIndex>();
                const auto roles = args.at(2).value<QList<int>>();
                // Progress comes as a change of the progress alone, not of the whole attachment.
                const bool exact = role != ThreadModel::ProgressRole || roles == QList<int>{role};
                if (topLeft.row() == expectedRow && (role == 0 || roles.contains(role)) && exact)
                    found = true;
                // One item's change is one row, not the whole list.
                QCOMPARE(args.at(1).value<QModelIndex>().row(), topLeft.row());
            }
            QVERIFY2(found, "the changed row was not reported with its role");
        } else {
            QCOMPARE(spy->first().at(1).toInt(), expectedRow);
        }
    }
};

QTEST_MAIN(TestViewModels)
#include "test_view_models.moc"
