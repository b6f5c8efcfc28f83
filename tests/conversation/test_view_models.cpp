// The view models on real controllers: two devices in one process over loopback HTTP. Each model
// runs under QAbstractItemModelTester and must follow a change by rows, never by a reset.
#include "chat_tools.h"
#include "chat_view.h"
#include "chats_model.h"
#include "group_view.h"
#include "home_view.h"
#include "log_model.h"
#include "media_view.h"
#include "nearby_model.h"
#include "relay_view.h"
#include "search_model.h"
#include "test_devices.h"
#include "text_match.h"
#include "thread_model.h"

#include <QAbstractItemModelTester>
#include <QDateTime>
#include <QSignalSpy>
#include <QTemporaryDir>

using namespace testing_devices;

namespace {
// What a model reported while one change went through it.
struct Seen {
    // The tester and the spies hook on here, so they record what happens from this point on. Build
    // it after the model has been filled, or the signals of the set-up would be counted with those
    // of the change.
    explicit Seen(QAbstractItemModel *model)
        : tester(model, QAbstractItemModelTester::FailureReportingMode::QtTest),
          resets(model, &QAbstractItemModel::modelReset),
          inserted(model, &QAbstractItemModel::rowsInserted),
          removed(model, &QAbstractItemModel::rowsRemoved),
          moved(model, &QAbstractItemModel::rowsMoved),
          changed(model, &QAbstractItemModel::dataChanged) {}
    // With the QtTest mode a broken model rule, such as a row count that does not fit the rows
    // announced, counts as a failure of the test that is running.
    QAbstractItemModelTester tester;
    // The argument lists are read by position. For rowsInserted, rowsRemoved and rowsMoved, 1 is
    // the first row concerned, for a move the row it starts from. For dataChanged, 0 and 1 are the
    // corner indexes and 2 is the list of roles.
    QSignalSpy resets, inserted, removed, moved, changed;
};

// Both log values stand for a LogModel. They differ in the flag given to setNewestFirst, which
// decides at which end a new line is expected.
enum class Model { thread, chats, nearby, search, log, logNewestFirst };
} // namespace

// Lets a Model travel through the test data table, where addColumn and QFETCH look types up in
// Qt's meta-type system. It stands outside the unnamed namespace because the macro specialises a
// template in Qt's own scope.
Q_DECLARE_METATYPE(Model)

class TestViewModels : public QObject {
    Q_OBJECT

private slots:
    // Matches are found on lower-case forms and marked on the original text, whose length can
    // differ from the lowered one.
    void marksMatchesOnTheOriginalText_data() {
        // The values streamed into each newRow must follow the order and types of these columns.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("shown");
        // Start and length are flattened into one list of ints, so that a plain QCOMPARE can
        // compare all marks at once.
        QTest::addColumn<QList<int>>("marks"); // start, length, start, length, ...

        // The two runs of x lie on either side of the point where the shown text gets cut: a match
        // at 40 still shows the text from its start, one at 45 does not.
        const QString xs40(40, QLatin1Char('x'));
        const QString xs45(45, QLatin1Char('x'));
        QTest::newRow("one match") << "Hello World"
                                   << "world"
                                   << "Hello World" << QList<int>{6, 5};
        QTest::newRow("every case of it") << "abc ABC aBc"
                                          << "abc"
                                          << "abc ABC aBc" << QList<int>{0, 3, 4, 3, 8, 3};
        // The search goes on behind the match it found. After "aa" at 0 a single "a" is left, so
        // there is no second mark at 1.
        QTest::newRow("no overlap") << "aaa"
                                    << "aa"
                                    << "aaa" << QList<int>{0, 2};
        // The line feed is replaced by one blank, not dropped, so the length stays and "two" still
        // starts at 4.
        QTest::newRow("line feeds are blanks") << "one\ntwo"
                                               << "two"
                                               << "one two" << QList<int>{4, 3};
        // An empty string is contained in any text, so this case has to be told apart. The last
        // check of the test expects matchesLower to say no here as well.
        QTest::newRow("empty query marks nothing") << "Hello"
                                                   << ""
                                                   << "Hello" << QList<int>{};
        QTest::newRow("no match") << "Hello"
                                  << "bye"
                                  << "Hello" << QList<int>{};
        // "İ" lowers to two units: what follows it sits one further on in the lowered form.
        QTest::newRow("İ before the match") << "Visit İstanbul and İzmir"
                                            << "İzmir"
                                            << "Visit İstanbul and İzmir" << QList<int>{19, 5};
        // Each "İstanbul" takes 9 units when lowered but 8 in the original, so the marks have
        // length 8. The second one starts at 10, behind the 8 units of the first, the comma and
        // the blank.
        QTest::newRow("İ in the match") << "İstanbul, İSTANBUL"
                                        << "İstanbul"
                                        << "İstanbul, İSTANBUL" << QList<int>{0, 8, 10, 8};
        // Lower-casing does not fold "ß" into "ss", so "STRASSE" is no match. The mark starts at
        // 8, behind its 7 letters and the blank.
        QTest::newRow("ß stays ß") << "STRASSE Straße"
                                   << "straße"
                                   << "STRASSE Straße" << QList<int>{8, 6};
        // The second word has "ö" where the query has "o". Accents count, so the first word alone
        // is marked.
        QTest::newRow("capital ẞ lowers to ß") << "GROẞE Größe"
                                               << "große"
                                               << "GROẞE Größe" << QList<int>{0, 5};
        // Positions count UTF-16 units, not characters: the emoji takes 2 and the blank 1, which
        // puts "hi" at 3.
        QTest::newRow("a pair of surrogates before") << "😀 hi"
                                                     << "hi"
                                                     << "😀 hi" << QList<int>{3, 2};
        QTest::newRow("match at 40: from the start")
            << xs40 + "match"
            << "match" << xs40 + "match" << QList<int>{40, 5};
        // Of the 45 units before the match the last 30 are kept, and the 15 in front of them give
        // way to a single "…". The mark therefore moves from 45 to 1 + 30 = 31.
        QTest::newRow("match at 45: from 30 before")
            << xs45 + "match"
            << "MATCH" << QStringLiteral("…") + QString(30, 'x') + "match" << QList<int>{31, 5};
    }
    // Runs once for each row of the data above. It checks the text and its marks, then that the
    // plain yes-or-no search agrees with them.
    void marksMatchesOnTheOriginalText() {
        QFETCH(QString, text);
        QFETCH(QString, query);
        QFETCH(QString, shown);
        QFETCH(QList<int>, marks);
        const MarkedText marked = markMatches(text, query);
        QCOMPARE(marked.text, shown);
        QList<int> got;
        // Puts the pairs into the flat form of the marks column.
        for (const auto &[start, length] : marked.marks)
            got << start << length;
        QCOMPARE(got, marks);
        // Ties the two searches together: a text counts as a match exactly when it gets at least
        // one mark. The query goes in as typed, so "MATCH" must find "match" here too.
        QCOMPARE(matchesLower(text, query), !marks.isEmpty());
    }
    void styledTextEscapesAndMarks() {
        // Marks are positions in the unescaped text, so the text has to be escaped piece by piece
        // around them. Here x is at 7 in the plain text but at 17 once the brackets and the
        // ampersand are escaped. The query is a capital X, while the x shown keeps its own case.
        QCOMPARE(markedStyledText(markMatches("a<b> & x", "X"), "#112233"),
                 QStringLiteral("a&lt;b&gt; &amp; <b><font color=\"#112233\">x</font></b>"));
    }
    void videoClock_data() {
        // The time is passed as a double, so the fraction of a second has to be dropped on the way
        // to the text.
        QTest::addColumn<double>("ms");
        QTest::addColumn<QString>("text");
        QTest::newRow("nothing") << 0.0 << "0:00";
        // One millisecond short of a minute still reads 0:59: seconds are cut off, not rounded up.
        QTest::newRow("seconds") << 59999.0 << "0:59";
        // 65 seconds are 1 minute and 5 seconds. The leading part has no zero in front, the
        // seconds do.
        QTest::newRow("minutes unpadded") << 65000.0 << "1:05";
        // From one hour on a third part appears, and the minutes are then padded to two digits.
        QTest::newRow("an hour") << 3600000.0 << "1:00:00";
        // 3725 seconds are 3600 + 2 * 60 + 5, hence 1:02:05.
        QTest::newRow("hours") << 3725000.0 << "1:02:05";
    }
    void videoClock() {
        QFETCH(double, ms);
        QFETCH(QString, text);
        // The clock depends on its argument alone, so a temporary object without a controller will
        // do.
        QCOMPARE(Media().clock(ms), text);
    }
    void badgeIsTheFirstPerceivedCharacter_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("badge");
        // The badge is upper-cased.
        QTest::newRow("letter") << "anna"
                                << "A";
        QTest::newRow("empty") << ""
                               << "?";
        // A name of nothing but blanks counts as empty.
        QTest::newRow("blank") << "  "
                               << "?";
        // The letter and its combining accent are two UTF-16 units but one character to the
        // reader. Taking the first unit alone would lose the accent, and upper-casing must leave
        // it in place.
        QTest::newRow("combining accent")
            << QStringLiteral("e\u0301va") << QStringLiteral("E\u0301");
        // The hand and the skin tone are a surrogate pair each, four units in all, and have to
        // stay together.
        QTest::newRow("emoji with skin tone")
            << QString::fromUtf8("👍🏽 Jo") << QString::fromUtf8("👍🏽");
    }
    void badgeIsTheFirstPerceivedCharacter() {
        QFETCH(QString, name);
        QFETCH(QString, badge);
        QCOMPARE(GroupView::badge(name), badge);
    }

    // The first line of a message hit names who wrote it and, for a group or an own message,
    // where.
    void searchHitsSayWhoAndWhere() {
        // Declared before the nodes that are given it, so it is destroyed after them. The other
        // tests keep the same order.
        FakeDnsSdNetwork network;
        Node ann(network, "a", "Ann"), rhea(network, "b", "Rhea");
        meet({&ann, &rhea});
        // The hits are expected newest first, so the order of these sends fixes the order of the
        // list compared below. Each send is awaited before the next one starts.
        await(rhea->sendText(ann.id(), "hello Ann"));
        await(ann->sendText(rhea.id(), "hello Rhea"));
        const Group team = await(ann->createGroup("Team", {{rhea.id(), "Rhea"}}));
        // Rhea can write to the group only once it has reached her device.
        QVERIFY(eventually([&] { return rhea->groups.contains(team.id); }));
        await(ann->sendText(team.id, "hello team"));
        await(rhea->sendText(team.id, "hello from me"));
        // Ann's messages come in over HTTP. The model is filled once Rhea's own search finds all
        // four, two written by each of them.
        QVERIFY(eventually([&] { return rhea->search("hello").size() == 4; }));

        SearchModel model;
        model.setController(rhea.c.get());
        // The query is in capitals and the messages are not, so the model has to search without
        // regard to case.
        model.setQuery("HELLO");
        QStringList who;
        for (int row = 0; row < model.rowCount(); ++row)
            who << model.data(model.index(row), SearchModel::WhoRole).toString();
        // The reverse of the sending order. A group hit has the group behind the dot, an own
        // direct message has an arrow to the other person, and a received direct message needs the
        // name alone.
        QCOMPARE(who, QStringList({"You · Team", "Ann · Team", "Ann", "You → Ann"}));
        // A group hit shows the group's avatar, whoever wrote the message. The direct hit in row 2
        // shows the person's.
        QCOMPARE(model.data(model.index(0), SearchModel::AvatarNameRole).toString(), "Team");
        QVERIFY(model.data(model.index(0), SearchModel::GroupRole).toBool());
        QCOMPARE(model.data(model.index(2), SearchModel::AvatarNameRole).toString(), "Ann");
        // The chats whose title matches, in the chats list's order.
        model.setQuery("  te ");
        // The blanks around the query are dropped. "te" is in the title "Team" but not in "Ann".
        QCOMPARE(model.chats().size(), 1);
        QCOMPARE(model.chats().first().toMap().value("title").toString(), "Team");
        QCOMPARE(model.rowCount(), 1); // "hello team"
    }

    void followsChangesByRows_data() {
        QTest::addColumn<Model>("model");
        QTest::addColumn<QString>("change");
        // What the model must report: inserted, removed, moved or changed, and the row.
        QTest::addColumn<QString>("kind");
        // Counted as the model shows it. -1 means the last row, looked up after the change.
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("role"); // for "changed": a role it must name; 0 for any

        QTest::newRow("thread: a text arrives on top") << Model::thread << "receive"
                                                       << "inserted" << 0 << 0;
        // The thread model has its newest message in row 0. Bo's chat with Ada holds "first" and
        // "second", and the change goes to the oldest, so row 1 has to report it.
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
        // The file arrives as a new row 0, and its progress is then reported on that same row.
        QTest::newRow("thread: a transfer's progress changes its row")
            << Model::thread << "file"
            << "changed" << 0 << int(ThreadModel::ProgressRole);
        // For a move the row is the one it starts from. Cy's chat is older and sits at 1, below
        // Ada's.
        QTest::newRow("chats: a new message moves its chat to the top")
            << Model::chats << "receiveOlder"
            << "moved" << 1 << 0;
        QTest::newRow("chats: a new chat is inserted") << Model::chats << "newChat"
                                                       << "inserted" << 0 << 0;
        // Ada's chat has the newest message and is therefore row 0.
        QTest::newRow("chats: muting changes one row")
            << Model::chats << "mute"
            << "changed" << 0 << int(ChatsModel::MutedRole);
        QTest::newRow("nearby: a device that goes is removed") << Model::nearby << "peerLeaves"
                                                               << "removed" << 1 << 0; // Ada, Cy
        // The query is "news", which none of the first messages contains, so the list starts out
        // empty.
        QTest::newRow("search: a new match is inserted") << Model::search << "receive"
                                                         << "inserted" << 0 << 0;
        // The nodes may have logged lines while they were set up, so the row cannot be given as a
        // fixed number.
        QTest::newRow("log: a line is appended") << Model::log << "log"
                                                 << "inserted" << -1 << 0;
        QTest::newRow("log: the line beyond 300 removes the oldest") << Model::log << "log301"
                                                                     << "removed" << 0 << 0;
        QTest::newRow("log newest first: a line is inserted at the top")
            << Model::logNewestFirst << "log"
            << "inserted" << 0 << 0;
        // With the newest on top, the oldest of 300 lines is row 299. The removal has to be
        // reported before the insertion, since after it the oldest line would be row 300.
        QTest::newRow("log newest first: the line beyond 300 removes the bottom row")
            << Model::logNewestFirst << "log301"
            << "removed" << 299 << 0;
    }

    // One run per row of the table: three devices meet, one model is put on Bo's controller, one
    // change is made, and the signal named by kind must report the expected row.
    void followsChangesByRows() {
        QFETCH(Model, model);
        QFETCH(QString, change);
        QFETCH(QString, kind);
        QFETCH(int, row);
        QFETCH(int, role);

        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada"), b(network, "b", "Bo");
        // Held by pointer so that one of the changes can destroy this device in the middle of the
        // test. That is why its calls read (*c)->, first to the Node and then to its controller.
        auto c = std::make_unique<Node>(network, "c", "Cy");
        meet({&a, &b, c.get()});
        // b holds a chat with Cy (older) and one with Ada (newer, two texts).
        await((*c)->sendText(b.id(), "hello from cy"));
        // Sent after Cy's message, so Ada's chat is the newer one and stands above Cy's in the
        // chats list.
        await(a->sendText(b.id(), "first"));
        await(a->sendText(b.id(), "second"));
        QVERIFY(eventually([&] { return b->thread(a.id()).size() == 2; }));
        QVERIFY(eventually([&] { return b->thread(c->id()).size() == 1; }));

        // Declared after the nodes, so the model goes before the controller it looks at.
        std::unique_ptr<QAbstractItemModel> m;
        switch (model) {
        case Model::thread: {
            // Kept as its own type until it is set up, because the setters do not exist on
            // QAbstractItemModel. Then m takes ownership.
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
            // Both peers must be listed before the spies are attached, or their arrival would be
            // mixed with the change. Ada is then row 0 and Cy row 1.
            QTRY_COMPARE(t->count(), 2);
            break;
        }
        case Model::search: {
            auto *t = new SearchModel;
            t->setController(b.c.get());
            // Set before the change, so that the hit comes from the new message and not from a new
            // query.
            t->setQuery("news");
            m.reset(t);
            break;
        }
        case Model::log:
        case Model::logNewestFirst: {
            auto *t = new LogModel;
            t->setController(b.c.get());
            t->setNewestFirst(model == Model::logNewestFirst);
            m.reset(t);
            break;
        }
        }
        // Taken before the change. The branch for a new chat uses it to tell when the row has
        // come.
        const int before = m->rowCount();
        Seen seen(m.get());

        // Reads the thread anew at each call. The controller lists messages oldest first, the
        // other way round from the model, so first() here is the model's row 1.
        const auto oldest = [&] { return b->thread(a.id()).first(); };
        if (change == "receive") {
            await(a->sendText(b.id(), "news"));
            QVERIFY(eventually([&] { return b->thread(a.id()).size() == 3; }));
        } else if (change == "file") {
            // The directory is deleted at the end of this branch, so the wait for the whole file
            // has to stay inside it.
            QTemporaryDir files;
            QFile file(files.path() + "/big.bin");
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.write(QByteArray(8 * 1024 * 1024, 'x')) > 0);
            // Closing writes out what QFile still buffers, so the sender reads all 8 MiB.
            file.close();
            await(a->sendFile(b.id(), file.fileName()));
            // The message can be there before its content. It counts as received once it has a
            // path on Bo's side.
            QVERIFY(eventually([&] {
                const auto last = b->thread(a.id()).last();
                return last->isFile() && last->filePath().has_value();
            }));
        } else if (change == "react") {
            const QString target = oldest()->id;
            await(b->react(b->messageById(target), "👍"));
        } else if (change == "edit") {
            // Ada edits her own copy of the message. What is waited for is the edited text on Bo's
            // copy, which has to travel there first.
            await(a->editMessage(a->thread(b.id()).first(), "first, edited"));
            QVERIFY(eventually([&] { return oldest()->extras().editedText.has_value(); }));
        } else if (change == "hide") {
            await(b->deleteForMe(oldest()));
        } else if (change == "read") {
            await(b->markRead(a.id()));
        } else if (change == "receiveOlder") {
            await((*c)->sendText(b.id(), "again"));
            QVERIFY(eventually([&] { return b->thread(c->id()).size() == 2; }));
        } else if (change == "newChat") {
            // This device lives only as long as the branch, so its message and the new row are
            // both awaited before it goes.
            Node d(network, "d", "Di");
            meet({&b, &d});
            await(d->sendText(b.id(), "hi"));
            QVERIFY(eventually([&] { return !b->thread(d.id()).isEmpty(); }));
            QTRY_COMPARE(m->rowCount(), before + 1);
        } else if (change == "mute") {
            await(b->setMuted(a.id(), true));
        } else if (change == "peerLeaves") {
            // Destroys Cy's device. The row goes some time later, and the wait on the spy further
            // down covers that.
            c.reset();
        } else if (change == "log") {
            b->log("one more line");
        } else if (change == "log301") {
            // Tops the log up from whatever the set-up has written, so the next line is the 301st
            // however many there were.
            while (b->logLines.size() < 300)
                b->log("filler");
            // Lets events that are already queued run, so that signals from the filling are in the
            // spies before these are cleared. Below, the first entry of the spy is the one
            // compared.
            QTest::qWait(0);
            seen.inserted.clear();
            seen.removed.clear();
            b->log("the 301st line");
            // Checked without waiting: the model has to take in the line within the call to log.
            // One row goes and one comes, so the count stays at 300.
            QCOMPARE(m->rowCount(), 300);
            const int newest = model == Model::logNewestFirst ? 0 : 299;
            QVERIFY(
                m->index(newest, 0).data(LogModel::LineRole).toString().endsWith("the 301st line"));
        }

        // Any kind but the first three falls through to changed.
        QSignalSpy *spy = kind == "inserted"  ? &seen.inserted
                          : kind == "removed" ? &seen.removed
                          : kind == "moved"   ? &seen.moved
                                              : &seen.changed;
        // Runs the event loop while it waits, since several of the models report later than the
        // call that made the change.
        QTRY_VERIFY(!spy->isEmpty());
        QCOMPARE(seen.resets.size(), 0);
        // Worked out after the change, so -1 means the row that has just been appended.
        const int expectedRow = row < 0 ? m->rowCount() - 1 : row;
        if (kind == "changed") {
            // Asked again at each try below, as the wanted signal may come after others.
            const auto found = [&] {
                for (const auto &args : std::as_const(*spy)) {
                    const auto topLeft = args.at(0).value<QModelIndex>();
                    const auto roles = args.at(2).value<QList<int>>();
                    // Progress comes as a change of the progress alone, not of the whole
                    // attachment.
                    const bool exact =
                        role != ThreadModel::ProgressRole || roles == QList<int>{role};
                    // An empty list of roles means "everything" in Qt and does not pass when a
                    // role is asked for: the model has to name what changed.
                    if (topLeft.row() == expectedRow && (role == 0 || roles.contains(role)) &&
                        exact)
                        return true;
                }
                return false;
            };
            // Progress is told on the coalesced repaint, which may come after a fast transfer
            // is already whole.
            QTRY_VERIFY2(found(), "the changed row was not reported with its role");
            // Goes through all recorded changes, not just the one that was found. Several signals
            // are fine, for instance when reading touches more than one message.
            for (const auto &args : std::as_const(*spy)) {
                // One item's change is one row, not the whole list.
                QCOMPARE(args.at(1).value<QModelIndex>().row(),
                         args.at(0).value<QModelIndex>().row());
            }
        } else {
            // Position 1 is the first row inserted or removed, or the row a move started from.
            // Only the first signal is compared.
            QCOMPARE(spy->first().at(1).toInt(), expectedRow);
        }
    }

    // The chats list follows a new message with one move and one changed row; the chats badge
    // counts conversations, not messages.
    void aNewMessageMovesOneRowAndChangesOneBadge() {
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada"), b(network, "b", "Bo"), c(network, "c", "Cy");
        meet({&a, &b, &c});
        await(c->sendText(b.id(), "older"));
        QVERIFY(eventually([&] { return b->thread(c.id()).size() == 1; }));
        await(a->sendText(b.id(), "one"));
        await(a->sendText(b.id(), "two"));
        QVERIFY(eventually([&] { return b->thread(a.id()).size() == 2; }));

        ChatsModel chats;
        chats.setController(b.c.get());
        // Ada wrote last and is on top. The new message from Cy will have to swap the two.
        QCOMPARE(chats.keys(), (QStringList{a.id(), c.id()}));
        QCOMPARE(chats.unreadChats(), 2); // three unread messages in two conversations
        // Reading Cy's chat takes the badge to 1, so that Cy's next message has something to
        // change. Had it stayed unread, the number of unread chats would not move.
        await(b->markRead(c.id()));
        QTRY_COMPARE(chats.unreadChats(), 1);
        // Lets queued events run before the spies are attached, so the signals of markRead are not
        // counted.
        QTest::qWait(0);

        Seen seen(&chats);
        QSignalSpy badge(&chats, &ChatsModel::unreadChatsChanged);
        await(c->sendText(b.id(), "newer"));
        QTRY_COMPARE(chats.keys(), (QStringList{c.id(), a.id()}));
        QTRY_COMPARE(chats.unreadChats(), 2);
        // The list is already right at this point. The extra time is for surplus signals to turn
        // up, without which the exact counts below would prove little.
        QTest::qWait(50);
        QCOMPARE(seen.resets.size(), 0);
        QCOMPARE(seen.inserted.size(), 0);
        QCOMPARE(seen.removed.size(), 0);
        QCOMPARE(seen.moved.size(), 1);
        // The badge goes from 1 to 2 in a single step.
        QCOMPARE(badge.size(), 1);
        bool unreadChanged = false;
        for (const auto &args : std::as_const(seen.changed)) {
            // Only Cy's row, now on top, changes.
            QCOMPARE(args.at(0).value<QModelIndex>().row(), 0);
            QCOMPARE(args.at(1).value<QModelIndex>().row(), 0);
            // The changes may come in several signals with different roles. It is enough that one
            // of them names the unread count.
            unreadChanged |= args.at(2).value<QList<int>>().contains(ChatsModel::UnreadRole);
        }
        QVERIFY(unreadChanged);
        // Cy's earlier message was read, so only the new one counts. Ada's two are still unread.
        QCOMPARE(chats.data(chats.index(0), ChatsModel::UnreadRole).toInt(), 1);
        QCOMPARE(chats.data(chats.index(0), ChatsModel::LineRole).toString(), "newer");
        QCOMPARE(chats.data(chats.index(1), ChatsModel::UnreadRole).toInt(), 2);
    }

    // A peer's name and the name of a file it sends keep their direction marks where they are
    // stored, and every list shows them without: "invoice", the right-to-left override and
    // "fdp.exe" would read "invoiceexe.pdf".
    void namesFromPeersShowWithoutDirectionMarks() {
        FakeDnsSdNetwork network;
        // The override sits at the end of the name, where it would act on whatever text a list
        // puts behind it.
        Node a(network, "a", QString::fromUtf16(u"Ada\u202E")), b(network, "b", "Bo");
        meet({&a, &b});
        QTemporaryDir files;
        const QString fileName = QString::fromUtf16(u"invoice\u202Efdp.exe");
        QFile file(files.filePath(fileName));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write("MZ") == 2);
        file.close();
        await(a->sendFile(b.id(), file.fileName()));
        // The thread has to be checked for being empty first: last() may not be called on an empty
        // list.
        QVERIFY(eventually([&] {
            const auto thread = b->thread(a.id());
            return !thread.isEmpty() && thread.last()->isFile();
        }));
        // The stored name still has its mark, and so does the title below. This shows that the
        // marks are taken out on the way to the screen and not on arrival.
        QCOMPARE(b->thread(a.id()).last()->fileName(), std::optional<QString>(fileName));
        QVERIFY(b->titleOf(a.id()).contains(QChar(0x202E)));

        ChatsModel chats;
        chats.setController(b.c.get());
        // Looks the row up by conversation at each call, so the checks do not depend on the order
        // of the list.
        const auto chat = [&](int role) {
            return chats.data(chats.index(chats.rowOf(a.id())), role).toString();
        };
        QCOMPARE(chat(ChatsModel::TitleRole), "Ada");
        QCOMPARE(chat(ChatsModel::LastFileNameRole), "invoicefdp.exe");
        QCOMPARE(chat(ChatsModel::LineRole), "invoicefdp.exe");

        ThreadModel thread;
        thread.setController(b.c.get());
        thread.setConversationId(a.id());
        QTRY_VERIFY(thread.rowCount() > 0);
        // The row is found by the message's id, as the controller's order is not that of the
        // model.
        const QModelIndex last = thread.index(thread.rowOf(b->thread(a.id()).last()->id));
        QCOMPARE(thread.data(last, ThreadModel::FileNameRole).toString(), "invoicefdp.exe");

        ChatView view;
        view.setController(b.c.get());
        view.setConversationId(a.id());
        QTRY_COMPARE(view.title(), "Ada");

        // The other screens that name the sender or the file, each as it shows them.
        const QString fileId = b->thread(a.id()).last()->id;
        ChatTools tools;
        tools.setController(b.c.get());
        tools.setConversationId(a.id());
        SearchModel search;
        search.setController(b.c.get());
        search.setQuery("invoice");
        // The message is found by its file name, which has "invoice" in front of the mark.
        QCOMPARE(search.rowCount(), 1);
        const auto found = [&](int role) { return search.data(search.index(0), role).toString(); };
        ChatMedia media;
        media.setController(b.c.get());
        media.setConversationId(a.id());
        QTRY_COMPARE(media.files().size(), 1);
        const QVariantMap listed = media.files().first().toMap();
        RelayView relay;
        relay.setController(b.c.get());
        // The texts are read while this table is built, so anything that needs waiting for has to
        // be waited for above. The first entry of each line names the place in the failure
        // message.
        const QList<std::tuple<const char *, QString, QString>> places{
            {"search: chat", found(SearchModel::TitleRole), "Ada"},
            {"search: file", found(SearchModel::FileNameRole), "invoicefdp.exe"},
            {"search: who", found(SearchModel::WhoRole), "Ada"},
            {"search: snippet", found(SearchModel::SnippetRole), "📎 invoicefdp.exe"},
            {"search: avatar", found(SearchModel::AvatarNameRole), "Ada"},
            {"chat tools: title", tools.title(), "Ada"},
            {"chat tools: author", tools.authorOf(fileId), "Ada"},
            {"chat tools: a chat's title", tools.titleOf(a.id()), "Ada"},
            {"chat tools: a person", tools.nameOf(a.id()), "Ada"},
            {"media: title", media.title(), "Ada"},
            {"media: file", listed.value("fileName").toString(), "invoicefdp.exe"},
            {"media: sender", listed.value("sender").toString(), "Ada"},
            {"relay: people to hold for",
             relay.candidates().value(0).toMap().value("name").toString(), "Ada"},
        };
        for (const auto &[place, shown, expected] : places) {
            // Stops at the first place that differs and names it, which a bare comparison in a
            // loop would not do.
            if (shown != expected)
                QFAIL(qPrintable(QStringLiteral("%1 shows \"%2\"").arg(place, shown)));
        }
    }

    // A group of four with one other member here: the ring and "1 of 3 here · " before the
    // preview; while someone types, the typing text alone; after leaving, no count.
    void aGroupTileSaysWhoIsHere() {
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada"), b(network, "b", "Bo");
        meet({&a, &b});
        // Two members who were never seen.
        const Stranger x, y;
        // The members passed in are the others. With Bo, who creates the group, there are four.
        const Group group = await(
            b->createGroup("Crew", {{a.id(), "Ada"}, {x.keys->id(), "Xu"}, {y.keys->id(), "Yan"}}));
        await(b->sendText(group.id, "lunch?"));
        // Ada's device must know the group before she can be typing in it.
        QVERIFY(eventually([&] { return a->groups.contains(group.id); }));

        ChatsModel chats;
        chats.setController(b.c.get());
        const auto value = [&](int role) {
            return chats.data(chats.index(chats.rowOf(group.id)), role);
        };
        // Ada is the one who is here. The two strangers count among the 3 others but not among
        // those present, and one present member is enough for the ring.
        QCOMPARE(value(ChatsModel::PresentRole).toInt(), 1);
        QCOMPARE(value(ChatsModel::OthersRole).toInt(), 3);
        QVERIFY(value(ChatsModel::OnlineRole).toBool());
        QCOMPARE(value(ChatsModel::LineRole).toString(), "1 of 3 here · You: lunch?");

        // Attached once the group is listed, so from here on a reset would be one caused by typing
        // or by leaving.
        QAbstractItemModelTester tester(&chats,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy resets(&chats, &QAbstractItemModel::modelReset);
        a->setTyping(group.id, true);
        QTRY_COMPARE(value(ChatsModel::LineRole).toString(), "Ada is typing…");
        QCOMPARE(value(ChatsModel::TypingLineRole).toString(), "Ada is typing…");
        // When the typing ends, both the count and the preview have to come back.
        a->setTyping(group.id, false);
        QTRY_COMPARE(value(ChatsModel::LineRole).toString(), "1 of 3 here · You: lunch?");

        await(b->leaveGroup(group.id));
        QTRY_VERIFY(!value(ChatsModel::LineRole).toString().contains(" here · "));
        QCOMPARE(resets.size(), 0);
    }

    // Midnight turns today's times into "Yesterday" in the chats list and in the thread, as a
    // change of the time alone: no reset, no other role.
    void timesTurnAtMidnight() {
        // Built from the next calendar day in local time and not by adding 24 hours, since a day
        // on which the clocks change is shorter or longer.
        const qint64 midnight =
            QDateTime(QDate::currentDate().addDays(1), QTime(0, 0)).toMSecsSinceEpoch();
        // The devices get a pointer to this variable, so their time stands still until the test
        // sets it. It is declared before them because they go on reading it. Half a second before
        // midnight shows as 23:59.
        qint64 clock = midnight - 500;
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada", &clock), b(network, "b", "Bo", &clock);
        meet({&a, &b});
        await(a->sendText(b.id(), "late"));
        QVERIFY(eventually([&] { return b->thread(a.id()).size() == 1; }));

        ChatsModel chats;
        chats.setController(b.c.get());
        ThreadModel thread;
        thread.setController(b.c.get());
        thread.setConversationId(a.id());
        const auto chatsTime = [&] {
            const QModelIndex row = chats.index(chats.rowOf(a.id()));
            return chats.data(row, ChatsModel::LastTimeRole).toString();
        };
        const auto threadTime = [&] {
            return thread.data(thread.index(0), ThreadModel::TimeRole).toString();
        };
        QCOMPARE(chatsTime(), QStringLiteral("23:59"));
        QCOMPARE(threadTime(), QStringLiteral("23:59"));

        // Both are attached before the clock moves, so that neither can miss the change.
        Seen seenChats(&chats), seenThread(&thread);
        // The message keeps its time. Only the day it is compared with has changed, and one
        // millisecond past midnight is enough for that.
        clock = midnight + 1;
        QTRY_COMPARE_WITH_TIMEOUT(threadTime(), QStringLiteral("Yesterday"), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(chatsTime(), QStringLiteral("Yesterday"), kWait);
        for (Seen *seen : {&seenChats, &seenThread}) {
            QCOMPARE(seen->resets.size(), 0);
            QCOMPARE(seen->inserted.size() + seen->removed.size() + seen->moved.size(), 0);
        }
        // Takes the list of roles out of each recorded change, one entry per signal.
        const auto rolesOf = [](const QSignalSpy &spy) {
            QList<QList<int>> out;
            for (const auto &args : spy)
                out.append(args.at(2).value<QList<int>>());
            return out;
        };
        // Stricter than for the chats list: exactly one signal in all, naming exactly one role.
        QCOMPARE(rolesOf(seenThread.changed), QList<QList<int>>{{ThreadModel::TimeRole}});
        // The chats list may also hear of presence meanwhile; the time comes as a role of its own.
        QVERIFY(rolesOf(seenChats.changed).contains(QList<int>{ChatsModel::LastTimeRole}));
    }

    // A peer last seen a while ago is here only until its window runs out; then the open chat's
    // header and the chats list's ring follow on the clock alone, as a change of presence.
    void presenceLapsesOnTheClockAlone() {
        qint64 clock = QDateTime::currentMSecsSinceEpoch();
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada", &clock);
        // An id without a device behind it, so nothing can refresh when this peer was last seen.
        const QString peer = QStringLiteral("c0ffee00c0ffee00c0ffee00c0ffee00");
        Contact contact;
        contact.id = peer;
        contact.name = QStringLiteral("Cleo");
        // 59.5 seconds ago, which still counts as here. The one second added later makes it 60.5,
        // so the window has to end between the two.
        contact.lastSeen = clock - 59'500;
        a->contacts.insert(peer, contact);
        auto message =
            std::make_shared<Message>(newId(), peer, false, QStringLiteral("text"), clock - 59'500,
                                      MessageStatus::received, peer, QStringLiteral("hi"));
        // The message is put in by hand, as there is no device to send it. It is indexed before
        // the notification, so whoever listens finds it already there.
        a->_index(message);
        a->_notify();

        ChatsModel chats;
        chats.setController(a.c.get());
        ChatView chat;
        chat.setController(a.c.get());
        chat.setConversationId(peer);
        const auto ring = [&] {
            return chats.data(chats.index(chats.rowOf(peer)), ChatsModel::OnlineRole).toBool();
        };
        QTRY_VERIFY_WITH_TIMEOUT(chats.rowOf(peer) >= 0, kWait);
        QVERIFY(ring());
        QCOMPARE(chat.statusLine(), QStringLiteral("Here now"));

        // Whatever the start set going has run out before the clock moves.
        QTest::qWait(300);
        // Attached after the pause, so what it records belongs to the lapse and not to the start.
        Seen seen(&chats);
        // Nothing but the time changes here: no message, no contact and no call on the controller.
        clock += 1000;
        QTRY_COMPARE_WITH_TIMEOUT(chat.statusLine(), QStringLiteral("Away · messages wait"), kWait);
        QVERIFY(!chat.present());
        // Awaited separately from the header, as the view and the list are two objects and need
        // not follow at the same moment.
        QTRY_VERIFY_WITH_TIMEOUT(!ring(), kWait);
        QCOMPARE(seen.resets.size(), 0);
        QCOMPARE(seen.inserted.size() + seen.removed.size() + seen.moved.size(), 0);
        // An empty list would tell the view that everything in the row changed. The change has to
        // say which roles it means.
        for (const auto &args : seen.changed)
            QVERIFY(!args.at(2).value<QList<int>>().isEmpty());
    }

    // The text splits at its last colon; without a number after a colon that is not the first
    // character there is nothing to ask. A port no socket can use is still read: asking it fails.
    void readsAddressesAtTheLastColon_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("host"); // empty: nothing to ask
        // Wide enough for numbers no port can have, such as -1 and 70000, which have to come
        // through as they were typed.
        QTest::addColumn<qlonglong>("port");

        QTest::newRow("IPv4 with port") << "10.0.0.7:53530"
                                        << "10.0.0.7" << 53530LL;
        QTest::newRow("blanks around") << "  10.0.0.7:8080 \t"
                                       << "10.0.0.7" << 8080LL;
        QTest::newRow("host name") << "ada-laptop.local:1"
                                   << "ada-laptop.local" << 1LL;
        // Splitting at the first colon would leave "fe80" as the host. Everything before the last
        // colon belongs to it, other colons included.
        QTest::newRow("IPv6: the last colon") << "fe80::1:53530"
                                              << "fe80::1" << 53530LL;
        // The brackets stay part of the host.
        QTest::newRow("IPv6 in brackets") << "[fe80::1]:53530"
                                          << "[fe80::1]" << 53530LL;
        QTest::newRow("port zero") << "10.0.0.7:0"
                                   << "10.0.0.7" << 0LL;
        QTest::newRow("port too high") << "10.0.0.7:70000"
                                       << "10.0.0.7" << 70000LL;
        QTest::newRow("port minus one") << "10.0.0.7:-1"
                                        << "10.0.0.7" << -1LL;
        QTest::newRow("no colon") << "10.0.0.7"
                                  << "" << 0LL;
        // The colon is at position 0, so there would be a port but no host.
        QTest::newRow("colon first") << ":53530"
                                     << "" << 0LL;
        // The text reads as a number, but without a colon it is neither host nor port.
        QTest::newRow("minus one") << "-1"
                                   << "" << 0LL;
        QTest::newRow("empty") << "   "
                               << "" << 0LL;
        QTest::newRow("nothing after the colon") << "10.0.0.7:"
                                                 << "" << 0LL;
        QTest::newRow("port not a number") << "10.0.0.7:http"
                                           << "" << 0LL;
    }

    void readsAddressesAtTheLastColon() {
        QFETCH(QString, text);
        QFETCH(QString, host);
        QFETCH(qlonglong, port);
        const DeviceAddress address = parseDeviceAddress(text);
        QCOMPARE(address.host, host);
        // An empty host means the text could not be read, and the hint with an example address is
        // expected. The port is not compared then, so the 0 in those rows is only a filler.
        if (host.isEmpty()) {
            QCOMPARE(address.error, QStringLiteral("Enter an address like 192.168.1.20:53530"));
        } else {
            QCOMPARE(address.error, QString());
            QCOMPARE(address.port, port);
        }
    }

    void namesLine_data() {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("line");
        QTest::newRow("0") << QStringList{} << "Nobody else yet";
        QTest::newRow("1") << QStringList{"Ann"} << "Ann";
        QTest::newRow("2") << QStringList{"Ann", "Bob"} << "Ann and Bob";
        // From three names on the first two are written out and the rest are counted: 3 - 2 = 1
        // here, and 5 - 2 = 3 in the next row.
        QTest::newRow("3") << QStringList{"Ann", "Bob", "Cy"} << "Ann, Bob and 1 more";
        QTest::newRow("5") << QStringList{"Ann", "Bob", "Cy", "Dee", "Eve"}
                           << "Ann, Bob and 3 more";
    }

    void namesLine() {
        QFETCH(QStringList, names);
        QFETCH(QString, line);
        QCOMPARE(nearbyNamesLine(names), line);
    }
};

// Provides main with an application object, which the waits above need for their event loop. It
// runs the private slots as tests, and a slot ending in _data supplies the rows for the slot it is
// named after.
QTEST_MAIN(TestViewModels)
#include "test_view_models.moc"
