/*
 * Searches the chats by title and the messages by content, and offers the hits to QML as a
 * separate list of chats and as the model's own rows. A new query or controller refreshes at once,
 * while changes reported by the controller go through refreshSoon, which gathers them into one
 * pass. Each refresh builds the full result from scratch and hands it to apply() of the base
 * model. The helpers in between turn a message into the texts of its row.
 */
#include "search_model.h"

#include "app_controller.h"
#include "shown_name.h"

#include "text_match.h"

#include <QTimer>

SearchModel::SearchModel(QObject *parent) : KeyedListModel(parent) {}

// The names by which delegates read a row. A role added here also needs its value in refresh().
QHash<int, QByteArray> SearchModel::roleNames() const {
    return {{IdRole, "messageId"},
            {ConversationRole, "conversationId"},
            {TitleRole, "title"},
            {KindRole, "kind"},
            {TextRole, "text"},
            {FileNameRole, "fileName"},
            {OutgoingRole, "outgoing"},
            {SenderNameRole, "senderName"},
            {TsRole, "ts"},
            {WhoRole, "who"},
            {SnippetRole, "snippet"},
            {AvatarNameRole, "avatarName"},
            {GroupRole, "group"}};
}

void SearchModel::setController(AppController *controller) {
    if (controller == _controller)
        return;
    // Without this, the previous controller would go on triggering searches in the new one.
    if (_controller)
        disconnect(_controller, nullptr, this, nullptr);
    _controller = controller;
    if (controller) {
        const auto soon = [this] { refreshSoon(); };
        connect(controller, &AppController::messageAdded, this, soon);
        connect(controller, &AppController::loaded, this, soon);
        connect(controller, &AppController::messageRemoved, this, soon);
        connect(controller, &AppController::conversationChanged, this, soon);
        connect(controller, &AppController::messageChanged, this,
                [this](const QString &, AppController::MessageAspect what) {
                    // Edits and deletions alter the text a search shows; the other aspects do not
                    // cause a new search.
                    if (what == AppController::EditAspect || what == AppController::DeletedAspect)
                        refreshSoon();
                });
    }
    // Done before the signal, so that its handlers already see the new rows. With a null
    // controller it empties the model.
    refresh();
    emit controllerChanged();
}

void SearchModel::setQuery(const QString &query) {
    if (query == _query)
        return;
    _query = query;
    refresh();
    emit queryChanged();
}

// Many changes in one turn of the event loop cost one search: the first sets _pending and starts
// the timer, the rest return here. With a blank query there is nothing to keep up to date.
void SearchModel::refreshSoon() {
    if (_query.trimmed().isEmpty() || _pending)
        return;
    _pending = true;
    QTimer::singleShot(0, this, [this] {
        // A direct refresh in the meantime clears _pending, and the search is not repeated.
        if (_pending)
            refresh();
    });
}

namespace {

// Names the sender, and the chat where that is needed: "You · Trip" or "Anna · Trip" in a group,
// "You → Anna" for a sent message, and just "Anna" for a received one. Without a sender name or
// id, the conversation's id is looked up instead, as outside a group it stands for the other
// person.
QString whoOf(const AppController &c, const Message &m) {
    QString who;
    if (m.outgoing)
        who = QStringLiteral("You");
    else if (m.senderName && !m.senderName->isEmpty())
        who = shownName(*m.senderName);
    else
        who = shownName(c.nameOf(m.senderId.value_or(m.conv)));
    if (isGroupId(m.conv))
        return who + QStringLiteral(" · ") + shownName(c.titleOf(m.conv));
    if (m.outgoing)
        return QStringLiteral("You → ") + shownName(c.titleOf(m.conv));
    return who;
}

QString snippetOf(const Message &m) {
    // Tested before the deleted flag, so a file message gives its file name either way.
    if (m.isFile())
        return QStringLiteral("📎 ") + shownName(m.fileName());
    if (m.deleted)
        return QString();
    // An edit takes precedence over the original body; with neither, the snippet is empty.
    return m.extras().editedText.value_or(m.body.value_or(QString()));
}

QString avatarNameOf(const AppController &c, const QString &conv) {
    if (isGroupId(conv)) {
        // A group that is not in the controller's list still gets a name for its avatar.
        const auto it = c.groups.constFind(conv);
        return it == c.groups.constEnd() ? QStringLiteral("Group") : shownName(it->name);
    }
    return shownName(c.nameOf(conv));
}

} // namespace

QString SearchModel::marked(const QString &text, const QString &query, const QColor &colour) const {
    // HexRgb writes the colour as #rrggbb, so its alpha is dropped. Spaces around the query are
    // not marked.
    return markedStyledText(markMatches(text, query.trimmed()), colour.name(QColor::HexRgb));
}

void SearchModel::refresh() {
    _pending = false;
    QStringList keys;
    QHash<QString, Values> rows;
    QVariantList chats;
    // With a blank query the list stays empty, which clears the chats found before.
    if (_controller && !_query.trimmed().isEmpty()) {
        for (const Conversation &conversation : _controller->conversations()) {
            if (matchesLower(conversation.title, _query))
                chats.append(QVariantMap{{"conversationId", conversation.id},
                                         {"title", shownName(conversation.title)},
                                         {"group", conversation.group}});
        }
    }
    // Compared first, so that a refresh with the same chats does not make the screen rebuild them.
    if (chats != _chats) {
        _chats = chats;
        emit chatsChanged();
    }
    if (_controller) {
        for (const auto &hit : _controller->search(_query)) {
            const Message &m = *hit;
            // The keys carry the order of the hits, which the hash of rows does not keep.
            keys.append(m.id);
            rows.insert(m.id,
                        {{IdRole, m.id},
                         {ConversationRole, m.conv.text()},
                         {TitleRole, shownName(_controller->titleOf(m.conv))},
                         {KindRole, m.kind.text()},
                         {TextRole, m.extras().editedText.value_or(m.body.value_or(QString()))},
                         {FileNameRole, shownName(m.fileName())},
                         {OutgoingRole, m.outgoing},
                         {SenderNameRole, shownName(m.senderName)},
                         {TsRole, m.ts},
                         {WhoRole, whoOf(*_controller, m)},
                         {SnippetRole, snippetOf(m)},
                         {AvatarNameRole, avatarNameOf(*_controller, m.conv)},
                         {GroupRole, isGroupId(m.conv)}});
        }
    }
    // Also reached without a controller: the empty lists then remove the old rows.
    apply(keys, rows);
}
