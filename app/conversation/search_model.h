#pragma once

#include "keyed_list_model.h"

#include <QColor>
#include <QPointer>
#include <QVariantList>

#include "app_controller.h"

// Search results for `query`: the conversations whose title matches (`chats`, in the chats
// list's order), and the matching items newest first (at most 200), each with the lines the
// search screen shows for it.
class SearchModel : public KeyedListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(AppController *controller READ controller WRITE setController NOTIFY
                   controllerChanged REQUIRED)
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
    // [{conversationId, title, group}] for the conversations whose title matches.
    Q_PROPERTY(QVariantList chats READ chats NOTIFY chatsChanged)
    // The search stops at this many items.
    Q_PROPERTY(int limit READ limit CONSTANT)

public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        ConversationRole,
        TitleRole, // of the conversation
        KindRole,
        TextRole,
        FileNameRole,
        OutgoingRole,
        SenderNameRole,
        TsRole,
        WhoRole,        // "You → Ann", "Bob · Team", "Bob"
        SnippetRole,    // the text searched: "📎 " and the file name, or the shown text
        AvatarNameRole, // the name on the conversation's picture
        GroupRole,      // whether the conversation is a group
    };
    Q_ENUM(Role)

    explicit SearchModel(QObject *parent = nullptr);
    QHash<int, QByteArray> roleNames() const override;
    AppController *controller() const { return _controller; }
    void setController(AppController *controller);
    QString query() const { return _query; }
    void setQuery(const QString &query);
    Q_INVOKABLE void refresh();
    QVariantList chats() const { return _chats; }
    static constexpr int limit() { return 200; }
    // `text` as StyledText with every match of `query` bold in `colour`, shown from shortly
    // before the first match when that lies far in.
    Q_INVOKABLE QString marked(const QString &text, const QString &query,
                               const QColor &colour) const;

signals:
    void controllerChanged();
    void queryChanged();
    void chatsChanged();

private:
    void refreshSoon();

    QPointer<AppController> _controller;
    QString _query;
    QVariantList _chats;
    bool _pending = false;
};
