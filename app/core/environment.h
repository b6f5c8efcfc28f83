#pragma once

#include "settings.h"
#include "voice_recorder.h"

#include <QString>

#include <functional>
#include <memory>

class AvatarImages;
class DnsSdBackend;
namespace rtc {
class Platform;
}
struct StoreLoading;

// What the controller and the objects it owns take from the world around them. The product uses
// real(); tests build one per device in a folder of their own, so that several devices can run
// in one process with their clock and timers under control.
struct Environment {
    QString supportDir;   // application support folder: database, files, errors.log
    QString downloadsDir; // where downloaded files go
    std::shared_ptr<SettingsStore> settings;
    std::function<qint64()> now; // milliseconds since the epoch
    int tickMs = 20000;          // the housekeeping tick
    int repaintMs = 200;         // coalesced repaint of frequent changes
    // The port the device server asks for; when it is taken, any free one. Tests ask for 0 (any
    // free port at once): a device of another test program that took a stopped device's port
    // would answer in its place.
    int serverPort = 53530;
    // Makes the DNS-SD backend of nearby discovery: Avahi in real(); none in inFolder(), whose
    // devices must not appear on the machine's network (tests set a fake, or Avahi inside a
    // network namespace of their own).
    std::function<std::unique_ptr<DnsSdBackend>()> dnsSd;
    // The pictures of devices that the controller fills. real() gives the process's one map,
    // which the screens follow; inFolder() a map of the device's own, so that devices in one
    // process keep their pictures apart (a test that shows a device's screens passes instance()).
    std::shared_ptr<AvatarImages> avatarImages;
    // The stored tables, when they were asked for before the controller was made (the app's
    // start does, so that they are read while its root view compiles); the controller's start
    // takes it over, or asks for them itself when there is none.
    std::shared_ptr<StoreLoading> storedLoad;
    // Where voice messages are recorded from: the sound server's default input in real(), a
    // steady test tone in inFolder() (tests that need another sound set their own).
    VoiceRecorder::SourceFactory voiceSource;
    // What calls capture from and connect with: the camera, the sound server and webrtcbin in
    // real(); in inFolder() a steady tone and a test picture, with remote sound played into
    // nothing, so that devices in one process or one machine call each other silently.
    std::shared_ptr<rtc::Platform> rtc;
    // How fast the timers of calls run (ringing, clearing an ended call, waiting for an offer):
    // 1 is real time; tests make them shorter.
    double callTimeScale = 1.0;

    qint64 nowMs() const { return now(); }

    static Environment real();
    static Environment inFolder(const QString &folder);
};
