#pragma once

// The arithmetic of the call screens, apart from any view so that it can be checked by tables:
// where the video tiles and the walkie-talkie's participants go, and the texts of the status
// lines.

#include <QList>
#include <QPointF>
#include <QRectF>
#include <QString>

class Call;

namespace call_layout {

// Columns and rows of the video grid for `tiles` tiles in a space of width x height.
struct GridShape {
    int columns = 1;
    int rows = 1;
};
GridShape gridShape(int tiles, double width, double height);

// The gap between video tiles.
constexpr double kGridGap = 8;

// The tiles of the video grid, row by row, each row centred in the space.
QList<QRectF> gridTiles(int tiles, double width, double height);

// The side of the walkie-talkie stage in a space of width x height.
double stageSide(double width, double height);
// The width of one participant's block on the stage, and how far its top sits above its spot.
constexpr double kStageBlockWidth = 76;
constexpr double kStageBlockLift = 26;
// The top-left corners of the first min(count, 6) participants' blocks on a stage of `side`,
// relative to the stage's top-left corner.
QList<QPointF> stageSpots(int count, double side);

// Elapsed time: "05:07" below an hour, "1:05:07" from an hour.
QString elapsed(qint64 ms);

// The call screen's status line at `nowMs` (the clock of the call's connectedAt).
QString callStatus(const Call &call, qint64 nowMs);
// "video call" or "voice call".
QString callKind(const Call &call);
// The walkie-talkie's status line and the hint under its talk button.
QString walkieStatus(const Call &call);
QString walkieHint(const Call &call);

} // namespace call_layout
