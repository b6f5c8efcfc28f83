// Group calls and walkie-talkies between three devices in one process, on the recording peer
// connections of fake_rtc.h, with real signalling and sealing over loopback: the mesh and its
// duplicate rule, who is rung, when a group call is alone, the microphone of push to talk and
// its release, the quiet spell, and the refusals of a walkie-talkie.
#include "call_phones.h"

#include <QtTest>

namespace {
// Walkie-talkie timers twenty times faster: the microphone goes 400 ms after talking stops,
// the quiet spell lasts 6 s.
constexpr double kWalkieScale = 0.05;

struct Trio {
    FakeDnsSdNetwork network;
    Phone a, b, c;
    QString group = QStringLiteral("g_trio");

    explicit Trio(double scale = kScale)
        : a(network, "a", "Ada", scale), b(network, "b", "Bo", scale),
          c(network, "c", "Cy", scale) {
        meet({&a.node, &b.node, &c.node});
        Group g;
        g.id = group;
        g.name = "Trio";
        for (const Phone *p : {&a, &b, &c})
            g.members.insert(p->id(), p->node.name);
        for (Phone *p : {&a, &b, &c})
            (*p)->groups.insert(g.id, g);
    }
    QList<Phone *> all() { return {&a, &b, &c}; }
    // Every device holds one connected link to each of the others, and nothing more.
    bool meshed() {
        for (Phone *p : all()) {
            if (!p->call() || p->call()->links.size() != 2)
                return false;
            QStringList peers;
            for (const PeerLink *link : p->call()->links) {
                if (link->state != LinkState::connected)
                    return false;
                peers.append(link->peerId);
            }
            peers.removeDuplicates();
            if (peers.size() != 2 || peers.contains(p->id()))
                return false;
        }
        return true;
    }
};

QStringList journal(const Phone &p, const QString &prefix) {
    return p.rtc->journal->starting(prefix);
}

// The capture requests that opened a microphone (not the walkie-talkie's silence).
qsizetype micsOpened(const Phone &p) {
    return std::count_if(p.rtc->asked.begin(), p.rtc->asked.end(),
                         [](const rtc::Constraints &c) { return c.audio && !c.silence; });
}

PeerLink *linkTo(const Phone &from, const Phone &to) {
    return from.call() ? from.call()->linkTo(to.id()) : nullptr;
}

QStringList chirps(const RecordingHost &host) {
    QStringList out;
    for (const auto &c : host.calls)
        if (c.channel == Ringer::kChannel && c.method == "chirp")
            out.append(c.argument.value("kind").toString());
    return out;
}
} // namespace

class TestGroupCall : public QObject {
    Q_OBJECT
private slots:
    void init() { Background::setLifecycle("resumed"); }

    // Everyone is rung at once; whoever accepts links to every other member, and each pair
    // ends with one link, also when two members accept (and so dial each other) at once.
    void oneLinkPerPair_data() {
        QTest::addColumn<bool>("together");
        QTest::newRow("one after the other") << false;
        QTest::newRow("at the same moment") << true;
    }
    void oneLinkPerPair() {
        QFETCH(bool, together);
        RecordingHost host;
        Trio t;
        QCOMPARE(startCall(t.a, t.group, false, true), std::nullopt);
        QVERIFY(eventually([&] { return t.b.state() == "ringing" && t.c.state() == "ringing"; }));
        QCOMPARE(t.b.call()->inviterName, std::optional<QString>("Ada"));
        QVERIFY(t.b.call()->isGroup() && t.b.call()->video);
        // A group's camera is asked for at 640 x 360, 15 a second.
        QCOMPARE(t.a.rtc->asked.first().width, 640);
        QCOMPARE(t.a.rtc->asked.first().height, 360);
        QCOMPARE(t.a.rtc->asked.first().frameRate, 15);
        if (together) {
            spawn(t.b.call()->accept());
            spawn(t.c.call()->accept());
        } else {
            await(t.b.call()->accept());
            QVERIFY(eventually([&] { return linkTo(t.b, t.a) && linkTo(t.b, t.c); }));
            await(t.c.call()->accept());
        }
        QVERIFY(eventually([&] { return t.meshed(); }));
        // It stays so: no late duplicate arrives.
        QTest::qWait(200);
        QVERIFY(t.meshed());
        for (Phone *p : t.all()) {
            QVERIFY2(!p->node.logged("left the call"), qPrintable(p->node.name));
            QCOMPARE(p->call()->peakLinks, 2);
            QCOMPARE(p->call()->participants().first()->name,
                     p == &t.a ? QString("Bo") : QString("Ada"));
        }
        // Each pair's link is the one both sides keep: the same two channels.
        QCOMPARE(linkTo(t.b, t.c)->initiator, !linkTo(t.c, t.b)->initiator);
    }

    // A member who leaves ends nothing; the last one leaving ends it with "Everyone left", and
    // the record counts the most people there were at once.
    void leavingEndsNothingUntilTheLast() {
        RecordingHost host;
        Trio t;
        QCOMPARE(startCall(t.a, t.group), std::nullopt);
        QVERIFY(eventually([&] { return t.b.state() == "ringing" && t.c.state() == "ringing"; }));
        await(t.b.call()->accept());
        await(t.c.call()->accept());
        QVERIFY(eventually([&] { return t.meshed(); }));
        t.b.call()->hangUp();
        QVERIFY(eventually(
            [&] { return t.a.call()->links.size() == 1 && t.c.call()->links.size() == 1; }));
        QTest::qWait(100);
        QCOMPARE(t.a.state(), QString("connected"));
        QCOMPARE(t.c.state(), QString("connected"));
        QVERIFY(t.a.node.logged("Bo left the call: Call ended"));
        t.c.call()->hangUp();
        QVERIFY(eventually([&] { return t.a.reason() == "Everyone left"; }));
        QVERIFY(eventually([&] { return t.a.records(t.group).size() == 1; }));
        const CallRecord record = t.a.records(t.group).first();
        QCOMPARE(record.result, QString("answered"));
        QCOMPARE(record.people, 2);
        QVERIFY(eventually([&] { return t.b.records(t.group).size() == 1; }));
        QCOMPARE(t.b.lastCallItem(t.group)->senderId, std::optional<QString>(t.a.id()));
    }

    // A connection lost for good between two members fails that one link: both go on with the
    // third, who keeps everyone.
    void lostConnectionDropsOnlyThatLink() {
        RecordingHost host;
        Trio t;
        QCOMPARE(startCall(t.a, t.group), std::nullopt);
        QVERIFY(eventually([&] { return t.b.state() == "ringing" && t.c.state() == "ringing"; }));
        await(t.b.call()->accept());
        await(t.c.call()->accept());
        QVERIFY(eventually([&] { return t.meshed(); }));
        for (const auto &[from, to] : {std::pair{&t.a, &t.c}, std::pair{&t.c, &t.a}})
            dynamic_cast<fake_rtc::Connection *>(linkTo(*from, *to)->connection.get())
                ->report(rtc::PeerConnection::State::Disconnected);
        QVERIFY(eventually([&] { return !linkTo(t.a, t.c) && !linkTo(t.c, t.a); }));
        QVERIFY(t.a.node.logged("Cy left the call: Connection failed"));
        QVERIFY(t.c.node.logged("Ada left the call: Connection failed"));
        for (Phone *p : t.all())
            QCOMPARE(p->state(), QString("connected"));
        QCOMPARE(t.a.call()->links.size(), 1);
        QCOMPARE(t.c.call()->links.size(), 1);
        QCOMPARE(t.b.call()->links.size(), 2);
    }

    // Everyone declines: "No one answered".
    void noOneAnswered() {
        RecordingHost host;
        Trio t;
        QCOMPARE(startCall(t.a, t.group), std::nullopt);
        QVERIFY(eventually([&] { return t.b.state() == "ringing" && t.c.state() == "ringing"; }));
        t.b.call()->hangUp();
        QVERIFY(eventually([&] { return t.a.call()->links.size() == 1; }));
        QCOMPARE(t.a.state(), QString("dialing"));
        t.c.call()->hangUp();
        QVERIFY(eventually([&] { return t.a.reason() == "No one answered"; }));
        QVERIFY(eventually([&] { return t.a.records(t.group).size() == 1; }));
        QCOMPARE(t.a.records(t.group).first().result, QString("unanswered"));
        QCOMPARE(t.a.records(t.group).first().people, 0);
    }

    // A member who cannot be reached at once is not the end while another is still dialled.
    void aloneOnlyOnceEveryDialIsBack() {
        Trio t;
        // Cy is away: its address is known, its server gone.
        await(t.a->contactForPeer(*t.a->discovery->peerById(t.c.id())));
        const QString cyId = t.c.id();
        t.c.node.stop();
        QCOMPARE(startCall(t.a, t.group), std::nullopt);
        QVERIFY(eventually([&] { return t.b.state() == "ringing"; }));
        QVERIFY(eventually([&] { return t.a.node.logged("Cy is not reachable for the call"); }));
        QCOMPARE(t.a.state(), QString("dialing"));
        await(t.b.call()->accept());
        QVERIFY(eventually([&] { return t.a.state() == "connected"; }));
        QVERIFY(!t.a.call()->linkTo(cyId));
    }

    // Who is rung: a call rings the members with an address, a walkie-talkie only those seen
    // on the network now; never this device.
    void invitees() {
        Trio t;
        Group g = t.a->groups.value(t.group);
        const QString away = QString(64, 'e');
        g.members.insert(away, "Eve");
        t.a->groups.insert(g.id, g);
        Contact eve;
        eve.id = away;
        eve.name = "Eve";
        eve.host = "127.0.0.1";
        eve.port = 9;
        t.a->contacts.insert(away, eve);
        QStringList called, walkie;
        for (const Invitee &i : t.a->_callInvitees(t.group))
            called.append(i.name);
        for (const Invitee &i : t.a->_walkieInvitees(t.group))
            walkie.append(i.name);
        called.sort();
        walkie.sort();
        QCOMPARE(called, (QStringList{"Bo", "Cy", "Eve"}));
        QCOMPARE(walkie, (QStringList{"Bo", "Cy"}));
    }

    // Push to talk in a three-way walkie-talkie: everyone links to everyone at once, the
    // microphone opens on the first talk and goes 8 s after the last; a press 7 s after reuses
    // it, one at 9 s opens it again. The others hear who talks and chirp.
    void pushToTalk() {
        RecordingHost host;
        Trio t(kWalkieScale);
        QCOMPARE(await(t.a->startWalkie(t.group)), std::nullopt);
        QVERIFY(t.a.node.logged("Opening walkie-talkie: Trio"));
        QVERIFY(eventually([&] { return t.meshed(); }));
        QVERIFY(t.b.node.logged("Trio: walkie-talkie opened"));
        for (Phone *p : t.all()) {
            QVERIFY(!p->call()->micOn);
            QCOMPARE(micsOpened(*p), 0);
            // Every link's audio is negotiated once, carrying silence until someone talks (a
            // duplicate link of two members who dialled each other may have come and gone).
            const QStringList added = journal(*p, "addTrack");
            QVERIFY(added.size() >= 2);
            QCOMPARE(added.count("addTrack audio silence"), added.size());
            QVERIFY(journal(*p, "addTransceiver").isEmpty());
        }
        QVERIFY(eventually([&] { return chirps(host).contains("open"); }));

        t.a.call()->setTalking(true);
        QVERIFY(eventually([&] { return journal(t.a, "replaceTrack").size() == 2; }));
        QCOMPARE(micsOpened(t.a), 1);
        QCOMPARE(journal(t.a, "replaceTrack"),
                 (QStringList{"replaceTrack audio mic", "replaceTrack audio mic"}));
        QVERIFY(t.a.call()->_micTrack()->enabled());
        QVERIFY(eventually([&] {
            return t.b.call()->talkers().size() == 1 && t.c.call()->talkers().size() == 1;
        }));
        QCOMPARE(t.b.call()->talkers().first()->peerId, t.a.id());
        QVERIFY(t.a.call()->talkers().isEmpty());
        QVERIFY(eventually([&] { return chirps(host).contains("start"); }));

        // Released, and pressed again 7 s later: the same microphone.
        t.a.call()->setTalking(false);
        QVERIFY(!t.a.call()->_micTrack()->enabled());
        QVERIFY(eventually([&] { return t.b.call()->talkers().isEmpty(); }));
        QVERIFY(eventually([&] { return chirps(host).contains("end"); }));
        QTest::qWait(int(7000 * kWalkieScale));
        QVERIFY(t.a.call()->micStream);
        await(t.a.call()->_setTalking(true));
        QCOMPARE(micsOpened(t.a), 1);
        QVERIFY(t.a.call()->_micTrack()->enabled());

        // Released, and pressed again 9 s later: closed meanwhile, opened anew.
        await(t.a.call()->_setTalking(false));
        const auto first = t.a.rtc->streams.last();
        QTest::qWait(int(9000 * kWalkieScale));
        QVERIFY(!t.a.call()->micStream);
        QVERIFY(static_cast<fake_rtc::Track *>(first->list.first().get())->stopped);
        QCOMPARE(journal(t.a, "replaceTrack").mid(4, 2),
                 (QStringList{"replaceTrack audio silence", "replaceTrack audio silence"}));
        await(t.a.call()->_setTalking(true));
        QCOMPARE(micsOpened(t.a), 2);
        QVERIFY(t.a.call()->micStream);

        // Ending lets everything go.
        t.a.call()->hangUp();
        QVERIFY(eventually([&] { return !t.a.call(); }));
        for (const auto &stream : t.a.rtc->streams)
            QVERIFY(static_cast<fake_rtc::Track *>(stream->list.first().get())->stopped);
    }

    // The others see someone talking only once that one's microphone sends: not while it
    // opens, nor before its first sound went out; once it sends, a press is told at once.
    void talkingIsToldOnceTheMicrophoneSends() {
        Trio t(kWalkieScale);
        QCOMPARE(await(t.a->startWalkie(t.group)), std::nullopt);
        QVERIFY(eventually([&] { return t.meshed(); }));
        const auto nobodyTalks = [&] {
            return t.b.call()->talkers().isEmpty() && t.c.call()->talkers().isEmpty();
        };
        const auto bothHearAda = [&] {
            return t.b.call()->talkers().size() == 1 && t.c.call()->talkers().size() == 1;
        };
        t.a.rtc->hold = true;
        t.a.rtc->holdSound = true;
        t.a.call()->setTalking(true);
        QVERIFY(eventually([&] { return t.a.rtc->held; }));
        QVERIFY(t.a.call()->micOn);
        // Time for a state message over loopback to arrive, had one been sent.
        QTest::qWait(300);
        QVERIFY(nobodyTalks());
        t.a.rtc->release();
        QVERIFY(eventually([&] { return journal(t.a, "replaceTrack").size() == 2; }));
        QTest::qWait(300);
        QVERIFY(nobodyTalks());
        auto *mic = static_cast<fake_rtc::Track *>(t.a.call()->_micTrack().get());
        mic->sendFirst();
        QVERIFY(eventually(bothHearAda));
        await(t.a.call()->_setTalking(false));
        QVERIFY(eventually(nobodyTalks));
        await(t.a.call()->_setTalking(true));
        QVERIFY(eventually(bothHearAda));
    }

    // Overlapping presses share one microphone opening.
    void overlappingPressesOpenOneMicrophone() {
        Trio t(kWalkieScale);
        QCOMPARE(await(t.a->startWalkie(t.group)), std::nullopt);
        QVERIFY(eventually([&] { return t.meshed(); }));
        t.a.rtc->hold = true;
        t.a.call()->setTalking(true);
        QVERIFY(eventually([&] { return t.a.rtc->held; }));
        t.a.call()->setTalking(false);
        t.a.call()->setTalking(true);
        t.a.rtc->release();
        QVERIFY(eventually([&] { return journal(t.a, "replaceTrack").size() >= 2; }));
        QTest::qWait(50);
        QCOMPARE(micsOpened(t.a), 1);
        QVERIFY(t.a.call()->micOn);
        QVERIFY2(t.a.call()->_micTrack(), qPrintable(t.a.rtc->journal->entries.join(", ") +
                                                     QString(" streams %1 asked %2")
                                                         .arg(t.a.rtc->streams.size())
                                                         .arg(t.a.rtc->asked.size())));
        QVERIFY(t.a.call()->_micTrack()->enabled());
    }

    // Nobody talking for 120 s closes the walkie-talkie; a talk at 119 s postpones it.
    void quietSpell() {
        Trio t(kWalkieScale);
        QElapsedTimer since;
        since.start();
        QCOMPARE(await(t.a->startWalkie(t.group)), std::nullopt);
        QVERIFY(eventually([&] { return t.meshed(); }));
        const int spell = int(120000 * kWalkieScale);
        QTest::qWait(int(119000 * kWalkieScale) - int(since.elapsed()));
        QVERIFY2(t.a.state() == "connected", qPrintable(t.a.reason()));
        await(t.a.call()->_setTalking(true));
        await(t.a.call()->_setTalking(false));
        since.restart();
        QTest::qWait(int(spell * 0.2)); // past the first spell's end
        for (Phone *p : t.all())
            QCOMPARE(p->state(), QString("connected"));
        QVERIFY(
            eventually([&] { return t.a.reason() == "Walkie-talkie closed after a quiet spell"; }));
        QVERIFY2(since.elapsed() >= spell - 50, qPrintable(QString::number(since.elapsed())));
        QVERIFY(eventually([&] { return t.b.state() == "ended" || !t.b.call(); }));
        // Nothing is written into the conversation for a walkie-talkie.
        QVERIFY(t.a.records(t.group).isEmpty());
    }

    // The quiet spell closes a walkie-talkie with the same words on every device, also when
    // one of them heard the last talk a moment after the others (so its own spell runs out
    // last, after the goodbyes of those whose spell ran out first).
    void quietSpellEndsAlikeEverywhere_data() {
        QTest::addColumn<bool>("group");
        QTest::newRow("one to one") << false;
        QTest::newRow("group") << true;
    }
    void quietSpellEndsAlikeEverywhere() {
        QFETCH(bool, group);
        Trio t;
        const QList<Phone *> in = group ? t.all() : QList<Phone *>{&t.a, &t.b};
        if (!group) {
            await(t.a->contactForPeer(*t.a->discovery->peerById(t.b.id())));
            await(t.b->contactForPeer(*t.b->discovery->peerById(t.a.id())));
        }
        QCOMPARE(await(t.a->startWalkie(group ? t.group : t.b.id())), std::nullopt);
        QVERIFY(eventually([&] {
            return group ? t.meshed()
                         : t.a.state() == "connected" && t.b.state() == "connected" &&
                               t.b.call()->linkCount() == 1;
        }));
        // How each one ends, read as it ends: an ended walkie-talkie is soon cleared.
        QMap<QString, QString> reasons;
        for (Phone *p : in) {
            Call *call = p->call();
            const QString name = p->node.name;
            connect(call, &Call::changed, call, [&reasons, call, name] {
                if (call->ended() && !reasons.contains(name))
                    reasons.insert(name, call->endReasonText());
            });
        }
        const QList<Phone *> others = in.mid(1);
        const auto othersHear = [&](qsizetype talkers) {
            return std::all_of(others.begin(), others.end(), [&](Phone *p) {
                return p->call() && p->call()->talkers().size() == talkers;
            });
        };
        await(t.a.call()->_setTalking(true));
        QVERIFY(eventually([&] { return othersHear(1); }));
        await(t.a.call()->_setTalking(false));
        QVERIFY(eventually([&] { return othersHear(0); }));
        // The last device heard the end of the talk 300 ms after the others.
        QTimer *spell = in.last()->call()->idleTimer;
        QVERIFY(spell && spell->isActive());
        spell->start(spell->remainingTime() + 300);

        QVERIFY(eventually([&] { return reasons.size() == in.size(); }));
        for (Phone *p : in)
            QCOMPARE(p->node.name + ": " + reasons.value(p->node.name),
                     p->node.name + ": Walkie-talkie closed after a quiet spell");
    }

    // A device whose microphone will not open goes on listening.
    void listeningOnly() {
        Trio t(kWalkieScale);
        t.b.rtc->micError = QStringLiteral("NotFoundError");
        QCOMPARE(await(t.a->startWalkie(t.group)), std::nullopt);
        QVERIFY(eventually([&] { return t.meshed(); }));
        await(t.b.call()->_setTalking(true));
        QVERIFY(!t.b.call()->canTalk && !t.b.call()->micOn);
        QVERIFY(t.b.call()->property("listeningOnly").toBool());
        QVERIFY(t.b.node.logged("Walkie-talkie cannot use the microphone: NotFoundError"));
        // Talking stays off; the others still reach it.
        await(t.b.call()->_setTalking(true));
        QCOMPARE(t.b.rtc->asked.size(), 2);
        QVERIFY(eventually([&] { return t.a.call()->talkers().isEmpty(); }));
        await(t.a.call()->_setTalking(true));
        QVERIFY(eventually([&] { return t.b.call()->talkers().size() == 1; }));
        QCOMPARE(t.b.state(), QString("connected"));
    }

    // A walkie-talkie refused by a device whose setting is off, and the refusals of starting.
    void walkieRefusals() {
        RecordingHost host;
        Trio t(kWalkieScale);
        await(t.a->contactForPeer(*t.a->discovery->peerById(t.b.id())));
        await(t.b->contactForPeer(*t.b->discovery->peerById(t.a.id())));
        t.b->walkieEnabled = false;
        QCOMPARE(await(t.a->startWalkie(t.b.id())), std::nullopt);
        QVERIFY(eventually([&] { return t.a.reason() == "Bo has the walkie-talkie turned off"; }));
        QVERIFY(!t.b.call());
        t.a->clearCall();
        t.b->walkieEnabled = true;

        QCOMPARE(await(t.a->startWalkie("g_missing")),
                 std::optional<QString>("You are not in this group"));
        QCOMPARE(await(t.a->startWalkie(t.group)), std::nullopt);
        Call *open = t.a.call();
        // The same again changes nothing; another is refused while this one is live.
        QCOMPARE(await(t.a->startWalkie(t.group)), std::nullopt);
        QCOMPARE(t.a.call(), open);
        QCOMPARE(await(t.a->startWalkie(t.b.id())),
                 std::optional<QString>("Close the other walkie-talkie first"));
        // A call gives the walkie-talkie up; a walkie-talkie does not give a call up.
        QCOMPARE(startCall(t.a, t.b.id()), std::nullopt);
        QVERIFY(!t.a.call()->walkie);
        QCOMPARE(await(t.a->startWalkie(t.group)), std::optional<QString>("Already on a call"));
    }

    // A walkie-talkie that nobody joins gives up after 12 s.
    void nobodyReached() {
        Trio t(kWalkieScale);
        for (Phone *p : t.all())
            p->rtc->connects = false;
        QElapsedTimer since;
        since.start();
        QCOMPARE(await(t.a->startWalkie(t.group)), std::nullopt);
        QVERIFY(eventually([&] { return t.a.reason() == "Nobody could be reached"; }));
        QVERIFY(since.elapsed() >= int(12000 * kWalkieScale) - 50);
    }
};

QTEST_GUILESS_MAIN(TestGroupCall)
#include "test_group_call.moc"
