#include "single_instance.h"

#include "app_id.h"
#include "share_receiver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QPointer>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include <cstdio>
#include <memory>

namespace {
// Tries and spacing while the running instance may still be starting to listen.
constexpr int kConnectTries = 100;
constexpr int kConnectWaitMs = 100;
// How long the running instance has to take the paths.
constexpr int kAnswerTimeoutMs = 5000;
// A connection that has not sent its whole message by then is dropped.
constexpr int kIdleTimeoutMs = 5000;
constexpr int kHeaderBytes = 8;

std::function<void(const QByteArray &)> &ForwardedHandler() {
    static std::function<void(const QByteArray &)> handler;
    return handler;
}

void Deliver(const QByteArray &payload) {
    if (ForwardedHandler())
        ForwardedHandler()(payload);
    else
        ParseForwardedPaths(payload);
}

QString RuntimeFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

// The running instance's side: one message per connection.
class InstanceServer : public QObject {
public:
    bool Listen(const QString &path) {
        // Left behind by an instance that ended without cleaning up; the lock says it is gone.
        QLocalServer::removeServer(path);
        _server.setSocketOptions(QLocalServer::UserAccessOption);
        if (!_server.listen(path))
            return false;
        connect(&_server, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket *socket = _server.nextPendingConnection())
                _accept(socket);
        });
        return true;
    }

private:
    void _accept(QLocalSocket *socket) {
        struct Read {
            QByteArray buffer;  // at most one message and what came after it
            QByteArray payload; // the pieces taken so far
            bool done = false;
        };
        auto read = std::make_shared<Read>();
        auto *idle = new QTimer(socket);
        idle->setSingleShot(true);
        connect(idle, &QTimer::timeout, socket, &QLocalSocket::abort);
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, socket, [socket, read, idle] {
            if (read->done)
                return;
            QByteArray &buffer = read->buffer;
            buffer.append(socket->readAll());
            while (buffer.size() >= kHeaderBytes) {
                const auto *header = reinterpret_cast<const uchar *>(buffer.constData());
                const quint32 tag = qFromBigEndian<quint32>(header);
                const quint32 length = qFromBigEndian<quint32>(header + 4);
                const bool last = tag == kForwardedPathsTag;
                if ((!last && tag != kForwardedPieceTag) || length > quint32(kMaxForwardedBytes) ||
                    read->payload.size() + qsizetype(length) > kMaxHandOverBytes) {
                    std::fputs("Tolvia: a start that was not understood was refused\n", stderr);
                    read->done = true;
                    read->buffer.clear();
                    read->payload.clear();
                    socket->abort();
                    return;
                }
                if (buffer.size() < kHeaderBytes + qsizetype(length))
                    break;
                read->payload.append(buffer.constData() + kHeaderBytes, length);
                buffer.remove(0, kHeaderBytes + qsizetype(length));
                if (last) {
                    idle->stop();
                    read->done = true;
                    const QByteArray payload = std::exchange(read->payload, {});
                    buffer.clear();
                    socket->write(QByteArray(1, '\1'));
                    socket->flush();
                    socket->disconnectFromServer();
                    Deliver(payload);
                    return;
                }
            }
            // A long hand-over has as long as it keeps coming.
            idle->start(kIdleTimeoutMs);
        });
        idle->start(kIdleTimeoutMs);
        if (socket->bytesAvailable() > 0)
            QMetaObject::invokeMethod(socket, "readyRead", Qt::QueuedConnection);
    }

    QLocalServer _server;
};

// Held for the whole process once it is the running instance.
struct Instance {
    std::unique_ptr<QLockFile> lock;
    std::unique_ptr<InstanceServer> server;
};

Instance &RunningInstance() {
    static Instance instance;
    return instance;
}

bool HandOver(const QString &socketPath, const QByteArray &payload) {
    QLocalSocket socket;
    bool connected = false;
    for (int i = 0; i < kConnectTries && !connected; ++i) {
        socket.connectToServer(socketPath);
        connected = socket.waitForConnected(kConnectWaitMs);
        if (!connected) {
            socket.abort();
            QThread::msleep(kConnectWaitMs);
        }
    }
    if (!connected)
        return false;
    socket.write(ForwardedPathsMessages(payload));
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(kAnswerTimeoutMs))
            return false;
    }
    while (socket.bytesAvailable() < 1) {
        if (!socket.waitForReadyRead(kAnswerTimeoutMs))
            return false;
    }
    return socket.read(1) == QByteArray(1, '\1');
}
} // namespace

QString InstanceSocketPath() {
    const QString folder = RuntimeFolder();
    return folder.isEmpty() ? QString() : folder + QLatin1Char('/') + AppId() + ".Corvane";
}

QString InstanceLockPath() {
    const QString socket = InstanceSocketPath();
    return socket.isEmpty() ? QString() : socket + ".lock";
}

QByteArray ForwardedPathsPayload(const QStringList &paths) {
    QByteArray payload;
    for (const QString &path : paths) {
        payload.append(path.toUtf8());
        payload.append('\0');
    }
    return payload;
}

void ParseForwardedPaths(const QByteArray &payload) {
    for (const QByteArray &piece : payload.split('\0')) {
        if (!piece.isEmpty())
            PendingSharedPaths().append(QString::fromUtf8(piece));
    }
}

void SetForwardedPathsHandler(std::function<void(const QByteArray &)> handler) {
    ForwardedHandler() = std::move(handler);
}

QByteArray ForwardedPathsMessages(const QByteArray &payload) {
    QByteArray messages;
    qsizetype at = 0;
    do {
        const qsizetype length = qMin<qsizetype>(kMaxForwardedBytes, payload.size() - at);
        const bool last = at + length == payload.size();
        char header[kHeaderBytes];
        qToBigEndian<quint32>(last ? kForwardedPathsTag : kForwardedPieceTag, header);
        qToBigEndian<quint32>(quint32(length), header + 4);
        messages.append(header, kHeaderBytes);
        messages.append(payload.constData() + at, length);
        at += length;
    } while (at < payload.size());
    return messages;
}

StartRole ForwardToRunningInstance(const QStringList &paths) {
    Instance &instance = RunningInstance();
    if (instance.lock)
        return StartRole::Running; // this process runs already
    const QString socketPath = InstanceSocketPath();
    if (socketPath.isEmpty())
        return StartRole::Running; // no runtime folder: every start runs on its own
    auto lock = std::make_unique<QLockFile>(InstanceLockPath());
    // Only the death of its holder makes the lock stale, never its age.
    lock->setStaleLockTime(0);
    if (lock->tryLock(0)) {
        QFile::setPermissions(InstanceLockPath(), QFile::ReadOwner | QFile::WriteOwner);
        instance.lock = std::move(lock);
        instance.server = std::make_unique<InstanceServer>();
        if (!instance.server->Listen(socketPath))
            std::fputs("Tolvia: later starts cannot hand their files to this one\n", stderr);
        return StartRole::Running;
    }
    // The lock could not even be tried (its folder cannot be written): nobody can hold it.
    if (lock->error() != QLockFile::LockFailedError)
        return StartRole::Running;

    // From here on another instance holds the lock: whatever happens, this start ends.
    // Relative paths mean something only in this process's folder.
    QStringList absolute;
    for (const QString &path : paths)
        absolute.append(path.isEmpty() ? path : QFileInfo(path).absoluteFilePath());
    const QByteArray payload = ForwardedPathsPayload(absolute);
    if (payload.size() > kMaxHandOverBytes) {
        std::fputs("Tolvia: too many files to hand to the running Tolvia; none were shared\n",
                   stderr);
        return StartRole::Refused;
    }
    if (!HandOver(socketPath, payload)) {
        std::fputs(paths.isEmpty()
                       ? "Tolvia: Tolvia is running but did not answer\n"
                       : "Tolvia: Tolvia is running but did not take the files; none were shared\n",
                   stderr);
        return StartRole::Refused;
    }
    return StartRole::HandedOver;
}
