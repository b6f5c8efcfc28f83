#pragma once

// The state of the share-target screen: the shared items and where their local copies stand,
// the targets on offer (chats, people nearby, folders others let this device add to, paired
// browsers), which of them are chosen, and the send to all of them in one press.
#include "app_controller.h"
#include "keyed_list_model.h"
#include "share.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

class ShareScreenView;

// The targets, section by section, each row known by its target key.
class ShareTargetsModel : public KeyedListModel {
    Q_OBJECT
    QML_ANONYMOUS
public:
    enum Role {
        KeyRole = Qt::UserRole + 1,
        SectionRole, // "Chats", "Nearby", "Shared folders" or "Browsers"
        FirstOfSectionRole,
        KindRole,     // "chat", "group", "person", "folder" or "browser"
        TargetIdRole, // the id whose avatar a chat or person shows
        TitleRole,
        SubtitleRole,
        ChosenRole,
        StateRole, // "", "sending", "sent" or "failed"
    };
    using KeyedListModel::KeyedListModel;
    QHash<int, QByteArray> roleNames() const override;

private:
    friend class ShareScreenView;
    void set(const QStringList &keys, const QHash<QString, Values> &rows) { apply(keys, rows); }
};

class ShareScreenView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(AppController *controller READ controller WRITE setController NOTIFY
                   controllerChanged REQUIRED)
    // A std::shared_ptr<const SharedPayload>, as the app root got it; set once.
    Q_PROPERTY(QVariant payload READ payload WRITE setPayload NOTIFY payloadChanged REQUIRED)
    Q_PROPERTY(int revision READ revision NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(bool hasItems READ hasItems NOTIFY changed)
    // [{id, name, kind ("image", "video" or "file"), badge ("failed", "ready" or "copying"),
    // size (formatted, "" when unknown)}]
    Q_PROPERTY(QVariantList items READ items NOTIFY changed)
    Q_PROPERTY(QString summary READ summary NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(QString hint READ hint NOTIFY changed)
    Q_PROPERTY(ShareTargetsModel *targets READ targets CONSTANT)
    Q_PROPERTY(bool nobody READ nobody NOTIFY changed)
    Q_PROPERTY(QStringList chosen READ chosen NOTIFY changed)
    Q_PROPERTY(bool sending READ sending NOTIFY changed)
    Q_PROPERTY(bool canSend READ canSend NOTIFY changed)
    Q_PROPERTY(QString buttonLabel READ buttonLabel NOTIFY changed)
    Q_PROPERTY(QString staging READ staging CONSTANT)
    Q_PROPERTY(bool keepStaging READ keepStaging NOTIFY changed)

public:
    explicit ShareScreenView(QObject *parent = nullptr);
    // The staging folder goes with the screen, unless share uploads still read from it.
    ~ShareScreenView() override;

    AppController *controller() const { return _controller; }
    void setController(AppController *controller);
    QVariant payload() const;
    void setPayload(const QVariant &payload);
    int revision() const { return _revision; }

    QString title() const;
    bool hasItems() const { return !_items().isEmpty(); }
    QVariantList items() const;
    QString summary() const;
    QString error() const { return _error.value_or(QString()); }
    QString text() const;
    QString hint() const;
    ShareTargetsModel *targets() { return &_targets; }
    bool nobody() const { return _targets.count() == 0; }
    QStringList chosen() const { return _chosen; }
    bool sending() const { return _sending; }
    bool canSend() const { return !_chosen.isEmpty() && !_sending; }
    QString buttonLabel() const;
    QString staging() const { return _staging; }
    bool keepStaging() const { return _keepStaging; }

    static QString folderKey(const QString &peerId, const QString &shareId);
    // The staging copy's name: reserved and control characters become "_"; a name that would
    // leave the folder or name the folder itself becomes "_".
    static QString stagingName(const QString &name);

    Q_INVOKABLE void toggle(const QString &key, bool selected = false);
    // Sends the items and the note to every chosen target. A send that failed part-way sends,
    // when pressed again, only what did not go out yet.
    Q_INVOKABLE void send(const QString &note);

signals:
    void controllerChanged();
    void payloadChanged();
    void changed();
    // The send is done: the screen closes, shows `message` when there is one, and hands the
    // chosen chats on.
    void finished(const QStringList &chats, const QString &message);

private:
    const QList<SharedItem> &_items() const;
    void _start();
    void _rebuild();
    void _setState(const QString &key, const QString &state);
    QCoro::Task<> _copy(SharedItem item, QString dest);
    QCoro::Task<> _send(QString note);

    QPointer<AppController> _controller;
    std::shared_ptr<const SharedPayload> _payload;
    bool _started = false;
    int _revision = 0;
    ShareTargetsModel _targets;

    QStringList _chosen;
    QHash<QString, QString> _paths; // item id -> local path; "" when its copy failed
    QSet<QString> _ready;
    QSet<QString> _failed;
    std::optional<QString> _error;
    bool _sending = false;
    QString _staging;
    bool _keepStaging = false;
    QSet<QString> _stagingNames;
    // What went out already, as "<target key>\n<item id>" and "<target key>\n" for the note,
    // so that pressing Send again after a failure sends nothing twice.
    QSet<QString> _done;
    QHash<QString, QString> _states; // target key -> "sending", "sent" or "failed"
};
