/*
 * Turns counts, sizes and the current fields of a Call into rectangles, points and texts, keeping
 * no state and reading no clock: the time comes in as an argument. gridTiles takes columns and
 * rows from gridShape, then sizes the tiles and centres each row. The status functions go through
 * a fixed order of tests and return at the first that fits, so moving a test changes which text
 * wins.
 */
#include "call_layout.h"

#include "call.h"
#include "peer_link.h"

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace call_layout {

GridShape gridShape(int tiles, double width, double height) {
    GridShape shape;
    // Zero or a negative count is shaped as one tile, which keeps columns and rows at 1 or more
    // for the divisions by them.
    const int n = std::max(tiles, 1);
    // Four go two by two in any shape: four in a row would be tall strips in all but the widest
    // windows.
    if (n <= 1)
        shape.columns = 1;
    else if (n > 4)
        shape.columns = 3;
    else if (n == 4)
        shape.columns = 2;
    else if (width > height)
        shape.columns = n;
    else
        shape.columns = n == 2 ? 1 : 2;
    // Division rounded up: 7 tiles in 3 columns give (7 + 2) / 3 = 3 rows, the last with a single
    // tile.
    shape.rows = (n + shape.columns - 1) / shape.columns;
    return shape;
}

QList<QRectF> gridTiles(int tiles, double width, double height) {
    QList<QRectF> out;
    if (tiles <= 0)
        return out;
    const GridShape shape = gridShape(tiles, width, height);
    // The gaps come off before the division: a width of 800 in 3 columns leaves (800 - 16) / 3,
    // about 261.3 for each tile. A space smaller than its gaps gives tiles of size zero, not
    // negative ones.
    const double w = std::max(0.0, (width - (shape.columns - 1) * kGridGap) / shape.columns);
    const double h = std::max(0.0, (height - (shape.rows - 1) * kGridGap) / shape.rows);
    for (int row = 0; row < shape.rows; ++row) {
        const int first = row * shape.columns;
        // Only the last row can be short: of 5 tiles in 3 columns, row 1 starts at tile 3 and
        // holds min(3, 2) = 2. In a width of 800 it is about 530.7 wide, so it starts at about
        // 134.7.
        const int inRow = std::min(shape.columns, tiles - first);
        const double rowWidth = inRow * w + (inRow - 1) * kGridGap;
        const double left = (width - rowWidth) / 2;
        for (int i = 0; i < inRow; ++i)
            out.append(QRectF(left + i * (w + kGridGap), row * (h + kGridGap), w, h));
    }
    return out;
}

double stageSide(double width, double height) {
    return std::max(0.0, std::min({width, height, 320.0}));
}

QList<QPointF> stageSpots(int count, double side) {
    QList<QPointF> out;
    const int n = std::clamp(count, 0, 6);
    const double centre = side / 2;
    const double radius = 0.92 * side / 2;
    for (int i = 0; i < n; ++i) {
        // The first spot is at the upper left, since y grows downwards, and the rest follow
        // clockwise. One or two participants keep the step of three, a third of a turn, so two do
        // not sit opposite each other.
        const double angle = i * 2 * std::numbers::pi / std::max(n, 3) - 2.3;
        // From the spot to the block's corner: on a side of 320 the first spot is near (61.9,
        // 50.2) and its block starts near (23.9, 24.2).
        out.append(QPointF(centre + radius * std::cos(angle) - kStageBlockWidth / 2,
                           centre + radius * std::sin(angle) - kStageBlockLift));
    }
    return out;
}

QString elapsed(qint64 ms) {
    // A negative span, as when the clock was set back, counts as zero. Parts of a second are cut
    // off: 5999 ms reads 00:05.
    const qint64 total = std::max<qint64>(0, ms) / 1000;
    const qint64 hours = total / 3600;
    const qint64 minutes = (total / 60) % 60;
    const qint64 seconds = total % 60;
    const auto two = [](qint64 v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
    if (hours == 0)
        return two(total / 60) + QLatin1Char(':') + two(seconds);
    return QString::number(hours) + QLatin1Char(':') + two(minutes) + QLatin1Char(':') +
           two(seconds);
}

QString callKind(const Call &call) {
    return call.video ? QStringLiteral("video call") : QStringLiteral("voice call");
}

QString callStatus(const Call &call, qint64 nowMs) {
    switch (call.state) {
    case CallState::ringing:
        if (!call.isGroup())
            return QStringLiteral("Incoming ") + callKind(call);
        return QStringLiteral("%1 is calling · group %2")
            .arg(call.inviterName ? shownName(call.inviterName) : QStringLiteral("Someone"),
                 callKind(call));
    case CallState::dialing:
        if (call.dropIn)
            return QStringLiteral("Dropping in…");
        return call.isGroup() ? QStringLiteral("Ringing everyone…") : QStringLiteral("Calling…");
    case CallState::connecting:
        return call.dropIn && call.incoming ? QStringLiteral("Dropped in")
                                            : QStringLiteral("Connecting…");
    case CallState::connected: {
        // A call can be connected with no start time set; there is nothing to count from then.
        if (!call.connectedAt)
            return QStringLiteral("Connected");
        const QString t = elapsed(nowMs - *call.connectedAt);
        if (call.dropIn)
            return (call.incoming ? QStringLiteral("Dropped in · ")
                                  : QStringLiteral("Drop-in · ")) +
                   t;
        // The links are the others only, so the user is added: 3 links read "4 in call".
        if (call.isGroup())
            return QStringLiteral("%1 · %2 in call").arg(t).arg(call.links.size() + 1);
        return t;
    }
    case CallState::ended:
        return call.endReason.value_or(QStringLiteral("Call ended"));
    }
    return QString();
}

QString walkieStatus(const Call &call) {
    if (call.ended())
        return call.endReason.value_or(QStringLiteral("Closed"));
    // Counts the links that are up, not all participants: one still connecting hears nothing yet.
    QList<PeerLink *> connected;
    for (PeerLink *link : call.participants())
        if (link->state == LinkState::connected)
            connected.append(link);
    if (call.state != CallState::connected)
        return call.incoming ? QStringLiteral("Connecting…")
                             : QStringLiteral("Connecting to %1…").arg(shownName(call.title));
    // Only once the own sound goes out: while the microphone opens, nobody hears yet.
    if (call.isTalkLive()) {
        if (connected.size() == 1)
            return QStringLiteral("%1 hears you").arg(shownName(connected.first()->name));
        return QStringLiteral("%1 people hear you").arg(connected.size());
    }
    // The user's own talking has been dealt with above, so it hides the names of others who talk
    // at the same time.
    const QList<PeerLink *> talkers = call.talkers();
    if (!talkers.isEmpty()) {
        QStringList names;
        for (PeerLink *link : talkers)
            names.append(shownName(link->name));
        return names.join(QStringLiteral(", ")) + QStringLiteral(" talking");
    }
    // Tested after the talkers, so that a user without a microphone still sees who is talking.
    if (!call.canTalk)
        return QStringLiteral("Listening only: no microphone");
    if (connected.size() == 1)
        return QStringLiteral("%1 is listening").arg(shownName(connected.first()->name));
    return QStringLiteral("%1 people listening").arg(connected.size());
}

QString walkieHint(const Call &call) {
    if (call.ended())
        return QStringLiteral(" ");
    if (call.state != CallState::connected)
        return QStringLiteral("Hang on…");
    // Has to come before the test of micOn, which holds while the sound goes out too: the other
    // way round the hint would stay at "Hang on…".
    if (call.isTalkLive())
        return QStringLiteral("Release to stop");
    // Pressed, and the microphone is still opening: talking now would lose the first words.
    if (call.micOn)
        return QStringLiteral("Hang on…");
    // Holding a button that cannot talk does nothing: the hint says what is left.
    if (!call.canTalk)
        return QStringLiteral("Your microphone could not be opened: you can only listen.");
    return QStringLiteral("Hold to talk. Your microphone stays off the rest of the time.");
}

} // namespace call_layout
