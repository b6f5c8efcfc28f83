/*
 * Turns the controller's group records into maps and lists that QML can read, and starts the group
 * operations on that controller. The getters for one group go through _group(), so an empty or
 * unknown id, or a controller that is gone, gives an empty value instead of a failure. Creating a
 * group is awaited and answers with a map; renaming, adding people and leaving are handed to spawn
 * with a text for their failure and return at once.
 */
#include "group_view.h"

#include "async.h"
#include "display_format.h"

#include <QTextBoundaryFinder>

#include <algorithm>

namespace {

// Keeps the order of the list. An entry without an id is dropped, while one without a name stays
// with an empty name.
QList<Person> peopleOf(const QVariantList &list) {
    QList<Person> out;
    for (const QVariant &entry : list) {
        const QVariantMap map = entry.toMap();
        const QString id = map.value("id").toString();
        if (!id.isEmpty())
            out.append({id, map.value("name").toString()});
    }
    return out;
}

// The arguments are taken by value because they must live in the coroutine's frame: the caller's
// references may be gone while the controller works. Being a free function, it does not touch the
// view after the wait either.
QCoro::Task<QVariantMap> create(QPointer<AppController> controller, QString name,
                                QList<Person> people) {
    if (!controller)
        co_return QVariantMap{{"error", QStringLiteral("Tolvia is closing")}};
    try {
        const Group group = co_await controller->createGroup(std::move(name), std::move(people));
        co_return QVariantMap{{"groupId", group.id}};
    } catch (...) {
        // An exception becomes an {error} map, so the QML side handles both outcomes in one
        // callback.
        co_return QVariantMap{{"error", describeCurrentException()}};
    }
}

} // namespace

GroupView::GroupView(QObject *parent) : ControllerView(parent) {}

void GroupView::setGroupId(const QString &id) {
    if (_groupId == id)
        return;
    // The id is stored before either notification, so that a binding that reads back at once sees
    // the new group.
    _groupId = id;
    _bump();
    emit groupIdChanged();
}

// The pointer leads into the controller's own container, so use it within the call and never keep
// it across a wait or a change of the groups.
const Group *GroupView::_group() const {
    if (!_controller || _groupId.isEmpty())
        return nullptr;
    const auto it = _controller->groups.constFind(_groupId);
    return it == _controller->groups.constEnd() ? nullptr : &*it;
}

bool GroupView::found() const {
    return _group() != nullptr;
}

QString GroupView::name() const {
    const Group *group = _group();
    return group ? group->name : QString();
}

bool GroupView::left() const {
    const Group *group = _group();
    return group && group->left;
}

QString GroupView::badge(const QString &name) {
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return QStringLiteral("?");
    // Cutting by grapheme keeps a letter and its combining accent, or a joined emoji, in one
    // piece; " ann " gives "A". If no boundary is found, one code unit is taken.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, trimmed);
    const qsizetype end = finder.toNextBoundary();
    return trimmed.left(end > 0 ? end : 1).toUpper();
}

QVariantList GroupView::members() const {
    const Group *group = _group();
    if (!group)
        return {};
    // A group was found, so the controller is known to be there from here on.
    const QString self = _controller->selfId();
    struct Row {
        QString id;
        QString name;
    };
    QList<Row> others;
    bool hasSelf = false;
    for (const auto &[id, stored] : group->members) {
        if (id == self)
            hasSelf = true;
        else
            others.append({id, _controller->nameOf(id, stored)});
    }
    // Character code by character code, as the list has always read.
    std::stable_sort(others.begin(), others.end(),
                     [](const Row &a, const Row &b) { return a.name < b.name; });
    QVariantList out;
    // This device gets a row only if it is a member. Its title is "You", but name and badge keep
    // the real name, and it counts as online without asking the controller.
    if (hasSelf) {
        const QString name = _controller->nameOf(self, group->members.value(self));
        out.append(QVariantMap{{"id", self},
                               {"title", QStringLiteral("You")},
                               {"name", name},
                               {"badge", badge(name)},
                               {"online", true},
                               {"self", true}});
    }
    for (const Row &row : others)
        out.append(QVariantMap{{"id", row.id},
                               {"title", shownName(row.name)},
                               {"name", row.name},
                               {"badge", badge(row.name)},
                               {"online", _controller->isOnline(row.id)},
                               {"self", false}});
    return out;
}

QStringList GroupView::memberIds() const {
    const Group *group = _group();
    QStringList ids;
    if (group) {
        for (const auto &entry : group->members)
            ids.append(entry.first);
    }
    return ids;
}

QVariantList GroupView::candidates() const {
    QVariantList out;
    // Without an identity the list stays empty and the controller is not asked.
    if (!_controller || !_controller->identity)
        return out;
    for (const Person &person : _controller->groupCandidates())
        out.append(QVariantMap{{"id", person.id},
                               {"name", person.name},
                               {"badge", badge(person.name)},
                               {"online", _controller->isOnline(person.id)}});
    return out;
}

QCoro::QmlTask GroupView::createGroup(const QString &name, const QVariantList &people) {
    return create(_controller, name, peopleOf(people));
}

void GroupView::rename(const QString &name) {
    if (_controller && !_groupId.isEmpty())
        spawn(_controller->renameGroup(_groupId, name), QStringLiteral("Rename failed"));
}

void GroupView::addPeople(const QVariantList &people) {
    // Converted first, so that a list in which no entry has an id starts no operation.
    const QList<Person> list = peopleOf(people);
    if (_controller && !_groupId.isEmpty() && !list.isEmpty())
        spawn(_controller->addMembers(_groupId, list), QStringLiteral("Adding people failed"));
}

void GroupView::leave() {
    if (_controller && !_groupId.isEmpty())
        spawn(_controller->leaveGroup(_groupId), QStringLiteral("Leaving failed"));
}
