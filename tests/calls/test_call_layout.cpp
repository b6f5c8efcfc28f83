// The arithmetic of the call screens as tables: the video grid for one to eight people in
// windows of several shapes, the walkie-talkie's stage, elapsed times, and the status lines of
// real calls with scripted peers (call_rig.h).
#include "call_rig.h"
#include "calls/call_layout.h"

#include <QtTest>

#include <cmath>

using namespace call_layout;

namespace {
// Whole pixels are enough to compare places.
QRect rounded(const QRectF &r) {
    // Each of the four values is rounded on its own, so the right and bottom edges are not rounded
    // themselves.
    return QRect(qRound(r.x()), qRound(r.y()), qRound(r.width()), qRound(r.height()));
}
} // namespace

// Each slot ending in _data fills a table, and Qt Test runs the slot of the same name once for
// each row of it.
class TestCallLayout : public QObject {
    Q_OBJECT
private slots:
    // Crosses seven window sizes with one to eight tiles, which makes 56 rows, and adds one row
    // for no tiles at all.
    void gridShapes_data() {
        QTest::addColumn<int>("tiles");
        QTest::addColumn<QSizeF>("space");
        QTest::addColumn<int>("columns");
        QTest::addColumn<int>("rows");
        // Phones both ways up, and what a 400 x 640 window leaves the grid both ways up.
        const QSizeF wide(1100, 560), tall(376, 460), square(500, 500), phone(360, 640),
            phoneSideways(640, 360), small(384, 440), smallSideways(624, 200);
        for (const auto &[name, space] :
             {std::pair{"wide", wide}, std::pair{"tall", tall}, std::pair{"square", square},
              std::pair{"phone", phone}, std::pair{"phone sideways", phoneSideways},
              std::pair{"small", small}, std::pair{"small sideways", smallSideways}}) {
            // The comparison is strict, so the 500 x 500 square counts as portrait: two tiles are
            // stacked there and three get a 2 x 2 grid.
            const bool landscape = space.width() > space.height();
            // A QByteArray, because two plain C strings cannot be joined with +. The tags then
            // read like "phone sideways, 3".
            const QByteArray n(name);
            QTest::newRow((n + ", 1").constData()) << 1 << space << 1 << 1;
            QTest::newRow((n + ", 2").constData())
                << 2 << space << (landscape ? 2 : 1) << (landscape ? 1 : 2);
            // In portrait three tiles take a 2 x 2 grid with one cell left empty; in landscape
            // they stand in a single row.
            QTest::newRow((n + ", 3").constData())
                << 3 << space << (landscape ? 3 : 2) << (landscape ? 1 : 2);
            // From four tiles on, the expected shape no longer depends on the window: even the 624
            // x 200 one keeps two rows for four.
            QTest::newRow((n + ", 4").constData()) << 4 << space << 2 << 2;
            QTest::newRow((n + ", 5").constData()) << 5 << space << 3 << 2;
            QTest::newRow((n + ", 6").constData()) << 6 << space << 3 << 2;
            QTest::newRow((n + ", 7").constData()) << 7 << space << 3 << 3;
            QTest::newRow((n + ", 8").constData()) << 8 << space << 3 << 3;
        }
        // None at all still lays one tile's grid (the own tile is always there).
        QTest::newRow("none") << 0 << wide << 1 << 1;
    }
    void gridShapes() {
        QFETCH(int, tiles);
        QFETCH(QSizeF, space);
        QFETCH(int, columns);
        QFETCH(int, rows);
        const GridShape shape = gridShape(tiles, space.width(), space.height());
        QCOMPARE(shape.columns, columns);
        QCOMPARE(shape.rows, rows);
    }

    // The expected places follow from 8 px gaps: a cell is the space less its gaps, divided by the
    // columns or rows. 808 wide with two columns gives (808 - 8) / 2 = 400.
    void gridPlaces_data() {
        QTest::addColumn<int>("tiles");
        QTest::addColumn<QSizeF>("space");
        QTest::addColumn<QList<QRect>>("places");
        QTest::newRow("one fills the space")
            << 1 << QSizeF(800, 500) << QList<QRect>{{0, 0, 800, 500}};
        QTest::newRow("two side by side, 8 px apart")
            << 2 << QSizeF(808, 400) << QList<QRect>{{0, 0, 400, 400}, {408, 0, 400, 400}};
        // Taller than wide, so one column: (608 - 8) / 2 = 300 high each, and the second starts at
        // 300 + 8 = 308.
        QTest::newRow("two above each other when tall")
            << 2 << QSizeF(300, 608) << QList<QRect>{{0, 0, 300, 300}, {0, 308, 300, 300}};
        // Cells are (408 - 8) / 2 = 200 wide. The third tile is alone in its row and keeps that
        // width, so it starts at (408 - 200) / 2 = 104.
        QTest::newRow("three in portrait: the last row centred")
            << 3 << QSizeF(408, 608)
            << QList<QRect>{{0, 0, 200, 300}, {208, 0, 200, 300}, {104, 308, 200, 300}};
        QTest::newRow("four two by two when wide")
            << 4 << QSizeF(1008, 408)
            << QList<QRect>{
                   {0, 0, 500, 200}, {508, 0, 500, 200}, {0, 208, 500, 200}, {508, 208, 500, 200}};
        QTest::newRow("four two by two when tall")
            << 4 << QSizeF(408, 608)
            << QList<QRect>{
                   {0, 0, 200, 300}, {208, 0, 200, 300}, {0, 308, 200, 300}, {208, 308, 200, 300}};
        // Three columns have two gaps: (916 - 16) / 3 = 300. The two tiles below take 300 + 8 +
        // 300 = 608, which leaves 308 to share: the first starts at 154, the second at 154 + 308 =
        // 462.
        QTest::newRow("five: three above, two centred below") << 5 << QSizeF(916, 608)
                                                              << QList<QRect>{{0, 0, 300, 300},
                                                                              {308, 0, 300, 300},
                                                                              {616, 0, 300, 300},
                                                                              {154, 308, 300, 300},
                                                                              {462, 308, 300, 300}};
        // Centring one tile gives (916 - 300) / 2 = 308, the same x as the middle column, so it
        // lines up with the tiles above it.
        QTest::newRow("seven: one alone in the middle of the last row")
            << 7 << QSizeF(916, 916)
            << QList<QRect>{{0, 0, 300, 300},    {308, 0, 300, 300},   {616, 0, 300, 300},
                            {0, 308, 300, 300},  {308, 308, 300, 300}, {616, 308, 300, 300},
                            {308, 616, 300, 300}};
    }
    // The lists are compared element by element, so the order counts too: tiles come row by row,
    // each row from left to right.
    void gridPlaces() {
        QFETCH(int, tiles);
        QFETCH(QSizeF, space);
        QFETCH(QList<QRect>, places);
        QList<QRect> got;
        for (const QRectF &r : gridTiles(tiles, space.width(), space.height()))
            got.append(rounded(r));
        QCOMPARE(got, places);
    }

    // Every tile lies inside the space and none overlaps another, for 1 to 8 people at several
    // window sizes, including the smallest window.
    void gridTilesStayApart() {
        // Most of these sizes do not divide evenly. 200 x 120 with eight tiles has cells of (200 -
        // 16) / 3 = 61.33 by (120 - 16) / 3 = 34.67, hence the small tolerances below.
        for (const QSizeF space : {QSizeF(1100, 560), QSizeF(376, 440), QSizeF(1280, 700),
                                   QSizeF(200, 120), QSizeF(600, 600)}) {
            for (int n = 1; n <= 8; ++n) {
                const auto tiles = gridTiles(n, space.width(), space.height());
                // Checked before the tiles are indexed: QCOMPARE leaves the function when it
                // fails, so a short list is never read past its end.
                QCOMPARE(tiles.size(), n);
                for (int i = 0; i < n; ++i) {
                    // The space is widened by a hundredth of a pixel on every side, so that a
                    // rounding error in the last tile's edge does not count as sticking out.
                    QVERIFY(QRectF(QPointF(0, 0), space)
                                .adjusted(-0.01, -0.01, 0.01, 0.01)
                                .contains(tiles[i]));
                    // Starting at i + 1 checks each pair once, 28 pairs for eight tiles. The first
                    // tile is shrunk a little so that a rounding error is no overlap.
                    for (int j = i + 1; j < n; ++j)
                        QVERIFY(!tiles[i].adjusted(0.01, 0.01, -0.01, -0.01).intersects(tiles[j]));
                }
            }
        }
    }

    void stage_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<double>("side");
        QTest::addColumn<QList<QPoint>>("spots");
        // r = 0.92 * 300 / 2 = 138 around (150, 150); blocks 76 wide, 26 above their spot.
        const auto at = [](double side, int i, int n) {
            // The places go round the circle in equal steps from -2.3 radians, which is the upper
            // left because y grows downwards. The divisor is at least 3, so one or two people
            // stand where they would among three.
            const double a = i * 2 * M_PI / std::max(n, 3) - 2.3;
            const double r = 0.92 * side / 2;
            // 38 is half the block's width and centres it on the spot. For i = 1 of 3 and side 300
            // the angle is 2.094 - 2.3 = -0.206, which gives (247, 96).
            return QPoint(qRound(side / 2 + r * std::cos(a) - 38),
                          qRound(side / 2 + r * std::sin(a) - 26));
        };
        QTest::newRow("one sits at the first of three places")
            << 1 << 300.0 << QList<QPoint>{at(300, 0, 3)};
        QTest::newRow("two at the first two of three")
            << 2 << 300.0 << QList<QPoint>{at(300, 0, 3), at(300, 1, 3)};
        QTest::newRow("four around")
            << 4 << 320.0
            << QList<QPoint>{at(320, 0, 4), at(320, 1, 4), at(320, 2, 4), at(320, 3, 4)};
        // The six spots are worked out with n = 6, a step of 1.047 radians. Nine people must
        // therefore be spaced as six, not as the first six of nine.
        QList<QPoint> six;
        for (int i = 0; i < 6; ++i)
            six.append(at(320, i, 6));
        QTest::newRow("more than six: only six") << 9 << 320.0 << six;
        QTest::newRow("none") << 0 << 320.0 << QList<QPoint>{};
        // The first place, worked by hand: a = -2.3, cos = -0.666, sin = -0.746.
        QTest::newRow("by hand") << 1 << 300.0 << QList<QPoint>{QPoint(20, 21)};
    }
    // Most rows repeat the formula in the table's lambda; the row by hand does not lean on it: 150
    // - 138 * 0.666 - 38 is about 20.
    void stage() {
        QFETCH(int, count);
        QFETCH(double, side);
        QFETCH(QList<QPoint>, spots);
        QList<QPoint> got;
        for (const QPointF &p : stageSpots(count, side))
            got.append(QPoint(qRound(p.x()), qRound(p.y())));
        QCOMPARE(got, spots);
    }
    // The side is the smallest of width, height and 320, and never below 0: 400 x 250 gives 250,
    // and a width of -5 gives 0 rather than a negative size.
    void stageSides() {
        QCOMPARE(stageSide(1000, 800), 320.0);
        QCOMPARE(stageSide(280, 800), 280.0);
        QCOMPARE(stageSide(400, 250), 250.0);
        QCOMPARE(stageSide(-5, 100), 0.0);
    }

    // The casts are needed: a bare 0 is an int, and Qt Test rejects a value whose type is not that
    // of its column.
    void elapsedTimes_data() {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("text");
        QTest::newRow("start") << qint64(0) << "00:00";
        // Parts of a second are cut off, not rounded, so the display never runs ahead: 999 ms is
        // still 00:00.
        QTest::newRow("a part of a second") << qint64(999) << "00:00";
        QTest::newRow("five past") << qint64(307'000) << "05:07";
        QTest::newRow("59 s") << qint64(59'000) << "00:59";
        QTest::newRow("a minute") << qint64(60'000) << "01:00";
        QTest::newRow("just under an hour") << qint64(3'599'999) << "59:59";
        // The hour appears only once it is reached, without a leading zero, while minutes and
        // seconds keep two digits.
        QTest::newRow("an hour") << qint64(3'600'000) << "1:00:00";
        QTest::newRow("an hour and more") << qint64(3'907'000) << "1:05:07";
        QTest::newRow("eleven hours") << qint64(11 * 3'600'000 + 61'000) << "11:01:01";
        // A negative span is shown as zero, so a clock set back during a call gives no minus sign.
        QTest::newRow("a clock that went back") << qint64(-5000) << "00:00";
    }
    void elapsedTimes() {
        QFETCH(qint64, ms);
        QFETCH(QString, text);
        QCOMPARE(elapsed(ms), text);
    }

    // The call screen's status line on real calls, by state and kind.
    void statusLines() {
        {
            call_rig::Rig rig;
            Call *call = rig.ring(false, {"Pat"});
            QCOMPARE(callStatus(*call, 0), QStringLiteral("Incoming voice call"));
        }
        {
            call_rig::Rig rig;
            // Several names make it a group call, and the line then names the inviter as well as
            // the kind of call.
            Call *call = rig.ring(true, {"Pat", "Quin", "Ros"}, 1);
            QCOMPARE(callStatus(*call, 0), QStringLiteral("Pat is calling · group video call"));
            // The inviter's name is optional; without it the line falls back to "Someone".
            call->inviterName.reset();
            QCOMPARE(callStatus(*call, 0), QStringLiteral("Someone is calling · group video call"));
        }
        {
            call_rig::Rig rig;
            Call *call = rig.dial(false, {"Pat"});
            QCOMPARE(callStatus(*call, 0), QStringLiteral("Calling…"));
            QVERIFY(rig.connectAll(false));
            // The start is set by hand so that the expected time is exact: 1,007,000 - 1,000,000
            // is 7 seconds.
            call->connectedAt = 1'000'000;
            QCOMPARE(callStatus(*call, 1'000'000 + 7'000), QStringLiteral("00:07"));
            QCOMPARE(callStatus(*call, 1'000'000 + 3'600'000), QStringLiteral("1:00:00"));
            // A connected call without a start time has nothing to count from and shows the plain
            // word.
            call->connectedAt.reset();
            QCOMPARE(callStatus(*call, 0), QStringLiteral("Connected"));
            rig.bye(0);
            QVERIFY(QTest::qWaitFor([&] { return call->ended(); }, call_rig::kWait));
            QCOMPARE(callStatus(*call, 0), QStringLiteral("Call ended"));
            // An ended call with no reason recorded reads the same as one that was hung up.
            call->endReason.reset();
            QCOMPARE(callStatus(*call, 0), QStringLiteral("Call ended"));
        }
        {
            call_rig::Rig rig;
            Call *call = rig.dial(false, {"Pat"}, true);
            QCOMPARE(callStatus(*call, 0), QStringLiteral("Dropping in…"));
            QVERIFY(rig.connectAll(false));
            // 0 is a real start time here, not a missing one; only reset() clears it. 65,000 ms
            // later reads 01:05.
            call->connectedAt = 0;
            QCOMPARE(callStatus(*call, 65'000), QStringLiteral("Drop-in · 01:05"));
            call->incoming = true;
            QCOMPARE(callStatus(*call, 65'000), QStringLiteral("Dropped in · 01:05"));
            // The start time is still set, but outside the connected state it is not shown.
            call->state = CallState::connecting;
            QCOMPARE(callStatus(*call, 65'000), QStringLiteral("Dropped in"));
            call->dropIn = false;
            QCOMPARE(callStatus(*call, 65'000), QStringLiteral("Connecting…"));
        }
        {
            // Links count whatever their state: one connected, two still ringing.
            call_rig::Rig rig;
            Call *call = rig.dial(false, {"Pat", "Quin", "Ros"});
            QCOMPARE(callStatus(*call, 0), QStringLiteral("Ringing everyone…"));
            rig.answer(0, false);
            QVERIFY(rig.waitConnected(1));
            call->connectedAt = 0;
            // The count is the three links plus the own side, although only Pat has answered.
            QCOMPARE(callStatus(*call, 7'000), QStringLiteral("00:07 · 4 in call"));
        }
    }

    // The walkie-talkie's status line and hint as the call goes.
    void walkieLines() {
        call_rig::Rig rig;
        Call *call = rig.dial(false, {"Pat", "Quin"}, false, true);
        QCOMPARE(walkieStatus(*call), QStringLiteral("Connecting to Lunch crew…"));
        QCOMPARE(walkieHint(*call), QStringLiteral("Hang on…"));
        // For an incoming call the line leaves out the group's name; the flag is put back before
        // the call goes on.
        call->incoming = true;
        QCOMPARE(walkieStatus(*call), QStringLiteral("Connecting…"));
        call->incoming = false;
        // Quin, the second invited, answers first, which shows that the name comes from the
        // connected link and not from the head of the list.
        rig.answer(1, false);
        QVERIFY(rig.waitConnected(1));
        QCOMPARE(walkieStatus(*call), QStringLiteral("Quin is listening"));
        QCOMPARE(walkieHint(*call),
                 QStringLiteral("Hold to talk. Your microphone stays off the rest of the time."));
        rig.answer(0, false);
        QVERIFY(rig.waitConnected(2));
        QCOMPARE(walkieStatus(*call), QStringLiteral("2 people listening"));
        rig.state(1, false, true);
        QVERIFY(QTest::qWaitFor([&] { return call->talkers().size() == 1; }, call_rig::kWait));
        QCOMPARE(walkieStatus(*call), QStringLiteral("Quin talking"));
        rig.state(0, false, true);
        QVERIFY(QTest::qWaitFor([&] { return call->talkers().size() == 2; }, call_rig::kWait));
        // Quin began first, yet Pat is named first: the names do not follow the order in which
        // people started talking.
        QCOMPARE(walkieStatus(*call), QStringLiteral("Pat, Quin talking"));
        // The own talking takes precedence: both peers still talk, but the line now says who hears
        // this side.
        await(call->_setTalking(true));
        QCOMPARE(walkieStatus(*call), QStringLiteral("2 people hear you"));
        QCOMPARE(walkieHint(*call), QStringLiteral("Release to stop"));
        call->canTalk = false;
        await(call->_setTalking(false));
        // With no microphone to use, other people's talking still comes first; the listening-only
        // line shows once both have stopped.
        call->micOn = false;
        QCOMPARE(walkieStatus(*call), QStringLiteral("Pat, Quin talking"));
        rig.state(0, false, false);
        rig.state(1, false, false);
        QVERIFY(QTest::qWaitFor([&] { return call->talkers().isEmpty(); }, call_rig::kWait));
        QCOMPARE(walkieStatus(*call), QStringLiteral("Listening only: no microphone"));
        QCOMPARE(walkieHint(*call),
                 QStringLiteral("Your microphone could not be opened: you can only listen."));
        call->hangUp();
        QCOMPARE(walkieStatus(*call), QStringLiteral("Call ended"));
        // The hint is a single space, not an empty string.
        QCOMPARE(walkieHint(*call), QStringLiteral(" "));
        // Without a reason the walkie-talkie says "Closed", where callStatus says "Call ended".
        call->endReason.reset();
        QCOMPARE(walkieStatus(*call), QStringLiteral("Closed"));
    }

    // With the own microphone on and nobody connected, the count reads 0.
    void walkieHeardByNobody() {
        call_rig::Rig rig;
        Call *call = rig.dial(false, {"Pat"}, false, true);
        QVERIFY(rig.connectAll(false));
        await(call->_setTalking(true));
        QCOMPARE(walkieStatus(*call), QStringLiteral("Pat hears you"));
        // The state is set directly, so the link stays in the call but no longer counts as a
        // listener. callStatus, by contrast, counts links in any state.
        rig.linkOf(0)->state = LinkState::connecting;
        QCOMPARE(walkieStatus(*call), QStringLiteral("0 people hear you"));
    }
};

// The class with Q_OBJECT is declared in this .cpp, so its generated moc code has to be included
// below it.
QTEST_MAIN(TestCallLayout)
#include "test_call_layout.moc"
