// web_device <name> [<peer name>]
//
// One device for the browser tests: onboarded, on loopback, its browser access driven from
// stdin; with a peer name, a second device beside it that the first one sees nearby. It prints
// JSON lines on stdout:
//   {"event":"ready","port":...,"peer":<peer id or "">}       once its server runs
//   {"event":"web","enabled":...,"waiting":[{"id","code","name","kind"}],"sessions":[{"name",
//    "open"}],"outbox":n}                                      whenever browser access changes
//   {"event":"peer","texts":[...],"files":[{"name","size","sha256"}]}
//                                                              whenever the peer's chat changes
//   {"event":"picture","peer":<the device holds the peer's picture>}
//                                                              when the device's pictures change
// and reads one command a line: "on", "off", "allow" or "deny" (the oldest waiting browser),
// "reply <text>" (the peer writes to the device), "peer-file <mime> <path>" (the peer sends a
// file), "peer-picture <png path>" (the peer takes that picture), "share <folder>", "offer
// <path>" (to every browser), "offer-for <browser name> <path>", "quit".
#include "browser/web_access.h"
#include "test_devices.h"

#include "sharing/shares.h"
#include <QCoreApplication>
#include <QCryptographicHash>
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
           {"sessions", sessions},
           {"outbox", int(web.outbox().size())}});
}

QString sha256Of(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return QString::fromLatin1(hash.result().toHex());
}

// What the peer holds of its chat with the device: the texts and the files that are whole.
void reportPeer(AppController &peer, const QString &device) {
    QJsonArray texts, files;
    for (const auto &m : peer.thread(device)) {
        if (m->outgoing)
            continue;
        if (m->isFile() && m->filePath() && !m->receiving)
            files.append(QJsonObject{{"name", m->fileName().value_or(QString())},
                                     {"size", double(m->fileSize().value_or(0))},
                                     {"sha256", sha256Of(*m->filePath())}});
        else if (!m->isFile())
            texts.append(m->body.value_or(QString()));
    }
    print({{"event", "peer"}, {"texts", texts}, {"files", files}});
}
} // namespace

int main(int argc, char **argv) {
    QGuiApplication app(argc, argv);
    const QString name = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("Ada");
    FakeDnsSdNetwork network;
    Node node(network, "a", name);
    std::unique_ptr<Node> peer;
    if (argc > 2) {
        peer = std::make_unique<Node>(network, "b", QString::fromLocal8Bit(argv[2]));
        if (!eventually([&] { return node.sees(*peer) && peer->sees(node); }))
            qFatal("the devices did not meet");
        QObject::connect(peer->c.get(), &AppController::changed, peer->c.get(),
                         [&] { reportPeer(*peer->c, node.id()); });
    }
    WebAccess &web = node->web();
    QObject::connect(&web, &WebAccess::changed, [&web] { report(web); });
    const QString peerId = peer ? peer->id() : QString();
    QObject::connect(&node->avatarImages(), &AvatarImages::changed, [&node, peerId] {
        print({{"event", "picture"}, {"peer", !node->avatarImages().fileOf(peerId).isEmpty()}});
    });
    print({{"event", "ready"}, {"port", node->port()}, {"peer", peer ? peer->id() : QString()}});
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
            } else if (command.startsWith("reply ") && peer) {
                await(peer->c->sendText(node.id(), QString::fromUtf8(command.mid(6))));
            } else if (command.startsWith("peer-file ") && peer) {
                const QList<QByteArray> parts = command.mid(10).split(' ');
                const QString path = QString::fromUtf8(command.mid(10 + parts.first().size() + 1));
                await(peer->c->sendFile(node.id(), path, QFileInfo(path).fileName(),
                                        QString::fromUtf8(parts.first())));
            } else if (command.startsWith("peer-picture ") && peer) {
                QFile png(QString::fromUtf8(command.mid(13)));
                if (!png.open(QIODevice::ReadOnly))
                    qFatal("cannot read %s", command.mid(13).constData());
                await(peer->c->setAvatar(png.readAll()));
            } else if (command.startsWith("share ")) {
                await(node->shares().shareFolder(QString::fromUtf8(command.mid(6))));
            } else if (command.startsWith("offer ")) {
                await(web.sendToBrowsers({QString::fromUtf8(command.mid(6))}));
            } else if (command.startsWith("offer-for ")) {
                const QByteArray rest = command.mid(10);
                const qsizetype space = rest.indexOf(' ');
                const QString who = QString::fromUtf8(rest.left(space));
                for (const auto &[hash, s] : web.sessions())
                    if (s.name == who)
                        await(web.sendToBrowsers({QString::fromUtf8(rest.mid(space + 1))},
                                                 std::nullopt, hash));
            } else if (command == "quit") {
                QCoreApplication::quit();
            }
        }
    });
    return app.exec();
}
