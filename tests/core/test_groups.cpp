// Groups between three devices in one process: making them, how copies meet, leaving, and
// catch-up of what a member missed, files included.
#include "test_devices.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>

namespace {
QStringList bodies(const Node &node, const QString &group) {
    QStringList out;
    for (const auto &m : node->thread(group))
        out.append(m->body.value_or(QString()));
    return out;
}

QByteArray fileHash(const QString &path) {
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}
} // namespace

class TestGroups : public QObject {
    Q_OBJECT

private slots:
    void aGroupReachesItsMembersAndChanges() {
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada"), b(network, "b", "Bo"), c(network, "c", "Cy");
        meet({&a, &b, &c});
        const Group made = await(a->createGroup("  Trio ", {{b.id(), "Bo"}, {c.id(), "Cy"}}));
        QCOMPARE(made.name, QString("Trio"));
        QCOMPARE(made.members.size(), 3);
        QVERIFY(a.logged("Created group Trio with 2 others"));
        for (Node *member : {&b, &c}) {
            QVERIFY(eventually(
                [&] { return bodies(*member, made.id) == QStringList{"created the group"}; }));
            QVERIFY(member->logged("Joined group Trio"));
        }

        // Renaming to the same name and adding members already in send nothing.
        const int items = a->thread(made.id).size();
        await(a->renameGroup(made.id, " Trio "));
        await(a->addMembers(made.id, {{b.id(), "Bo"}}));
        QCOMPARE(a->thread(made.id).size(), items);
        QCOMPARE(a->groups.value(made.id).version, made.version);
        await(a->renameGroup(made.id, "Four"));
        QVERIFY(eventually([&] {
            return bodies(c, made.id).contains("renamed the group to \"Four\"");
        }));
        QCOMPARE(c->groups.value(made.id).name, QString("Four"));

        // Leaving: the others drop the leaver and keep its "left"; its own copy stays readable.
        await(c->leaveGroup(made.id));
        QVERIFY(c->groups.value(made.id).left);
        for (Node *member : {&a, &b}) {
            QVERIFY(eventually([&] { return bodies(*member, made.id).contains("left"); }));
            QVERIFY(!(*member)->groups.value(made.id).members.contains(c.id()));
        }
        QCOMPARE(a->_recipientsFor(made.id), std::optional<QStringList>(QStringList{b.id()}));
        await(a->sendText(made.id, "just us"));
        QVERIFY(eventually([&] { return bodies(b, made.id).contains("just us"); }));
        QVERIFY(!c->_recipientsFor(made.id));
        QVERIFY(!bodies(c, made.id).contains("just us"));
        QVERIFY(bodies(c, made.id).contains("created the group"));
        c.restart();
        QVERIFY(c->groups.value(made.id).left);
    }

    void copiesMeetByVersion() {
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada");
        const auto bo = DeviceKeys::fromSeed(DeviceKeys::newSeed());
        const auto eve = DeviceKeys::fromSeed(DeviceKeys::newSeed());
        const Group made = await(a->createGroup("Club", {{bo->id(), "Bo"}}));
        Group copy = made;
        copy.name = "Older";
        QCOMPARE(await(a->_mergeGroupFrom(copy, bo->id()))->name, QString("Club")); // same version
        copy.version = made.version + 10;
        QCOMPARE(await(a->_mergeGroupFrom(copy, eve->id()))->name, QString("Club")); // not a member
        QCOMPARE(await(a->_mergeGroupFrom(copy, bo->id()))->name, QString("Older"));
        // A newer copy without this device means it is out.
        Group without = copy;
        without.version += 10;
        without.members.remove(a.id());
        QVERIFY(await(a->_mergeGroupFrom(without, bo->id()))->left);
        // Nobody joins a group that does not list them.
        Group foreign;
        foreign.id = "g_" + newId();
        foreign.members.insert(bo->id(), "Bo");
        QVERIFY(!await(a->_mergeGroupFrom(foreign, bo->id())));
        QVERIFY(!a->groups.contains(foreign.id));
    }

    void candidatesAreContactsThenPeersByName() {
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada"), b(network, "b", "bea"), c(network, "c", "Cal");
        meet({&a, &b, &c});
        const auto zoe = DeviceKeys::fromSeed(DeviceKeys::newSeed());
        await(a->_learnName(zoe->id(), "Zoe"));
        await(a->_learnName(b.id(), "bea"));
        const QList<Person> expected{{b.id(), "bea"}, {c.id(), "Cal"}, {zoe->id(), "Zoe"}};
        QCOMPARE(a->groupCandidates(), expected);
    }

    void syncAnswersMembersOnlyAndAtMost500() {
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada");
        Stranger bo, eve;
        bo.name = "Bo";
        const Group made = await(a->createGroup("Big", {{bo.keys->id(), "Bo"}}));
        for (int i = 0; i < 1200; ++i) {
            QJsonObject item{{"id", newId()}, {"kind", "text"}, {"ts", 1000 + i},
                             {"conv", made.id}, {"senderId", bo.keys->id()},
                             {"text", QString::number(i)}};
            QCOMPARE(await(a->_ingest(item, QJsonValue(), bo.keys->id())), std::nullopt);
        }
        const auto ask = [&](const Stranger &who, const QJsonArray &have) {
            const QJsonObject body{
                {"groups", QJsonObject{{made.id, QJsonObject{{"group", a->groups.value(made.id).toWire()},
                                                             {"have", have}}}}}};
            const Reply reply = post(a->port(), "/sync", who.query(),
                                     who.keys->sealJson(a.id(), a->keys()->publicKey(), "sync", body));
            return who.keys->openJson(a.id(), a->keys()->publicKey(), "sync-reply", reply.body)
                .toObject()
                .value("groups")
                .toObject();
        };
        QVERIFY(ask(eve, {}).isEmpty());
        const QJsonArray items = ask(bo, {}).value(made.id).toObject().value("messages").toArray();
        QCOMPARE(items.size(), 500);
        QCOMPARE(items[0].toObject().value("text").toString(), QString("0")); // oldest first
        QCOMPARE(items[499].toObject().value("text").toString(), QString("499"));
        QCOMPARE(items.last().toObject().value("conv").toString(), made.id);
        QJsonArray have;
        for (const auto &item : items)
            have.append(item.toObject().value("id"));
        const QJsonArray next = ask(bo, have).value(made.id).toObject().value("messages").toArray();
        QCOMPARE(next[0].toObject().value("text").toString(), QString("500"));
    }

    void aMemberWhoWasAwayCatchesUpFilesIncluded() {
        FakeDnsSdNetwork network;
        Node a(network, "a", "Ada"), b(network, "b", "Bo"), c(network, "c", "Cy");
        meet({&a, &b, &c});
        const Group made = await(a->createGroup("Trio", {{b.id(), "Bo"}, {c.id(), "Cy"}}));
        QVERIFY(eventually([&] { return b->groups.contains(made.id) && c->groups.contains(made.id); }));
        c.stop();

        // Bo talks while Cy is away, then goes too: Cy can only get Bo's items from Ada.
        await(b->sendText(made.id, "while you were out"));
        const QString source = b.dir.path() + "/report.bin";
        {
            QFile file(source);
            file.open(QIODevice::WriteOnly);
            QByteArray bytes(3 * 1048576 + 77, Qt::Uninitialized);
            for (qsizetype i = 0; i < bytes.size(); ++i)
                bytes[i] = char((i * 7919) % 251);
            file.write(bytes);
        }
        await(b->sendFile(made.id, source));
        const QString fileId = b->thread(made.id).last()->id;
        const QString textId = b->thread(made.id)[1]->id;
        QVERIFY(eventually([&] {
            const auto got = a->messageById(fileId);
            return got && got->filePath && a->messageById(textId);
        }));
        await(a->react(a->messageById(textId), "👍"));
        QVERIFY(eventually([&] { return b->messageById(textId)->reactions.contains(a.id()); }));
        b.stop();

        c.start();
        QVERIFY(eventually([&] {
            const auto got = c->messageById(fileId);
            return got && got->filePath;
        }));
        QCOMPARE(fileHash(*c->messageById(fileId)->filePath), fileHash(source));
        QVERIFY(bodies(c, made.id).contains("while you were out"));
        QVERIFY(c.logged("Caught up "));
        QVERIFY(!c.logged("Catch-up with"));
        QVERIFY(eventually([&] {
            const auto text = c->messageById(textId);
            return text && text->reactions.value(a.id()).emoji == "👍";
        }));
    }
};

QTEST_GUILESS_MAIN(TestGroups)
#include "test_groups.moc"
