#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

// Asks the desktop's own file chooser for files to open, through the XDG desktop portal
// (org.freedesktop.portal.FileChooser on the session bus): the chooser the user knows, with the
// desktop's theme, places and recent files. Where the desktop has none (no session bus, no portal,
// or a portal without a file chooser) it says so, and the caller shows its own dialog instead.
//
// One question at a time: a new one forgets the answer to the last.
class FilePortal : public QObject {
    Q_OBJECT

public:
    struct Question {
        // "x11:<window id in hexadecimal>", or empty where the window cannot be named.
        QString parentWindow;
        QString title;
        bool multiple = false;
        // A folder is chosen rather than files.
        bool directory = false;
        // Name filters as "Name (*.a *.b)"; the first is chosen at first.
        QStringList nameFilters;
        // Where the chooser opens; empty for its own choice.
        QString folder;
    };

    explicit FilePortal(QDBusConnection bus = QDBusConnection::sessionBus(),
                        QObject *parent = nullptr);

    void ask(const Question &question);

    static constexpr const char *kService = "org.freedesktop.portal.Desktop";
    static constexpr const char *kPath = "/org/freedesktop/portal/desktop";
    static constexpr const char *kInterface = "org.freedesktop.portal.FileChooser";
    static constexpr const char *kRequestInterface = "org.freedesktop.portal.Request";

signals:
    // The user chose these files.
    void chosen(const QList<QUrl> &files);
    // The user closed the chooser without a choice.
    void cancelled();
    // There is no chooser of the desktop to ask.
    void unavailable();

private slots:
    void _onResponse(uint response, const QVariantMap &results);

private:
    void _call(const Question &question, quint64 asked);
    void _listen(const QString &path);
    void _forget();

    QDBusConnection _bus;
    // The request whose Response this waits for; empty when none is under way.
    QString _request;
    quint64 _asked = 0;
};
