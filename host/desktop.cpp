/*
 * Each request passes through one recording step that appends a line, and no state of what is
 * shown or ringing is kept: a removal or a stop is recorded even when nothing came before it.
 */
#include "desktop.h"

#include <cstdio>

void RecordingDesktop::_record(const QStringList &request) {
    // An empty value keeps its place: a chat "c1" titled "Ann" with no body gives "chat | c1 | Ann
    // | ".
    requests.append(request.join(QStringLiteral(" | ")));
}

void RecordingDesktop::_couldNotShow() {
    std::fputs("Tolvia: could not show a notification\n", stderr);
}

void RecordingDesktop::ShowChatNotification(const QString &conversation, const QString &title,
                                            const QString &body) {
    _record({QStringLiteral("chat"), conversation, title, body});
    _couldNotShow();
}

void RecordingDesktop::RemoveChatNotification(const QString &conversation) {
    _record({QStringLiteral("remove chat"), conversation});
}

void RecordingDesktop::ShowCallNotification(const QString &name, bool video) {
    _record({QStringLiteral("call"), name,
             video ? QStringLiteral("Incoming video call") : QStringLiteral("Incoming call")});
    _couldNotShow();
}

void RecordingDesktop::ShowDropInNotification(const QString &title, const QString &text) {
    _record({QStringLiteral("drop-in"), title, text});
    _couldNotShow();
}

void RecordingDesktop::RemoveCallNotification() {
    _record({QStringLiteral("remove call")});
}

void RecordingDesktop::ClearNotifications() {
    _record({QStringLiteral("clear")});
}

void RecordingDesktop::StartRing() {
    _record({QStringLiteral("ring")});
}

void RecordingDesktop::StopSound() {
    _record({QStringLiteral("stop sound")});
}

void RecordingDesktop::PlayChirp(const QString &kind, std::function<void()> failed) {
    _record({QStringLiteral("chirp"), kind});
    // The chirp's line is already recorded when the callback runs, within this call, so whatever
    // the callback requests follows it. An empty function is skipped because calling one throws.
    if (chirpsFail && failed)
        failed();
}

void RecordingDesktop::Beep() {
    _record({QStringLiteral("beep")});
}

// The window is not looked at, so null works here.
void RecordingDesktop::CallAttention(QWindow *, bool on) {
    _record({on ? QStringLiteral("attention") : QStringLiteral("attention off")});
}
