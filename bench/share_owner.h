#pragma once

// What the share benchmarks have in common: the owner device in the benchmark's second process,
// and servers started on loopback for the comparison (nginx with a configuration of its own).
#include "bench_devices.h"
#include "sharing/shares.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>

#include <cstdio>
#include <optional>
#include <unistd.h>
#include <utility>

// The owner: a device of its own in this program's second process (started with "--owner
// <folder>"), sharing `folder` with everyone. It prints "PORT <port>" once it serves and runs
// until its input closes.
inline int serveShare(const QString &folder) {
    TestDevice dir;
    AppController owner(dir.env());
    await(owner.start());
    if (!owner.ready)
        return 1;
    await(owner.completeOnboarding(false, QStringLiteral("Owner"), false));
    const auto share = await(owner.shares().shareFolder(folder));
    await(owner.shares().setAccess(share, ShareLevel::view, {}));
    std::printf("PORT %d\n", owner.port());
    std::fflush(stdout);
    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &input, [&] {
        char buffer[256];
        if (::read(0, buffer, sizeof buffer) <= 0)
            QCoreApplication::quit();
    });
    return QCoreApplication::exec();
}

// The owner's process while the object lives; port stays 0 when it did not come up.
struct Owner {
    QProcess process;
    int port = 0;
    explicit Owner(const QString &folder) {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--owner"), folder});
        waitUntil([&] { return process.canReadLine() || process.state() == QProcess::NotRunning; },
                  60000);
        const QByteArray line = process.readLine().trimmed();
        if (line.startsWith("PORT "))
            port = line.mid(5).toInt();
    }
    ~Owner() {
        process.closeWriteChannel();
        if (!process.waitForFinished(30000))
            process.kill();
    }
};

// Bob meets the owner and learns what it shares: the owner's contact and its shares, or none
// when the owner did not start or offers nothing (said on standard output, naming `bench`).
inline std::optional<std::pair<Contact, QList<RemoteShare>>>
meetOwner(Device &bob, const Owner &owner, const char *bench) {
    if (!owner.port) {
        std::printf("%s skipped: the owner did not start\n", bench);
        return std::nullopt;
    }
    const Contact alice = await(bob->addByAddress(QStringLiteral("127.0.0.1"), owner.port));
    await(bob->shares().refreshPeer(alice.id));
    const QList<RemoteShare> offered = bob->shares().nearby.value(alice.id);
    if (offered.isEmpty()) {
        std::printf("%s skipped: the owner offers nothing\n", bench);
        return std::nullopt;
    }
    return std::pair{alice, offered};
}

// A free loopback port, for the servers started here.
inline int freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// A server program on a loopback port while the object lives.
struct Server {
    QProcess process;
    bool start(const QString &program, const QStringList &arguments, int port) {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(program, arguments);
        if (!process.waitForStarted(10000))
            return false;
        // Up once it takes connections.
        return waitUntil(
            [&] {
                QTcpSocket socket;
                socket.connectToHost(QHostAddress::LocalHost, quint16(port));
                return socket.waitForConnected(100);
            },
            30000);
    }
    ~Server() {
        process.terminate();
        if (!process.waitForFinished(10000))
            process.kill();
    }
};

// nginx serving `root` on a free loopback port with sendfile, configured in `prefix`: the port,
// or 0 when nginx is missing or did not come up.
inline int startNginx(Server &server, const QString &prefix, const QString &root) {
    const QString binary = QStandardPaths::findExecutable(
        QStringLiteral("nginx"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
    if (binary.isEmpty())
        return 0;
    const int port = freePort();
    QDir().mkpath(prefix);
    const QString config = prefix + QStringLiteral("/nginx.conf");
    QFile conf(config);
    conf.open(QIODevice::WriteOnly);
    conf.write(QStringLiteral("%1worker_processes 1;\npid %2/nginx.pid;\nerror_log %2/error.log;\n"
                              "events { worker_connections 64; }\n"
                              "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
                              "  client_body_temp_path %2/body;\n  proxy_temp_path %2/proxy;\n"
                              "  fastcgi_temp_path %2/fastcgi;\n  uwsgi_temp_path %2/uwsgi;\n"
                              "  scgi_temp_path %2/scgi;\n"
                              "  server {\n    listen 127.0.0.1:%3;\n    root %4;\n  }\n}\n")
                   .arg(::geteuid() == 0 ? QStringLiteral("user root;\n") : QString(), prefix)
                   .arg(port)
                   .arg(root)
                   .toUtf8());
    conf.close();
    const bool up = server.start(binary,
                                 {QStringLiteral("-p"), prefix, QStringLiteral("-c"), config,
                                  QStringLiteral("-g"), QStringLiteral("daemon off;")},
                                 port);
    return up ? port : 0;
}
