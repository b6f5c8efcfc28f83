// Start-up of the real program: the time from starting the process to its log line "Listening on
// port" and to the first request it answers (a GET of "/" sent as soon as the line is out), and the
// peak resident memory of the process once its start has settled, with an empty database and with
// one of 100,000 stored messages. Each device gets a home folder of its own; the first start makes
// its keys and its database, which is then filled with a separate connection, so that the timed
// starts only read. Both devices are set up (onboarded, hidden, without background receiving), so
// that they open on the chats as a device in use does. The starts of the two databases take turns,
// so that a busy machine weighs on both alike; the figures are medians.

#include "bench_quick.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

const int kMessages = benchSize(100'000, 1'000);
constexpr int kContacts = 50;
const int kRuns = benchSize(5, 1);
constexpr int kTimeoutMs = 60'000;

struct Start {
    double ms = 0;       // process start to "Listening on port"
    double servedMs = 0; // process start to the whole answer to a GET of "/"
    double rssMiB = 0;   // peak resident memory
};

QString program() {
    return QDir(QCoreApplication::applicationDirPath()).absoluteFilePath("../Corvane");
}

// Processor time of the process so far, in clock ticks; -1 when it cannot be read.
long long cpuTicks(pid_t pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    // The fields after the command name, which is in parentheses and may hold blanks.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return fields[11].toLongLong() + fields[12].toLongLong(); // utime, stime
}

void settle(pid_t child) {
    const auto began = Clock::now();
    long long before = cpuTicks(child);
    while (Clock::now() - began < std::chrono::seconds(20)) {
        usleep(500'000);
        const long long now = cpuTicks(child);
        if (now < 0 || now - before <= 2)
            return;
        before = now;
    }
}

// Sends a GET of "/" to the port on this machine and reads the answer to its end (the server
// closes the connection after it): whether it came, as a status 200, before the deadline.
bool served(int port, Clock::time_point deadline) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char request[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
              write(fd, request, sizeof request - 1) == ssize_t(sizeof request - 1);
    std::string answer;
    while (ok && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) < 0)
            break;
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno != EINTR && errno != EAGAIN)
            break;
        if (n == 0)
            break;
        if (n > 0)
            answer.append(buffer, size_t(n));
    }
    close(fd);
    return answer.rfind("HTTP/1.1 200 ", 0) == 0 && answer.find("\r\n\r\n") != std::string::npos;
}

// Starts the program with `home` as its home and data folders, waits for "Listening on port" on
// its output, lets it settle a moment and ends it. None when it did not get there.
std::optional<Start> startOnce(const QString &home) {
    int out[2];
    if (pipe(out) != 0)
        return std::nullopt;
    const QByteArray path = QFile::encodeName(program());
    const std::string env[] = {
        "HOME=" + home.toStdString(),
        "XDG_DATA_HOME=" + home.toStdString() + "/data",
        "XDG_CONFIG_HOME=" + home.toStdString() + "/config",
        "XDG_CACHE_HOME=" + home.toStdString() + "/cache",
        "XDG_RUNTIME_DIR=" + home.toStdString() + "/run",
        "QT_QPA_PLATFORM=offscreen",
        "PATH=/usr/bin:/bin",
    };
    std::vector<char *> envp;
    for (const auto &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    const auto began = Clock::now();
    const pid_t child = fork();
    if (child < 0)
        return std::nullopt;
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        close(out[0]);
        close(out[1]);
        char *argv[] = {const_cast<char *>(path.constData()), nullptr};
        execve(path.constData(), argv, envp.data());
        _exit(127);
    }
    close(out[1]);
    std::string seen;
    std::optional<double> listening;
    while (!listening) {
        pollfd p{out[0], POLLIN, 0};
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
        if (waited.count() > kTimeoutMs || poll(&p, 1, 1000) < 0)
            break;
        char buffer[4096];
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) {
            if (n == 0)
                break; // the program ended
            continue;
        }
        seen.append(buffer, size_t(n));
        if (seen.find("Listening on port") != std::string::npos)
            listening = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    }
    // The port is the number after the words, as the line gives it.
    std::optional<double> servedMs;
    if (listening) {
        const size_t at = seen.find("Listening on port") + std::strlen("Listening on port");
        const int port = std::atoi(seen.c_str() + at);
        if (port > 0 && served(port, began + std::chrono::milliseconds(kTimeoutMs)))
            servedMs = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    }
    // The line comes before the stored tables are read: the peak is taken once the process has
    // gone quiet (at most 2 ticks of processor time in half a second), or after 20 s.
    if (listening)
        settle(child);
    kill(child, SIGTERM);
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    close(out[0]);
    if (!listening) {
        std::fprintf(stderr, "Corvane did not report its port:\n%s\n", seen.c_str());
        return std::nullopt;
    }
    if (!servedMs) {
        std::fprintf(stderr, "Corvane did not answer a GET of \"/\":\n%s\n", seen.c_str());
        return std::nullopt;
    }
    return Start{*listening, *servedMs, double(usage.ru_maxrss) / 1024.0};
}

QByteArray hexId(int bytes) {
    QByteArray raw(bytes, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(raw.data()), bytes / 4);
    return raw.toHex();
}

bool execOk(sqlite3 *db, const char *sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK)
        return true;
    std::fprintf(stderr, "%s: %s\n", sql, sqlite3_errmsg(db));
    return false;
}

// Fills the device's database with the chats of a long-used device: `count` messages with
// kContacts contacts, half of them sent (each with its delivery, done) and half received and
// read, every tenth a file, some replies, some disappearing (none due yet), all in the past.
bool fill(const QString &home, int count) {
    const QString file = home + "/data/Corvane/Tolvia/corvane.db";
    sqlite3 *db = nullptr;
    if (sqlite3_open(QFile::encodeName(file).constData(), &db) != SQLITE_OK)
        return false;
    bool ok = execOk(db, "BEGIN");
    sqlite3_stmt *contact = nullptr;
    sqlite3_stmt *message = nullptr;
    sqlite3_stmt *delivery = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO contacts(id, name, host, port, last_seen) "
                       "VALUES(?1, ?2, '192.0.2.9', 4000, 0)",
                       -1, &contact, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO messages(id, peer_id, outgoing, kind, ts, status, sender_id, "
                       "sender_name, body, file_name, file_path, file_size, mime, read, "
                       "reply_to, ttl) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
                       "?12, ?13, ?14, ?15, ?16)",
                       -1, &message, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO deliveries VALUES(?1, ?2, 'done')", -1, &delivery, nullptr);
    std::vector<QByteArray> peers;
    for (int i = 0; i < kContacts; ++i) {
        peers.push_back(hexId(16));
        const QByteArray name = "Contact " + QByteArray::number(i);
        sqlite3_bind_text(contact, 1, peers.back().constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(contact, 2, name.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_step(contact);
        sqlite3_reset(contact);
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QByteArray previous;
    for (int i = 0; i < count && ok; ++i) {
        const QByteArray id = hexId(8);
        const QByteArray &peer = peers[size_t(i % kContacts)];
        const bool outgoing = i % 2 == 0;
        const bool isFile = i % 10 == 0;
        const QByteArray body = "A message of ordinary length, number " + QByteArray::number(i);
        sqlite3_bind_text(message, 1, id.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(message, 2, peer.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(message, 3, outgoing);
        sqlite3_bind_text(message, 4, isFile ? "file" : "text", -1, SQLITE_STATIC);
        sqlite3_bind_int64(message, 5, now - qint64(count - i) * 1000);
        sqlite3_bind_text(message, 6, outgoing ? "delivered" : "received", -1, SQLITE_STATIC);
        sqlite3_bind_text(message, 7, outgoing ? "me" : peer.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(message, 8, outgoing ? "Me" : "Someone", -1, SQLITE_STATIC);
        sqlite3_bind_text(message, 9, body.constData(), -1, SQLITE_TRANSIENT);
        if (isFile) {
            sqlite3_bind_text(message, 10, "holiday.jpg", -1, SQLITE_STATIC);
            sqlite3_bind_text(message, 11, "/nowhere/holiday.jpg", -1, SQLITE_STATIC);
            sqlite3_bind_int64(message, 12, 2'400'000);
            sqlite3_bind_text(message, 13, "image/jpeg", -1, SQLITE_STATIC);
        }
        sqlite3_bind_int(message, 14, 1);
        if (i % 17 == 0 && !previous.isEmpty())
            sqlite3_bind_text(message, 15, previous.constData(), -1, SQLITE_TRANSIENT);
        if (i % 23 == 0)
            sqlite3_bind_int(message, 16, 30 * 86400);
        ok = sqlite3_step(message) == SQLITE_DONE;
        sqlite3_reset(message);
        sqlite3_clear_bindings(message);
        if (outgoing) {
            sqlite3_bind_text(delivery, 1, id.constData(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(delivery, 2, peer.constData(), -1, SQLITE_TRANSIENT);
            ok = ok && sqlite3_step(delivery) == SQLITE_DONE;
            sqlite3_reset(delivery);
        }
        previous = id;
    }
    sqlite3_finalize(contact);
    sqlite3_finalize(message);
    sqlite3_finalize(delivery);
    ok = ok && execOk(db, "COMMIT");
    sqlite3_close(db);
    return ok;
}

// Marks the device as set up by its user, hidden and without background receiving.
bool setUp(const QString &home) {
    QFile file(home + "/config/Corvane/Tolvia/settings.json");
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QJsonObject settings = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    settings["onboarded"] = true;
    settings["visible"] = false;
    settings["background"] = false;
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(QJsonDocument(settings).toJson()) > 0;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (!QFile::exists(program())) {
        std::fprintf(stderr, "%s is not built\n", qPrintable(program()));
        return 1;
    }
    QTemporaryDir scratch;
    // CORVANE_BENCH_HOMES keeps the two homes in that folder, to look into a start afterwards.
    const QString base = qEnvironmentVariableIsSet("CORVANE_BENCH_HOMES")
                             ? qEnvironmentVariable("CORVANE_BENCH_HOMES")
                             : scratch.path();
    const QString empty = base + "/empty";
    const QString full = base + "/full";
    for (const QString &home : {empty, full}) {
        QDir().mkpath(home + "/run");
        QFile::setPermissions(home + "/run",
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        if (!startOnce(home)) // keys, settings and the schema
            return 1;
        if (!setUp(home))
            return 1;
    }
    if (!fill(full, kMessages))
        return 1;
    // Once more each, so that both files are in the page cache as they would be on a warm start.
    if (!quickBench()) {
        startOnce(empty);
        startOnce(full);
    }
    std::vector<double> emptyMs, fullMs, emptyServed, fullServed, emptyRss, fullRss;
    for (int i = 0; i < kRuns; ++i) {
        const auto e = startOnce(empty);
        const auto f = startOnce(full);
        if (!e || !f)
            return 1;
        emptyMs.push_back(e->ms);
        emptyServed.push_back(e->servedMs);
        fullServed.push_back(f->servedMs);
        emptyRss.push_back(e->rssMiB);
        fullMs.push_back(f->ms);
        fullRss.push_back(f->rssMiB);
    }
    const double ms = median(fullMs), baseMs = median(emptyMs);
    const double rss = median(fullRss), baseRss = median(emptyRss);
    std::printf("start-up, process start to \"Listening on port\", median of %d: "
                "%.0f ms with %d stored messages, %.0f ms empty (%.2fx; aim: under 400 ms)\n",
                kRuns, ms, kMessages, baseMs, baseMs > 0 ? ms / baseMs : 0.0);
    const double servedMs = median(fullServed), baseServedMs = median(emptyServed);
    std::printf("start-up, process start to the first request served (a GET of \"/\" sent on "
                "\"Listening on port\"), median of %d: %.0f ms with %d stored messages, %.0f ms "
                "empty (%.2fx)\n",
                kRuns, servedMs, kMessages, baseServedMs,
                baseServedMs > 0 ? servedMs / baseServedMs : 0.0);
    std::printf("peak memory: %.0f MiB with %d stored messages, %.0f MiB empty "
                "(aim: under 140 MiB)\n",
                rss, kMessages, baseRss);
    return 0;
}
