// web_device <name>
//
// One device for the browser tests: onboarded, on loopback, its browser access driven from
// stdin. It prints JSON lines on stdout:
//   {"event":"ready","port":...}                              once its server runs
//   {"event":"web","enabled":...,"waiting":[{"id","code","name","kind"}],"sessions":[{"name",
//    "open"}]}                                                 whenever browser access changes
// and reads one command a line: "on", "off", "allow" or "deny" (the oldest waiting browser),
// "quit".
#include "browser/web_access.h"
#include "test_devices.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <unistd.h>

namespace {
void print(const QJsonObject &object) {
    const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    fwrite(line.constData(), 1, size_t(line.size()), stdout);
    fflush(stdout);
}

void report(WebAccess &web) {
    QJsonArray waiting, sessions;
    for (const WebPairing &p : web.waiting())
        waiting.append(
            QJsonObject{{"id", p.id}, {"code", p.code}, {"name", p.name}, {"kind", p.kind}});
    for (const auto &[hash, s] : web.sessions())
        sessions.append(QJsonObject{{"name", s.name}, {"open", web.isOpen(hash)}});
    print({{"event", "web"},
           {"enabled", web.enabled()},
           {"waiting", waiting},
           {"sessions", sessions}});
}
} // namespace

int main(int argc, char **argv) {
    QGuiApplication app(argc, argv);
    const QString name = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("Ada");
    FakeDnsSdNetwork network;
    Node node(network, "a", name);
    WebAccess &web = node->web();
    QObject::connect(&web, &WebAccess::changed, [&web] { report(web); });
    print({{"event", "ready"}, {"port", node->port()}});
    report(web);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        pending.append(buffer, n);
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray command = pending.left(end).trimmed();
            pending.remove(0, end + 1);
            if (command == "on" || command == "off") {
                await(web.setEnabled(command == "on"));
            } else if (command == "allow" || command == "deny") {
                const QList<WebPairing> waiting = web.waiting();
                if (!waiting.isEmpty())
                    await(web.answer(waiting.first().id, command == "allow"));
            } else if (command == "quit") {
                QCoreApplication::quit();
            }
        }
    });
    return app.exec();
}
