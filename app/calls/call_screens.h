#pragma once

// What the call screen, the walkie-talkie screen and the walkie bar read of a call beyond its
// own properties, and the two things they do that are more than one call of it: talking (with
// its chirps) and ending from a walkie-talkie view. Keeps nothing of its own.

#include "call.h"
#include "peer_link.h"
#include "rtc.h"

#include <QObject>
#include <QVariantList>
#include <QVideoSink>
#include <QtQml/qqmlregistration.h>

class CallScreens : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit CallScreens(QObject *parent = nullptr) : QObject(parent) {}

    // The call's own clock, in milliseconds since the epoch: what its connectedAt is read on.
    Q_INVOKABLE double now(Call *call) const;
    Q_INVOKABLE QString status(Call *call, double nowMs) const;
    Q_INVOKABLE QString kind(Call *call) const;
    Q_INVOKABLE QString walkieStatus(Call *call) const;
    Q_INVOKABLE QString walkieHint(Call *call) const;

    // The video grid's tiles (rects) for `tiles` tiles in width x height.
    Q_INVOKABLE QVariantList gridTiles(int tiles, double width, double height) const;
    Q_INVOKABLE double stageSide(double width, double height) const;
    // Top-left corners (points) of the stage's participant blocks.
    Q_INVOKABLE QVariantList stageSpots(int count, double side) const;

    // The group views' entries, own first: [{id, label, muted, name, state}].
    Q_INVOKABLE QVariantList entries(Call *call) const;
    // The call's participants (its links by name) and how many of them talk now.
    // At most `limit` of them when it is not negative.
    Q_INVOKABLE QVariantList participants(Call *call, int limit = -1) const;
    Q_INVOKABLE int talkerCount(Call *call) const;
    // Whether a participant talks now.
    Q_INVOKABLE bool talks(Call *call, PeerLink *link) const;

    // Presses (on) or releases (off) talk: the microphone, and the chirps of the own sound (the
    // start one once the sound goes out).
    Q_INVOKABLE void talk(Call *call, bool on) const;
    // The renderers of the own camera and of a link's video, for `show`; null when none.
    Q_INVOKABLE QObject *selfRenderer(Call *call) const;
    Q_INVOKABLE QObject *rendererOf(PeerLink *link) const;
    // Shows a renderer's pictures in a VideoOutput's sink (a renderer has one sink at a time:
    // the newest takes it); `release` lets go only if that sink still holds it.
    Q_INVOKABLE void show(QObject *renderer, QVideoSink *sink) const;
    Q_INVOKABLE void release(QObject *renderer, QVideoSink *sink) const;

    // Hangs a walkie-talkie up unless it has ended already; the view closes it after.
    Q_INVOKABLE void end(Call *call) const;
};
