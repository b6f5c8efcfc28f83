/*
 * Paints the animated splash and the five tour scenes as pure functions of a few numbers: each
 * paint call works out the whole picture from the current progress values and keeps nothing
 * between frames. The setters store a value, emit a change signal and ask for a repaint; paint
 * then picks a scene and hands it the side length, the time and the colours. The scenes cut the
 * time into windows with phase and arrivalGlow, and draw with shared helpers for discs, icons,
 * nodes and moving packets. Positions are mostly fractions of the side, so the pictures scale with
 * the item. Later drawing covers earlier drawing, so the order of calls matters.
 */
#include "first_run_painters.h"

#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>
#include <functional>

namespace curves {
// Runs from 0 to 1 but overshoots on the way: it peaks at about 1.1 near t = 0.58 and then settles
// back. Callers that use it as a size get a small bounce; a value that must stay within 0 to 1
// needs clamping.
double easeOutBack(double t) {
    const double c1 = 1.70158;
    const double c3 = c1 + 1;
    const double u = t - 1;
    return 1 + c3 * u * u * u + c1 * u * u;
}
double easeOutCubic(double t) {
    const double u = 1 - t;
    return 1 - u * u * u;
}
// The two halves meet at t = 0.5, where 4 * 0.125 and 1 - 1 / 2 both give 0.5, so the motion has
// no jump in the middle.
double easeInOutCubic(double t) {
    if (t < 0.5)
        return 4 * t * t * t;
    const double u = -2 * t + 2;
    return 1 - u * u * u / 2;
}
double easeOut(double t) {
    return 1 - (1 - t) * (1 - t);
}
} // namespace curves

namespace {
constexpr double kPi = 3.14159265358979323846;
// This QColor constructor ignores the top byte of the number, so these colours are opaque whatever
// stands there; transparency comes from withAlpha.
const QColor kLime(0xFFC6F432);
const QColor kInk(0xFF0B0F0E);
const QColor kPale(0xFFECF2EF);
const QColor kDeepLime(0xFF6E8F00);

double clamp01(double v) {
    return std::clamp(v, 0.0, 1.0);
}

// Scales the alpha the colour already has instead of replacing it, so a half-transparent colour at
// 0.5 ends at a quarter.
QColor withAlpha(QColor colour, double alpha) {
    colour.setAlphaF(clamp01(colour.alphaF() * alpha));
    return colour;
}

// Blends each channel, alpha included, in a straight line. k is clamped because a value outside 0
// to 1 could push a channel out of the range that fromRgbF accepts.
QColor mix(const QColor &from, const QColor &to, double k) {
    k = clamp01(k);
    return QColor::fromRgbF(from.redF() + (to.redF() - from.redF()) * k,
                            from.greenF() + (to.greenF() - from.greenF()) * k,
                            from.blueF() + (to.blueF() - from.blueF()) * k,
                            from.alphaF() + (to.alphaF() - from.alphaF()) * k);
}

void circle(QPainter &p, QPointF c, double r, const QColor &fill) {
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawEllipse(c, r, r);
}

void ring(QPainter &p, QPointF c, double r, const QColor &colour, double width) {
    p.setPen(QPen(colour, width));
    // The painter keeps the brush of the last circle, which would otherwise fill the ring.
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(c, r, r);
}

// The line icons of the scenes, drawn in a box of side `size` centred on `c`.
enum class Icon {
    phone,
    laptop,
    cloudOff,
    mic,
    speaker,
    camera,
    folder,
    globe,
    server,
    moon,
    doneAll,
    lock,
    fingerprint,
    timer,
    save
};

// Icon coordinates are fractions of the side, with the origin at the centre and y pointing down.
// The stroke grows with the side but never gets thinner than 1.2, so small icons stay legible. The
// save and restore pair keeps the shift and the pen from leaking into the caller's drawing; a case
// must therefore leave by break, not by return.
void icon(QPainter &p, Icon which, QPointF c, const QColor &colour, double size) {
    const double s = size;
    const double w = std::max(1.2, s * 0.09);
    p.save();
    p.translate(c);
    QPen pen(colour, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    auto rect = [&](double x, double y, double rw, double rh, double radius) {
        p.drawRoundedRect(QRectF(x * s, y * s, rw * s, rh * s), radius * s, radius * s);
    };
    auto line = [&](double x1, double y1, double x2, double y2) {
        p.drawLine(QPointF(x1 * s, y1 * s), QPointF(x2 * s, y2 * s));
    };
    // Angles are in degrees, anticlockwise from three o'clock, and become the sixteenths that
    // drawArc expects. A start of 180 with a span of 180 gives the lower half, as under the
    // microphone; 0 with 180 gives the upper half, as in the lock's shackle.
    auto arc = [&](double x, double y, double r, double start, double span) {
        p.drawArc(QRectF((x - r) * s, (y - r) * s, 2 * r * s, 2 * r * s), int(start * 16),
                  int(span * 16));
    };
    switch (which) {
    case Icon::phone:
        rect(-0.22, -0.4, 0.44, 0.8, 0.08);
        line(-0.06, 0.28, 0.06, 0.28);
        break;
    case Icon::laptop:
        rect(-0.32, -0.28, 0.64, 0.42, 0.04);
        line(-0.44, 0.26, 0.44, 0.26);
        break;
    case Icon::cloudOff: {
        QPainterPath cloud;
        cloud.moveTo(-0.3 * s, 0.2 * s);
        // Negative spans run clockwise: up the left side, over the top, then down the right side.
        // The last arc ends at 0.2 s, the height where the path began, so closing it draws a flat
        // base.
        cloud.arcTo(QRectF(-0.46 * s, -0.08 * s, 0.3 * s, 0.28 * s), 270, -180);
        cloud.arcTo(QRectF(-0.26 * s, -0.3 * s, 0.46 * s, 0.44 * s), 180, -150);
        cloud.arcTo(QRectF(0.1 * s, -0.1 * s, 0.32 * s, 0.3 * s), 90, -180);
        cloud.closeSubpath();
        p.drawPath(cloud);
        line(-0.42, -0.4, 0.42, 0.4);
        break;
    }
    case Icon::mic:
        rect(-0.12, -0.42, 0.24, 0.5, 0.12);
        arc(0, 0.0, 0.24, 180, 180);
        line(0, 0.24, 0, 0.4);
        break;
    case Icon::speaker: {
        QPainterPath cone;
        cone.moveTo(-0.4 * s, -0.12 * s);
        cone.lineTo(-0.22 * s, -0.12 * s);
        cone.lineTo(0.02 * s, -0.34 * s);
        cone.lineTo(0.02 * s, 0.34 * s);
        cone.lineTo(-0.22 * s, 0.12 * s);
        cone.lineTo(-0.4 * s, 0.12 * s);
        cone.closeSubpath();
        p.drawPath(cone);
        arc(0.02, 0, 0.18, -50, 100);
        arc(0.02, 0, 0.34, -50, 100);
        break;
    }
    case Icon::camera: {
        rect(-0.42, -0.24, 0.56, 0.48, 0.08);
        QPainterPath lens;
        lens.moveTo(0.18 * s, -0.06 * s);
        lens.lineTo(0.42 * s, -0.22 * s);
        lens.lineTo(0.42 * s, 0.22 * s);
        lens.lineTo(0.18 * s, 0.06 * s);
        lens.closeSubpath();
        p.drawPath(lens);
        break;
    }
    case Icon::folder: {
        QPainterPath f;
        f.moveTo(-0.42 * s, -0.26 * s);
        f.lineTo(-0.12 * s, -0.26 * s);
        f.lineTo(-0.02 * s, -0.16 * s);
        f.lineTo(0.42 * s, -0.16 * s);
        f.lineTo(0.42 * s, 0.3 * s);
        f.lineTo(-0.42 * s, 0.3 * s);
        f.closeSubpath();
        p.drawPath(f);
        break;
    }
    case Icon::globe:
        p.drawEllipse(QPointF(0, 0), 0.4 * s, 0.4 * s);
        p.drawEllipse(QPointF(0, 0), 0.17 * s, 0.4 * s);
        line(-0.4, 0, 0.4, 0);
        break;
    case Icon::server:
        rect(-0.36, -0.36, 0.72, 0.3, 0.06);
        rect(-0.36, 0.06, 0.72, 0.3, 0.06);
        // The brush is set only after the two boxes, so they stay outlines while the lights are
        // filled.
        p.setBrush(colour);
        p.drawEllipse(QPointF(-0.2 * s, -0.21 * s), 0.03 * s, 0.03 * s);
        p.drawEllipse(QPointF(-0.2 * s, 0.21 * s), 0.03 * s, 0.03 * s);
        break;
    case Icon::moon: {
        QPainterPath full;
        full.addEllipse(QPointF(0, 0), 0.38 * s, 0.38 * s);
        QPainterPath bite;
        bite.addEllipse(QPointF(0.2 * s, -0.16 * s), 0.3 * s, 0.3 * s);
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        // A crescent is what remains of the full disc once a smaller one, shifted up and to the
        // right, is cut out. It is filled without an outline, unlike the line icons.
        p.drawPath(full.subtracted(bite));
        break;
    }
    case Icon::doneAll:
        line(-0.46, 0.02, -0.26, 0.22);
        line(-0.26, 0.22, 0.1, -0.2);
        line(-0.04, 0.14, 0.04, 0.22);
        line(0.04, 0.22, 0.42, -0.2);
        break;
    case Icon::lock:
        rect(-0.3, -0.04, 0.6, 0.44, 0.06);
        arc(0, -0.12, 0.18, 0, 180);
        line(-0.18, -0.12, -0.18, -0.04);
        line(0.18, -0.12, 0.18, -0.04);
        break;
    case Icon::fingerprint:
        // The radii are 0.12, 0.24 and 0.36, with spans of 140, 160 and 180 degrees. Each start
        // moves back by half of what its span gains, which keeps all three arcs centred on the
        // top.
        for (int i = 0; i < 3; ++i)
            arc(0, 0.06, 0.12 + 0.12 * i, 20 - 10 * i, 140 + 20 * i);
        line(0, 0.06, 0, 0.3);
        break;
    case Icon::timer:
        p.drawEllipse(QPointF(0, 0.06 * s), 0.34 * s, 0.34 * s);
        line(0, 0.06, 0.14, -0.08);
        line(-0.1, -0.4, 0.1, -0.4);
        break;
    case Icon::save:
        rect(-0.36, -0.36, 0.72, 0.72, 0.06);
        rect(-0.2, -0.36, 0.36, 0.22, 0.02);
        rect(-0.22, 0.08, 0.44, 0.28, 0.02);
        break;
    }
    p.restore();
}

// What every tour scene draws with.
struct Ink {
    bool dark;
    QColor card, line, muted, text;
    QColor accent() const { return dark ? kLime : kDeepLime; }
};

// Turns the part of the timeline between from and to into eased progress: 0 before it, 1 after it.
// For example, phase(0.55, 0.5, 0.6) is halfway and gives 0.5. The two bounds must differ, since
// their distance is the divisor. The clamp comes before the curve, so an overshooting curve can
// still return more than 1.
double phase(double t, double from, double to,
             const std::function<double(double)> &curve = curves::easeInOutCubic) {
    return curve(clamp01((t - from) / (to - from)));
}

// Jumps to 1 at the moment of arrival and fades evenly to 0 over the next 0.22. With end at 0.26,
// t = 0.37 gives 0.5.
double arrivalGlow(double t, double end) {
    const double e = t - end;
    return (e >= 0 && e <= 0.22) ? 1 - e / 0.22 : 0;
}

// Drawn from back to front: the halo reaches past the disc, the disc hides the halo's middle, and
// the border and icon go on top. The halo's radius is 1.15 r to 1.4 r for a glow between 0 and 1,
// and the same glow tints the border.
void node(QPainter &p, const Ink &ink, QPointF c, Icon which, double r, double glow = 0,
          double opacity = 1) {
    if (glow > 0)
        circle(p, c, (1.15 + 0.25 * glow) * r, withAlpha(kLime, 0.22 * glow * opacity));
    circle(p, c, r, withAlpha(ink.card, opacity));
    ring(p, c, r, withAlpha(mix(ink.line, ink.dark ? kLime : kDeepLime, glow), opacity), 1.5);
    icon(p, which, c, withAlpha(ink.text, 0.85 * opacity), 1.05 * r);
}

using Path = std::function<QPointF(double)>;

void packet(QPainter &p, const Ink &ink, const Path &path, double v) {
    // The trail is painted from its far end towards the head, so the larger, stronger dots lie on
    // top: radius 2 and alpha 0.12 at n = 5, 4.8 and 0.6 at n = 1. Positions are clamped, so just
    // after the start the dots pile up at the path's beginning.
    for (int n = 5; n >= 1; --n)
        circle(p, path(clamp01(v - 0.025 * n)), 5.5 - 0.7 * n, withAlpha(kLime, 0.12 * (6 - n)));
    const QPointF head = path(v);
    circle(p, head, 6.5, kLime);
    if (!ink.dark)
        ring(p, head, 6.5, withAlpha(kInk, 0.25), 1.2);
}

void dashed(QPainter &p, QPointF from, QPointF to, const QColor &colour) {
    const QPointF d = to - from;
    const double length = std::hypot(d.x(), d.y());
    // Equal points would make the division below a division by zero.
    if (length <= 0)
        return;
    const QPointF unit = d / length;
    p.setPen(QPen(colour, 1.4, Qt::SolidLine, Qt::RoundCap));
    // Dashes of 4 with gaps of 5. On a length of 20 they cover 0 to 4, 9 to 13 and 18 to 20, and
    // the closing dash covers 16 to 20.
    for (double at = 0; at < length; at += 9) {
        const double end = std::min(at + 4, length);
        p.drawLine(from + unit * at, from + unit * end);
    }
    // The last dash ends at the far end.
    p.drawLine(to - unit * std::min(4.0, length), to);
}

Path straight(QPointF a, QPointF b) {
    // The points are captured by value because the returned function outlives this call.
    return [a, b](double x) { return a + (b - a) * x; };
}

void localScene(QPainter &p, double w, double t, const Ink &ink) {
    const QPointF c(0.5 * w, 0.5 * w);
    for (double r : {0.2, 0.34, 0.48})
        ring(p, c, r * w, withAlpha(ink.text, 0.06), 1);
    const QPointF a(0.2 * w, 0.66 * w), b(0.5 * w, 0.2 * w), cc(0.8 * w, 0.66 * w);
    const QColor dash = withAlpha(ink.text, 0.12);
    dashed(p, a, b, dash);
    dashed(p, b, cc, dash);
    dashed(p, cc, a, dash);
    icon(p, Icon::cloudOff, QPointF(0.86 * w, 0.14 * w), withAlpha(ink.muted, 0.7), 0.09 * w);
    const QPointF ends[3][2] = {{a, b}, {b, cc}, {cc, a}};
    const double starts[3] = {0, 0.33, 0.66};
    double glow[3] = {0, 0, 0}; // A, B, C
    // Hop 0 ends at b, hop 1 at cc and hop 2 back at a, so the node that lights up is the next
    // index, wrapping to 0.
    for (int hop = 0; hop < 3; ++hop)
        glow[(hop + 1) % 3] = arrivalGlow(t, starts[hop] + 0.26);
    node(p, ink, a, Icon::phone, 0.1 * w, glow[0]);
    node(p, ink, b, Icon::laptop, 0.112 * w, glow[1]);
    node(p, ink, cc, Icon::phone, 0.1 * w, glow[2]);
    for (int hop = 0; hop < 3; ++hop) {
        // The progress is eased here and again inside the path, which sharpens the start and the
        // stop: a quarter of the way through the window it is 0.0625 here and about 0.001 along
        // the line. As the trail's offsets are taken before the second easing, the trail stretches
        // at mid-flight and bunches near the ends.
        const double v = phase(t, starts[hop], starts[hop] + 0.26);
        if (v > 0 && v < 1) {
            const Path line = straight(ends[hop][0], ends[hop][1]);
            packet(
                p, ink, [line](double x) { return line(curves::easeInOutCubic(x)); }, v);
        }
    }
}

void talkScene(QPainter &p, double w, double t, const Ink &ink) {
    const double e = 0.12 * w;
    const QPointF a(0.2 * w, 0.5 * w), b(0.8 * w, 0.5 * w);
    // The strength of the speech: it rises until 0.1, holds until 0.6, falls to 0 at 0.7 and stays
    // there. Rings, bars and both glows all scale with it, so they go quiet together.
    const double k = t < 0.7 ? phase(t, 0, 0.1) * (1 - phase(t, 0.6, 0.7)) : 0;
    for (int i = 0; i < 2; ++i) {
        // The two rings are half a cycle apart, and each runs twice while t goes from 0 to 1. A
        // ring is fully faded when m wraps to 0, so its jump back to the node does not show.
        const double m = std::fmod(i / 2.0 + 2 * t, 1.0);
        ring(p, a, (1 + 0.7 * m) * e, withAlpha(ink.accent(), 0.5 * (1 - m) * k), 2);
    }
    const double left = a.x() + 1.3 * e, right = b.x() - 1.3 * e;
    const double barWidth = 0.022 * w;
    for (int i = 0; i < 9; ++i) {
        const double x = left + (right - left) * i / 8.0;
        // g swings between 0.1 and 1. Each bar lags its left neighbour by 2/9 of a turn, so the
        // wave travels to the right. The height is 0.06 w at rest and at most 0.26 w.
        const double g = 0.55 + 0.45 * std::sin(2 * kPi * (6 * t - 2.0 * i / 9));
        const double h = 2 * w * (0.03 + 0.1 * k * g);
        p.setPen(Qt::NoPen);
        p.setBrush(mix(ink.line, kLime, k));
        p.drawRoundedRect(QRectF(x - barWidth / 2, a.y() - h / 2, barWidth, h), barWidth / 2,
                          barWidth / 2);
    }
    node(p, ink, a, Icon::mic, e, k);
    node(p, ink, b, Icon::speaker, e, 0.6 * k);
    const QPointF cam(0.5 * w, 0.2 * w);
    circle(p, cam, 0.065 * w, ink.card);
    ring(p, cam, 0.065 * w, ink.line, 1.2);
    icon(p, Icon::camera, cam, ink.muted, 0.07 * w);
}

void filesScene(QPainter &p, double w, double t, const Ink &ink) {
    const double r = 0.095 * w;
    const QPointF source(0.28 * w, 0.5 * w);
    const QPointF targets[3] = {{0.78 * w, 0.2 * w}, {0.82 * w, 0.56 * w}, {0.62 * w, 0.86 * w}};
    const Icon icons[3] = {Icon::phone, Icon::laptop, Icon::globe};
    Path curvesOf[3];
    for (int i = 0; i < 3; ++i) {
        const QPointF to = targets[i];
        // The control point lies midway across and 0.12 w above the higher end, which makes each
        // route arch upwards. For the second target it is at 0.38 w, and the curve passes 0.455 w
        // at its middle.
        const QPointF control((source.x() + to.x()) / 2, std::min(source.y(), to.y()) - 0.12 * w);
        // The same quadratic curve that quadTo draws below, as a function of progress; if one
        // changes, the other must too, or the sheets leave their lines.
        curvesOf[i] = [source, control, to](double x) {
            const double u = 1 - x;
            return source * (u * u) + control * (2 * u * x) + to * (x * x);
        };
        QPainterPath path(source);
        path.quadTo(control, to);
        p.setPen(QPen(withAlpha(ink.text, 0.1), 1.2));
        p.setBrush(Qt::NoBrush);
        p.drawPath(path);
    }
    node(p, ink, source, Icon::folder, 1.35 * r, 0.35 + 0.25 * std::abs(std::sin(2 * kPi * t)));
    for (int i = 0; i < 3; ++i)
        node(p, ink, targets[i], icons[i], r, arrivalGlow(t, 0.3 * i + 0.3));
    for (int i = 0; i < 3; ++i) {
        // The windows 0 to 0.3, 0.3 to 0.6 and 0.6 to 0.9 follow one another, so one sheet travels
        // at a time, and each target glows as its window ends.
        const double v = phase(t, 0.3 * i, 0.3 * i + 0.3);
        if (v <= 0 || v >= 1)
            continue;
        const QPointF at = curvesOf[i](v);
        const double cw = 0.07 * w, ch = 0.088 * w;
        p.setPen(Qt::NoPen);
        p.setBrush(kLime);
        p.drawRoundedRect(QRectF(at.x() - cw / 2, at.y() - ch / 2, cw, ch), 0.012 * w, 0.012 * w);
        p.setPen(QPen(withAlpha(kInk, 0.5), std::max(1.0, 0.008 * w), Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(at.x() - cw * 0.28, at.y() - ch * 0.12),
                   QPointF(at.x() + cw * 0.28, at.y() - ch * 0.12));
        p.drawLine(QPointF(at.x() - cw * 0.28, at.y() + ch * 0.12),
                   QPointF(at.x() + cw * 0.1, at.y() + ch * 0.12));
    }
}

void relayScene(QPainter &p, double w, double t, const Ink &ink) {
    const double e = 0.095 * w;
    const QPointF a(0.14 * w, 0.6 * w), relay(0.5 * w, 0.4 * w), b(0.86 * w, 0.6 * w);
    // The receiver wakes between 0.5 and 0.6, before the packet leaves the relay at 0.64. Its
    // node, the second line and the fading moon all follow this value.
    const double wake = phase(t, 0.5, 0.6);
    dashed(p, a, relay, withAlpha(ink.text, 0.12));
    dashed(p, relay, b, withAlpha(ink.text, 0.04 + 0.08 * wake));
    // These bounds match the end of the first packet's flight and the start of the second's, so
    // the relay's pulse and its dot show just while it keeps the message. Moving a flight window
    // means moving these too.
    const bool holding = t >= 0.26 && t <= 0.64;
    node(p, ink, a, Icon::phone, e);
    node(p, ink, relay, Icon::server, 1.25 * e,
         holding ? 0.55 + 0.45 * std::abs(std::sin(6 * kPi * (t - 0.26))) : 0);
    if (holding)
        circle(p, relay + QPointF(0.95 * e, -0.95 * e), 7, kLime);
    node(p, ink, b, Icon::phone, e, t >= 0.84 ? arrivalGlow(t, 0.84) : 0, 0.35 + 0.65 * wake);
    if (wake < 1)
        icon(p, Icon::moon, b + QPointF(0.9 * e, -1.05 * e), withAlpha(ink.muted, 1 - wake),
             0.06 * w);
    const double toRelay = phase(t, 0.04, 0.26);
    if (toRelay > 0 && toRelay < 1)
        packet(p, ink, straight(a, relay), toRelay);
    const double toB = phase(t, 0.64, 0.84);
    if (toB > 0 && toB < 1)
        packet(p, ink, straight(relay, b), toB);
    // The tick marks pop in once the packet has arrived at 0.84. The overshoot takes their size
    // briefly to about 1.1 times the final one, and they fade out from 0.96.
    const double s = phase(t, 0.86, 0.94, curves::easeOutBack);
    if (s > 0)
        icon(p, Icon::doneAll, a + QPointF(0, 1.75 * e),
             withAlpha(ink.accent(), 1 - phase(t, 0.96, 1.0)), 0.075 * w * s);
}

void privacyScene(QPainter &p, double w, double t, const Ink &ink) {
    const double a = 2 * kPi * t;
    const QPointF c(0.5 * w, 0.5 * w);
    auto arcs = [&](double radius, int count, double direction, double alpha) {
        p.setPen(QPen(withAlpha(ink.accent(), alpha), 3, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        const QRectF box(c.x() - radius, c.y() - radius, 2 * radius, 2 * radius);
        for (int d = 0; d < count; ++d) {
            const double start = direction * a + 2 * kPi * d / count;
            // Each arc fills 55 percent of its slot: with three arcs, 66 of 120 degrees, leaving
            // gaps of 54.
            const double sweep = 0.55 * 2 * kPi / count;
            // QPainter counts angles anticlockwise in 1/16 degrees; the scene counts clockwise.
            p.drawArc(box, int(-start * 180 / kPi * 16), int(-sweep * 180 / kPi * 16));
        }
    };
    arcs(0.24 * w, 3, 1, 0.75);
    arcs(0.32 * w, 4, -1, 0.35);
    node(p, ink, c, Icon::lock, 0.15 * w, 0.4 + 0.4 * (0.5 + 0.5 * std::sin(2 * a)));
    const Icon around[3] = {Icon::fingerprint, Icon::timer, Icon::save};
    for (int i = 0; i < 3; ++i) {
        // The icons stand 120 degrees apart, the first at the top when t is 0, and drift
        // anticlockwise at half the speed of the arcs.
        const double angle = 2 * kPi * i / 3 - a / 2 - kPi / 2;
        node(p, ink, c + QPointF(std::cos(angle), std::sin(angle)) * 0.43 * w, around[i],
             0.065 * w);
    }
}
} // namespace

SplashPainter::SplashPainter(QQuickItem *parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

// An unchanged value returns early, which saves a repaint and keeps bindings from signalling in
// circles. update only schedules the paint, so several setters called in a row can share one.
void SplashPainter::setIntro(double value) {
    if (value == _intro)
        return;
    _intro = value;
    emit introChanged();
    update();
}

void SplashPainter::setRings(double value) {
    if (value == _rings)
        return;
    _rings = value;
    emit ringsChanged();
    update();
}

// The scale passes 1 and peaks at about 1.1 near an intro of 0.2, then stays at exactly 1 from
// 0.35 on.
double SplashPainter::pop() const {
    return _intro >= 0.35 ? 1.0 : curves::easeOutBack(clamp01(_intro / 0.35));
}

void SplashPainter::paint(QPainter *painter) {
    QPainter &p = *painter;
    p.setRenderHint(QPainter::Antialiasing);
    const double R = std::min(width(), height()) / 2;
    const QPointF c(width() / 2, height() / 2);
    const double a = clamp01((_intro - 0.2) / 0.4);
    for (double r : {0.38, 0.66, 0.94})
        ring(p, c, r * R, withAlpha(kPale, 0.07 * a), 1);
    for (int i = 0; i < 3; ++i) {
        // Three rings a third of a cycle apart. Only the fraction counts, so _rings may keep
        // growing past 1. Each ring widens from 0.12 R to 0.98 R while it thins and fades, which
        // hides its return to the centre.
        const double m = std::fmod(i / 3.0 + _rings, 1.0);
        const double alpha = 0.55 * (1 - m) * a;
        if (alpha > 0)
            ring(p, c, (0.12 + 0.86 * curves::easeOut(m)) * R, withAlpha(kLime, alpha),
                 (1 - m) * 2.2 + 0.6);
    }
    // Each pair is a distance as a fraction of R, matching two of the fixed rings, and an angle in
    // radians. As y points down, negative angles lie above the centre.
    const double people[4][2] = {{0.66, -2.3}, {0.94, -0.5}, {0.66, 1.15}, {0.94, 2.55}};
    for (int i = 0; i < 4; ++i) {
        // The dots appear in turn, 0.1 apart: the first between 0.45 and 0.65, the last between
        // 0.75 and 0.95.
        const double f = clamp01((_intro - 0.45 - 0.1 * i) / 0.2);
        if (f <= 0)
            continue;
        const double distance = people[i][0] * R, angle = people[i][1];
        circle(p, c + QPointF(std::cos(angle), std::sin(angle)) * distance,
               4.5 * curves::easeOutBack(f), withAlpha(kPale, 0.55 * f));
    }
    const double s = centreRadius();
    if (s > 0) {
        // The soft glow: a disc of 2.4 s blurred with a sigma of 14 px, as a radial falloff.
        const double reach = 2.4 * s + 2 * 14;
        QRadialGradient glow(c, reach);
        // Where the edge of the unblurred disc falls within the gradient. With s = 50 the reach is
        // 148, the edge is at about 0.81 and the fade starts at about 0.72.
        const double core = 2.4 * s / reach;
        glow.setColorAt(0, withAlpha(kLime, 0.16));
        // For a small s the stop would be negative (s = 2 gives about -0.28), and gradient stops
        // must lie between 0 and 1.
        glow.setColorAt(std::max(0.0, core - 14 / reach), withAlpha(kLime, 0.16));
        glow.setColorAt(core, withAlpha(kLime, 0.08));
        glow.setColorAt(1, withAlpha(kLime, 0));
        p.setPen(Qt::NoPen);
        p.setBrush(glow);
        p.drawEllipse(c, reach, reach);
        circle(p, c, s, kLime);
    }
}

TourScene::TourScene(QQuickItem *parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

void TourScene::setScene(int value) {
    if (value == _scene)
        return;
    _scene = value;
    emit inkChanged();
    update();
}

void TourScene::setT(double value) {
    if (value == _t)
        return;
    _t = value;
    emit tChanged();
    update();
}

void TourScene::setDark(bool value) {
    if (value == _dark)
        return;
    _dark = value;
    emit inkChanged();
    update();
}

// field refers to one of the item's own colour members, so the four colour setters share one
// comparison, signal and repaint.
void TourScene::setColour(QColor &field, const QColor &value) {
    if (value == field)
        return;
    field = value;
    emit inkChanged();
    update();
}

void TourScene::setCard(const QColor &value) {
    setColour(_card, value);
}
void TourScene::setLine(const QColor &value) {
    setColour(_line, value);
}
void TourScene::setMuted(const QColor &value) {
    setColour(_muted, value);
}
void TourScene::setText(const QColor &value) {
    setColour(_text, value);
}

void TourScene::paint(QPainter *painter) {
    QPainter &p = *painter;
    p.setRenderHint(QPainter::Antialiasing);
    // The scenes work in a square whose side is the item's shorter one, measured from the top left
    // corner; in an item that is not square, the rest stays empty.
    const double w = std::min(width(), height());
    // The values are matched to Ink's members by position. Four of them are colours, so a changed
    // order would still compile and draw in the wrong ones.
    const Ink ink{_dark, _card, _line, _muted, _text};
    switch (_scene) {
    case Local:
        localScene(p, w, _t, ink);
        break;
    case Talk:
        talkScene(p, w, _t, ink);
        break;
    case Files:
        filesScene(p, w, _t, ink);
        break;
    case Relay:
        relayScene(p, w, _t, ink);
        break;
    case Privacy:
        privacyScene(p, w, _t, ink);
        break;
    // A number that matches no scene leaves the item blank.
    default:
        break;
    }
}
