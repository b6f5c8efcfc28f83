#pragma once

#include "desktop.h"
#include "desktop_notifications.h"
#include "sound_player.h"

#include <QPointer>
#include <QWindow>

#include <memory>

// The 64-bit FNV-1a hash of the conversation id's UTF-8 bytes as 16 lowercase hexadecimal
// digits: the one place of a conversation's chat notification, the same in every run.
QString ToastTagFor(const QString &conversation);

// The host's desktop on Linux: freedesktop notifications on the session bus, sounds through
// GStreamer pipelines of the host's own, and the window manager's attention hint.
class LinuxDesktop : public DesktopFeatures {
public:
    // The sounds are the files of the folder (ring.wav, chirp-start.wav, chirp-end.wav,
    // chirp-open.wav); the notifications use the given bus, and clicks reach Notifier::Activate.
    explicit LinuxDesktop(QString soundsFolder,
                          QDBusConnection bus = QDBusConnection::sessionBus());
    ~LinuxDesktop() override;

    void ShowChatNotification(const QString &conversation, const QString &title,
                              const QString &body) override;
    void RemoveChatNotification(const QString &conversation) override;
    void ShowCallNotification(const QString &name, bool video) override;
    void ShowDropInNotification(const QString &title, const QString &text) override;
    void RemoveCallNotification() override;
    void ClearNotifications() override;
    void StartRing() override;
    void StopSound() override;
    void PlayChirp(const QString &kind, std::function<void()> failed) override;
    // QApplication::beep: the bell of the window system.
    void Beep() override;
    void CallAttention(QWindow *window, bool on) override;

    // Where the sounds play, for whoever needs to see what is playing: none until the first
    // sound, so that a start that only hands its files over loads no media.
    const SoundPlayer *ringPlayer() const { return _ringSound.get(); }
    const SoundPlayer *chirpPlayer() const { return _chirpSound.get(); }

private:
    SoundPlayer &_ringPlayer();
    SoundPlayer &_chirpPlayer();
    QString _sound(const QString &name) const;
    void _chirpFailed();

    QString _soundsFolder;
    DesktopNotifications _notifications;
    std::unique_ptr<SoundPlayer> _ringSound;
    std::unique_ptr<SoundPlayer> _chirpSound;
    // What to do when the chirp playing now fails.
    std::function<void()> _onChirpFailed;
    QPointer<QWindow> _alerted;
};
