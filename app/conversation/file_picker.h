#pragma once

// Where files to send or to use as a picture are chosen: the desktop's own file chooser where the
// desktop offers one through its portal, else the app's dialog (FileChooser.qml), which starts in
// the folder of the last choice, kept in the settings, or else in the home folder.

#include <QList>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include "app_controller.h"

class FilePortal;
class QQuickItem;

class FilePicker : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(
        AppController *controller READ controller WRITE setController NOTIFY controllerChanged)

public:
    explicit FilePicker(QObject *parent = nullptr);
    ~FilePicker() override;

    // The settings key of the folder of the last choice.
    static constexpr const char *kFolderKey = "file_dialog_folder";

    AppController *controller() const { return _controller; }
    void setController(AppController *controller);

    // The folder to start in: that of the last choice while it still is one, else the home
    // folder.
    Q_INVOKABLE QUrl startFolder() const;
    // Keeps the folder of a choice for the next time, and for the next start of the app.
    Q_INVOKABLE void remember(const QUrl &folder);
    // The folder that holds the file.
    Q_INVOKABLE QUrl folderOf(const QUrl &file) const;
    // The folder above, or the folder itself at the top.
    Q_INVOKABLE QUrl parentOf(const QUrl &folder) const;
    // The local path of a folder typed or shown as a path; an empty address when it is none.
    Q_INVOKABLE QUrl folderAt(const QString &path) const;
    Q_INVOKABLE QString pathOf(const QUrl &url) const { return url.toLocalFile(); }

    // Asks the desktop's chooser; answers with chosen, cancelled, or unavailable when the
    // desktop has none (the caller then shows its own dialog). `from` names the window the
    // chooser belongs to; with `folders`, a folder is chosen instead of files.
    Q_INVOKABLE void ask(QQuickItem *from, const QString &title, bool multiple,
                         const QStringList &nameFilters, bool folders = false);
    // The app's own dialog opens instead: it is inside the window, so nothing is away and the
    // app lock gives no grace for it.
    Q_INVOKABLE void openingOwnDialog();

signals:
    void controllerChanged();
    void chosen(const QList<QUrl> &files);
    void cancelled();
    void unavailable();

private:
    QPointer<AppController> _controller;
    FilePortal *_portal = nullptr;
};
