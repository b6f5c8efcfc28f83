#include "linux_desktop.h"

#include "app_id.h"
#include "notifier.h"

#include <QApplication>
#include <QFileInfo>
#include <QMetaObject>

namespace {
const QString kCallTag = QStringLiteral("call");
} // namespace

QString ToastTagFor(const QString &conversation) {
    quint64 hash = 0xcbf29ce484222325ULL;
    for (const char byte : conversation.toUtf8()) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= 0x100000001b3ULL;
    }
    return QStringLiteral("%1").arg(hash, 16, 16, QLatin1Char('0'));
}

LinuxDesktop::LinuxDesktop(QString soundsFolder, QDBusConnection bus)
    : _soundsFolder(std::move(soundsFolder)),
      // The icon is the one the shell integration installs under the app id.
      _notifications(std::move(bus), QStringLiteral("Tolvia"), AppId(), AppId(),
                     &Notifier::Activate) {}

QString LinuxDesktop::_sound(const QString &name) const {
    return _soundsFolder + QLatin1Char('/') + name;
}

SoundPlayer &LinuxDesktop::_ringPlayer() {
    if (!_ringSound)
        _ringSound = std::make_unique<SoundPlayer>();
    return *_ringSound;
}

SoundPlayer &LinuxDesktop::_chirpPlayer() {
    if (!_chirpSound) {
        _chirpSound = std::make_unique<SoundPlayer>();
        SoundPlayer &player = *_chirpSound;
        QObject::connect(&player, &SoundPlayer::failed, &player, [this] { _chirpFailed(); });
        QObject::connect(&player, &SoundPlayer::ended, &player,
                         [this] { _onChirpFailed = nullptr; }); // it played
    }
    return *_chirpSound;
}

LinuxDesktop::~LinuxDesktop() {
    StopSound();
}

void LinuxDesktop::ShowChatNotification(const QString &conversation, const QString &title,
                                        const QString &body) {
    DesktopNotifications::Content content;
    content.summary = title;
    content.body = body;
    content.launch = QStringLiteral("open:") + conversation;
    content.category = QStringLiteral("im.received");
    _notifications.Show(ToastTagFor(conversation), content);
}

void LinuxDesktop::RemoveChatNotification(const QString &conversation) {
    _notifications.Remove(ToastTagFor(conversation));
}

void LinuxDesktop::ShowCallNotification(const QString &name, bool video) {
    DesktopNotifications::Content content;
    content.summary = name;
    content.body = video ? QStringLiteral("Incoming video call") : QStringLiteral("Incoming call");
    content.launch = QStringLiteral("call");
    content.buttons = {{QStringLiteral("call"), QStringLiteral("Open Tolvia")}};
    content.call = true;
    // The ringer plays the ring.
    content.silent = true;
    _notifications.Show(kCallTag, content);
}

void LinuxDesktop::ShowDropInNotification(const QString &title, const QString &text) {
    DesktopNotifications::Content content;
    content.summary = title;
    content.body = text;
    content.launch = QStringLiteral("call");
    content.buttons = {{QStringLiteral("endCall"), QStringLiteral("End")}};
    content.silent = true;
    _notifications.Show(kCallTag, content);
}

void LinuxDesktop::RemoveCallNotification() {
    _notifications.Remove(kCallTag);
}

void LinuxDesktop::ClearNotifications() {
    _notifications.Clear();
}

void LinuxDesktop::StartRing() {
    // From the beginning, on a stream of its own, also when it was ringing. A ring that cannot
    // play leaves the window calling for attention, silently.
    _ringPlayer().play(_sound(QStringLiteral("ring.wav")), true);
}

void LinuxDesktop::_chirpFailed() {
    // Once per chirp.
    if (auto failed = std::exchange(_onChirpFailed, nullptr))
        failed();
}

void LinuxDesktop::StopSound() {
    _onChirpFailed = nullptr;
    if (_ringSound)
        _ringSound->stop();
    if (_chirpSound)
        _chirpSound->stop();
}

void LinuxDesktop::PlayChirp(const QString &kind, std::function<void()> failed) {
    const QString name = kind == QLatin1String("end")    ? QStringLiteral("chirp-end.wav")
                         : kind == QLatin1String("open") ? QStringLiteral("chirp-open.wav")
                                                         : QStringLiteral("chirp-start.wav");
    SoundPlayer &chirp = _chirpPlayer();
    // The one before is cut short, which is no failure of it.
    _onChirpFailed = nullptr;
    chirp.stop();
    const QString sound = _sound(name);
    if (!QFileInfo(sound).isFile()) {
        if (failed)
            failed();
        return;
    }
    // A new stream for each chirp, played out and closed.
    _onChirpFailed = std::move(failed);
    chirp.play(sound, false);
}

void LinuxDesktop::Beep() {
    QApplication::beep();
}

void LinuxDesktop::CallAttention(QWindow *window, bool on) {
    if (on) {
        if (!window)
            return;
        _alerted = window;
        // Until the window is activated.
        window->alert(0);
        return;
    }
    // Qt ends an endless alert only when the window is activated; the timed end of an alert is
    // the one way to end it sooner.
    if (_alerted)
        QMetaObject::invokeMethod(_alerted.data(), "_q_clearAlert", Qt::DirectConnection);
    _alerted.clear();
}
