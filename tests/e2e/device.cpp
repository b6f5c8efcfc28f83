// corvane-device --dir <folder> --name <name>
//
// One headless device for tests with several devices: an AppController in the folder, on the
// real DNS-SD backend, onboarded (visible, background receiving off) so that it advertises.
// It prints JSON lines on stdout:
//   {"event":"self","id":...,"name":...,"key":...,"port":...}   once it has started
//   {"event":"log","text":...}                                 each activity log line
//   {"event":"peers","peers":[{"id","name","key","host","port","address"}, ...]}
//                                                              whenever the peer list changes
//   {"event":"failed","error":...}                             when it could not start
// SIGTERM or SIGINT stop it cleanly, which withdraws its service from the network.
#include "app_controller.h"
#include "async.h"
#include "avahi_backend.h"
#include "discovery.h"
#include "secure.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>

#include <QCoro/QCoroTask>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {
int signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

void emitLine(const QJsonObject &object) {
    const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact);
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The controller echoes each log line to the debug output after "[corvane] ".
void onMessage(QtMsgType type, const QMessageLogContext &, const QString &message) {
    static const QString prefix = QStringLiteral("[corvane] ");
    if (message.startsWith(prefix)) {
        emitLine({{"event", "log"}, {"text", message.mid(prefix.size())}});
        return;
    }
    std::fprintf(stderr, "%s\n", qPrintable(message));
    if (type == QtFatalMsg)
        std::abort();
}

QJsonArray peersJson(const AppController &controller) {
    QJsonArray list;
    for (const auto &peer : controller.peersHere()) {
        list.append(QJsonObject{{"id", peer.id},
                                {"name", peer.name},
                                {"key", encodeKey(peer.publicKey)},
                                {"host", peer.host},
                                {"port", peer.port},
                                {"address", peer.address()}});
    }
    return list;
}

QCoro::Task<> run(AppController *controller, QString name) {
    co_await controller->start();
    if (!controller->ready) {
        emitLine({{"event", "failed"}, {"error", controller->startErrorText()}});
        QCoreApplication::exit(1);
        co_return;
    }
    co_await controller->completeOnboarding(false, name, true);
    emitLine({{"event", "self"},
              {"id", controller->selfId()},
              {"name", controller->selfName()},
              {"key", controller->keys()->encodedPublicKey()},
              {"port", controller->port()}});
}
} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({"dir", "The device's folder.", "folder"});
    parser.addOption({"name", "The device's name.", "name"});
    parser.process(app);
    if (!parser.isSet("dir") || !parser.isSet("name")) {
        std::fprintf(stderr, "usage: corvane-device --dir <folder> --name <name>\n");
        return 2;
    }

    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return 1;
    QSocketNotifier stopper(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopper, &QSocketNotifier::activated, &app, [] {
        char byte;
        [[maybe_unused]] const auto got = ::read(signalPipe[0], &byte, 1);
        QCoreApplication::quit();
    });
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    qInstallMessageHandler(onMessage);

    int status = 0;
    {
        Environment env = Environment::inFolder(parser.value("dir"));
        env.dnsSd = makeAvahiBackend;
        AppController controller(env);
        QByteArray lastPeers;
        QObject::connect(&controller, &AppController::changed, &controller, [&] {
            const QJsonArray list = peersJson(controller);
            const QByteArray text = QJsonDocument(list).toJson(QJsonDocument::Compact);
            if (text == lastPeers)
                return;
            lastPeers = text;
            emitLine({{"event", "peers"}, {"peers", list}});
        });
        spawn(run(&controller, parser.value("name")));
        status = app.exec();
    }
    return status;
}
