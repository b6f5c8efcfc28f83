/*
 * Adapts calls, links and the call_layout functions to QML, repacking lists and structures as
 * variants. A null call or link gives an empty, zero, false or null result, and now falls back to
 * the system clock. Nothing is cached, so a view has to ask again when the call changes. In the
 * other direction, talk and end act on the call, while show and release attach a renderer to a
 * view's sink and detach it.
 */
#include "call_screens.h"

#include "async.h"
#include "call_layout.h"
#include "ringer.h"

#include <QDateTime>
#include <QPointF>
#include <QQmlEngine>
#include <QRectF>
#include <QVariantMap>

double CallScreens::now(Call *call) const {
    // The environment may bring its own clock. Mixing it with the system clock would give wrong
    // durations, so that clock goes first. A double holds such millisecond counts exactly.
    if (call && call->environment().now)
        return double(call->environment().now());
    return double(QDateTime::currentMSecsSinceEpoch());
}

QString CallScreens::status(Call *call, double nowMs) const {
    return call ? call_layout::callStatus(*call, qint64(nowMs)) : QString();
}

QString CallScreens::kind(Call *call) const {
    return call ? call_layout::callKind(*call) : QString();
}

QString CallScreens::walkieStatus(Call *call) const {
    return call ? call_layout::walkieStatus(*call) : QString();
}

QString CallScreens::walkieHint(Call *call) const {
    return call ? call_layout::walkieHint(*call) : QString();
}

QVariantList CallScreens::gridTiles(int tiles, double width, double height) const {
    QVariantList out;
    for (const QRectF &rect : call_layout::gridTiles(tiles, width, height))
        out.append(rect);
    return out;
}

double CallScreens::stageSide(double width, double height) const {
    return call_layout::stageSide(width, height);
}

QVariantList CallScreens::stageSpots(int count, double side) const {
    QVariantList out;
    for (const QPointF &spot : call_layout::stageSpots(count, side))
        out.append(spot);
    return out;
}

QVariantList CallScreens::entries(Call *call) const {
    QVariantList out;
    if (!call)
        return out;
    // There is no link to oneself, so the own entry is built by hand and counts as connected. Its
    // name stays the real one while the label says "You".
    out.append(QVariantMap{{QStringLiteral("id"), call->myId},
                           {QStringLiteral("label"), QStringLiteral("You")},
                           {QStringLiteral("muted"), !call->micOn},
                           {QStringLiteral("name"), call->myName},
                           {QStringLiteral("state"), linkStateName(LinkState::connected)}});
    // For the others, muted follows remoteMic, which the peer's "state" messages update.
    for (PeerLink *link : call->participants())
        out.append(QVariantMap{{QStringLiteral("id"), link->peerId},
                               {QStringLiteral("label"), shownName(link->name)},
                               {QStringLiteral("muted"), !link->remoteMic},
                               {QStringLiteral("name"), shownName(link->name)},
                               {QStringLiteral("state"), link->stateName()}});
    return out;
}

QVariantList CallScreens::participants(Call *call, int limit) const {
    QVariantList out;
    // A limit of 0 gives an empty list. With a limit of 2 and five participants, the first two in
    // the call's order are taken.
    if (call)
        for (PeerLink *link : call->participants())
            if (limit < 0 || out.size() < limit)
                out.append(QVariant::fromValue(link));
    return out;
}

int CallScreens::talkerCount(Call *call) const {
    return call ? int(call->talkers().size()) : 0;
}

bool CallScreens::talks(Call *call, PeerLink *link) const {
    return call && link && call->talkers().contains(link);
}

void CallScreens::talk(Call *call, bool on) const {
    // A repeated press or release stops here, so it plays no second chirp.
    if (!call || on == call->micOn)
        return;
    // No haptics on a desktop: the chirp is the feedback. The start sound is the user's cue to
    // speak, so it waits for the microphone's sound to go out.
    if (!on) {
        spawn(Ringer::chirp(QStringLiteral("end")), QStringLiteral("Ringer"));
        call->setTalking(false);
        return;
    }
    // Talking is switched on before the callback is registered, so that there is an opening
    // microphone to wait for. The callback captures nothing and so does not depend on this object
    // or the call staying alive.
    call->setTalking(true);
    call->whenTalkLive(
        [] { spawn(Ringer::chirp(QStringLiteral("start")), QStringLiteral("Ringer")); });
}

void CallScreens::end(Call *call) const {
    if (call && !call->ended())
        call->hangUp();
}

namespace {
// A renderer lives inside its call or link and has no parent: handed to QML as it is, the
// engine would take it for its own and its collector would delete it.
QObject *keptByItsOwner(rtc::VideoRenderer *renderer) {
    // Has to happen before the pointer reaches QML; setting it again at each request does no harm.
    if (renderer)
        QQmlEngine::setObjectOwnership(renderer, QQmlEngine::CppOwnership);
    return renderer;
}
} // namespace

QObject *CallScreens::selfRenderer(Call *call) const {
    // The renderer is a member of the call, so the pointer is good only while the call lives; the
    // same holds for a link's renderer below.
    return keptByItsOwner(call ? &call->localRenderer : nullptr);
}

QObject *CallScreens::rendererOf(PeerLink *link) const {
    return keptByItsOwner(link ? &link->renderer : nullptr);
}

void CallScreens::show(QObject *renderer, QVideoSink *sink) const {
    // The cast gives null for a null object or one of another type, and the request is then
    // ignored.
    if (auto *r = qobject_cast<rtc::VideoRenderer *>(renderer))
        r->setVideoSink(sink);
}

void CallScreens::release(QObject *renderer, QVideoSink *sink) const {
    // When one view replaces another, the new one may call show before the old one calls release.
    // The sinks differ by then, so the late release does not blank the new view.
    if (auto *r = qobject_cast<rtc::VideoRenderer *>(renderer); r && r->videoSink() == sink)
        r->setVideoSink(nullptr);
}
