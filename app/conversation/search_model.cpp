#include "search_model.h"

#include "app_controller.h"

#include <QTimer>

SearchModel::SearchModel(QObject *parent) : KeyedListModel(parent) {}

QHash<int, QByteArray> SearchModel::roleNames() const {
    return {{IdRole, "messageId"},
            {ConversationRole, "conversationId"},
            {TitleRole, "title"},
            {KindRole, "kind"},
            {TextRole, "text"},
            {FileNameRole, "fileName"},
            {OutgoingRole, "outgoing"},
            {SenderNameRole, "senderName"},
            {TsRole, "ts"}};
}

void SearchModel::setController(AppController *controller) {
    if (controller == _controller)
        return;
    if (_controller)
        disconnect(_controller, nullptr, this, nullptr);
    _controller = controller;
    if (controller) {
        const auto soon = [this] { refreshSoon(); };
        connect(controller, &AppController::messageAdded, this, soon);
        connect(controller, &AppController::messageRemoved, this, soon);
        connect(controller, &AppController::conversationChanged, this, soon);
        connect(controller, &AppController::messageChanged, this,
                [this](const QString &, AppController::MessageAspect what) {
                    if (what == AppController::EditAspect || what == AppController::DeletedAspect)
                        refreshSoon();
                });
    }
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

void SearchModel::refreshSoon() {
    if (_query.trimmed().isEmpty() || _pending)
        return;
    _pending = true;
    QTimer::singleShot(0, this, [this] {
        if (_pending)
            refresh();
    });
}

void SearchModel::refresh() {
    _pending = false;
    QStringList keys;
    QHash<QString, Values> rows;
    if (_controller) {
        for (const auto &hit : _controller->search(_query)) {
            const Message &m = *hit;
            keys.append(m.id);
            rows.insert(m.id, {{IdRole, m.id},
                               {ConversationRole, m.conv},
                               {TitleRole, _controller->titleOf(m.conv)},
                               {KindRole, m.kind},
                               {TextRole, m.editedText.value_or(m.body.value_or(QString()))},
                               {FileNameRole, m.fileName.value_or(QString())},
                               {OutgoingRole, m.outgoing},
                               {SenderNameRole, m.senderName.value_or(QString())},
                               {TsRole, m.ts}});
        }
    }
    apply(keys, rows);
}
