/*
 * Writes a bus configuration into a temporary folder, starts the daemon through a shell and reads
 * back the two lines it prints. The address is usable only once start() has returned true; the
 * destructor signals the daemon before the folder is removed.
 */
#pragma once

// A session bus of the test's own, never the user's: a dbus-daemon with its configuration and
// socket in a folder of the test. Its address, and its process id for the end.

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>

struct PrivateBus {
    QTemporaryDir dir;
    QByteArray address;
    long pid = 0;

    bool start() {
        const QString config = dir.filePath(QStringLiteral("session.conf"));
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write(
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n  <type>session</type>\n  <listen>unix:dir=" +
            dir.path().toUtf8() +
            "</listen>\n  <auth>EXTERNAL</auth>\n"
            "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
            "  </policy>\n</busconfig>\n");
        // Closing flushes the buffered text, so the daemon, a separate process, reads a whole
        // configuration.
        file.close();
        const QByteArray command = "dbus-daemon --fork --print-address=1 --print-pid=1 "
                                   "--config-file='" +
                                   config.toUtf8() + "'";
        // With --fork the launched process exits and the daemon lives on, so pclose() can return
        // and the pid must come from the output.
        FILE *out = popen(command.constData(), "r");
        if (!out)
            return false;
        char line[512];
        if (fgets(line, sizeof line, out))
            address = QByteArray(line).trimmed();
        if (fgets(line, sizeof line, out))
            pid = QByteArray(line).trimmed().toLong();
        pclose(out);
        return !address.isEmpty() && pid > 0;
    }
    ~PrivateBus() {
        // A pid of 0 means none was read; kill() with 0 would signal the test's own process group.
        if (pid > 0)
            kill(pid_t(pid), SIGTERM);
    }
};
