#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class QWindow;

// What the host's channels ask of the desktop: notifications, ring and short sounds, and calling
// attention to the window. Clicks on a notification come back through Notifier::Activate.
class DesktopFeatures {
public:
    virtual ~DesktopFeatures() = default;

    virtual void ShowChatNotification(const QString &conversation, const QString &title,
                                      const QString &body) = 0;
    virtual void RemoveChatNotification(const QString &conversation) = 0;
    virtual void ShowCallNotification(const QString &name, bool video) = 0;
    virtual void ShowDropInNotification(const QString &title, const QString &text) = 0;
    // The call and drop-in notifications share one place: removing it removes either.
    virtual void RemoveCallNotification() = 0;
    // Every notification of the app, at exit.
    virtual void ClearNotifications() = 0;

    // The looping ring; StopSound stops it and any other sound of the process.
    virtual void StartRing() = 0;
    virtual void StopSound() = 0;
    // One short sound: "end", "open", or "start" for anything else. When it cannot be played
    // (its file is missing or playback fails), `failed` is called on this thread, at once or
    // later; not after another sound has replaced it or StopSound.
    virtual void PlayChirp(const QString &kind, std::function<void()> failed) = 0;
    // The desktop's plain beep.
    virtual void Beep() = 0;

    // Marks the window as wanting attention until it is in front, or stops doing so.
    virtual void CallAttention(QWindow *window, bool on) = 0;
};

// A desktop that shows and plays nothing, for tests of the channels: every request is recorded,
// in order, and a notification that is asked for reports on standard error that it could not be
// shown, as it was not. The program uses LinuxDesktop.
class RecordingDesktop : public DesktopFeatures {
public:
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
    void Beep() override;
    void CallAttention(QWindow *window, bool on) override;

    // One line per request: its name and its values, separated by " | ".
    QStringList requests;
    // While set, every chirp fails to play.
    bool chirpsFail = false;

private:
    void _record(const QStringList &request);
    static void _couldNotShow();
};
