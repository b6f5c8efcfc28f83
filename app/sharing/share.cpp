/*
 * Turns what the system hands to the app into SharedPayload values and passes them to one opener
 * callback. Launch paths are parsed at once and kept in a file-level slot until take() empties it.
 * A host call is parsed by fromMap(), and only when that yields nothing usable does the kept
 * launch payload go to the opener instead. The slot and the callback are process-wide and have no
 * lock, so callers must stay on one thread. copy() goes the other way and asks the host to write
 * out an item.
 */
#include "share.h"

#include "background.h"
#include "method_channel.h"
#include "store.h"

#include <QFileInfo>
#include <QMimeDatabase>

#include <cmath>

const QString ShareInbox::kChannel = QStringLiteral("corvane/share");

namespace {
std::shared_ptr<SharedPayload> pending;
std::function<void(std::shared_ptr<SharedPayload>)> opener;

// By the name alone: the bytes are not ours to sniff, and an item the host holds has none here.
std::optional<QString> mimeByExtension(const QString &name) {
    const QMimeType type = QMimeDatabase().mimeTypeForFile(name, QMimeDatabase::MatchExtension);
    // An unknown extension yields the generic default type, which is reported as no type at all.
    if (!type.isValid() || type.isDefault())
        return std::nullopt;
    return type.name();
}

bool isList(const QVariant &value) {
    return value.typeId() == QMetaType::QVariantList || value.typeId() == QMetaType::QStringList;
}

// A string under key, none when absent or null; anything else is the sender's mistake.
std::optional<QString> textAt(const QVariantMap &map, const QString &key, const QString &where) {
    const QVariant value = map.value(key);
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    // Checked before toString(), which would quietly turn a number such as 5 into "5".
    if (value.typeId() != QMetaType::QString)
        throw SharedFormatError(
            QStringLiteral("%1 \"%2\" must be text").arg(where, key).toStdString());
    return value.toString();
}

std::optional<qint64> sizeAt(const QVariantMap &map) {
    const QVariant value = map.value(QStringLiteral("size"));
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        break;
    default:
        throw SharedFormatError("a shared item's \"size\" must be a number");
    }
    // The double serves the range check; 9.0e18 lies below the qint64 limit of about 9.22e18, so
    // the later cast cannot overflow.
    const double size = value.toDouble();
    // A length is whole and not negative; fractions are cut off.
    if (!std::isfinite(size) || size < 0 || size > 9.0e18)
        throw SharedFormatError("a shared item's \"size\" must be a length in bytes");
    // QVariant rounds a double in toLongLong(), so 2.7 would become 3; truncating gives 2.
    // Integers skip the double, which is inexact above 2^53.
    if (value.typeId() == QMetaType::Double)
        return qint64(std::trunc(size));
    return value.toLongLong();
}

SharedItem itemOf(const QVariantMap &map) {
    const QString where = QStringLiteral("a shared item's");
    SharedItem item;
    // The defaults replace only an absent or null value; an empty string is kept as sent.
    item.id = textAt(map, QStringLiteral("id"), where).value_or(newId());
    item.name = textAt(map, QStringLiteral("name"), where).value_or(QStringLiteral("file"));
    item.size = sizeAt(map);
    item.mime = textAt(map, QStringLiteral("mime"), where);
    item.path = textAt(map, QStringLiteral("path"), where);
    // An empty path names no file: the host holds the data.
    if (item.path && item.path->isEmpty())
        item.path.reset();
    return item;
}

QCoro::Task<QVariant> answerHost(QString method, QVariant argument) {
    if (method != QLatin1String("shared"))
        co_return QVariant();
    std::shared_ptr<SharedPayload> payload;
    // A SharedFormatError leaves here before take() runs, so the launch payload stays kept. It
    // also stays when the call carries its own content.
    if (std::optional<SharedPayload> found = SharedPayload::fromMap(argument))
        payload = std::make_shared<SharedPayload>(std::move(*found));
    else
        payload = co_await ShareInbox::take();
    if (payload && opener)
        opener(payload);
    co_return QVariant();
}
} // namespace

SharedPayload SharedPayload::fromPaths(const QStringList &paths) {
    SharedPayload payload;
    for (const QString &path : paths) {
        if (path.isEmpty())
            continue;
        // isFile follows links: a link to a folder is a folder; a broken link is nothing.
        const QFileInfo info(path);
        if (!info.isFile())
            continue;
        SharedItem item;
        item.id = newId();
        item.name = info.fileName();
        item.size = info.size();
        item.mime = mimeByExtension(item.name);
        // The path stays as given, links unresolved. For a link photo.png, name and type come from
        // the link, the size from its target.
        item.path = path;
        payload.items.append(std::move(item));
    }
    return payload;
}

std::optional<SharedPayload> SharedPayload::fromMap(const QVariant &value) {
    if (value.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariantMap map = value.toMap();
    SharedPayload payload;
    const QVariant items = map.value(QStringLiteral("items"));
    if (items.isValid() && !items.isNull()) {
        if (!isList(items))
            throw SharedFormatError("shared \"items\" must be a list");
        // Elements that are not maps are skipped, but a wrong type inside a map rejects the whole
        // delivery.
        for (const QVariant &element : items.toList())
            if (element.typeId() == QMetaType::QVariantMap)
                payload.items.append(itemOf(element.toMap()));
    }
    const QVariant paths = map.value(QStringLiteral("paths"));
    if (paths.isValid() && !paths.isNull()) {
        if (!isList(paths))
            throw SharedFormatError("shared paths must be a list");
        QStringList texts;
        for (const QVariant &path : paths.toList())
            if (path.typeId() == QMetaType::QString)
                texts.append(path.toString());
        // Paths follow the items and pass the same file check, so folders and missing files drop
        // out.
        payload.items.append(fromPaths(texts).items);
    }
    const std::optional<QString> text =
        textAt(map, QStringLiteral("text"), QStringLiteral("shared"));
    const QString trimmed = text.value_or(QString()).trimmed();
    if (!trimmed.isEmpty())
        payload.text = trimmed;
    // An empty list with the text "  " ends here as nothing, as the text trims to empty.
    if (payload.items.isEmpty() && !payload.text)
        return std::nullopt;
    return payload;
}

void ShareInbox::launchedWith(const QStringList &arguments) {
    // The program's own path must not be among the arguments: it names a regular file and would
    // become an item.
    if (arguments.isEmpty())
        return;
    auto payload = std::make_shared<SharedPayload>(SharedPayload::fromPaths(arguments));
    if (!payload->items.isEmpty())
        pending = payload;
}

QCoro::Task<std::shared_ptr<SharedPayload>> ShareInbox::take() {
    // Nothing suspends between reading and clearing the slot, so a second caller gets null.
    auto payload = std::move(pending);
    pending.reset();
    co_return payload;
}

void ShareInbox::listen(std::function<void(std::shared_ptr<SharedPayload>)> open) {
    // Set before the handler is installed, so the first host call already finds it.
    opener = std::move(open);
    MethodChannel(kChannel, Background::messenger()).setMethodCallHandler(answerHost);
}

QCoro::Task<qint64> ShareInbox::copy(QString id, QString dest) {
    const MethodChannel share(kChannel, Background::messenger());
    const QVariantMap argument{{QStringLiteral("id"), id}, {QStringLiteral("dest"), dest}};
    const QString method = QStringLiteral("copy");
    const QVariant answer = co_await share.invokeMethod(method, argument);
    if (answer.typeId() != QMetaType::Int && answer.typeId() != QMetaType::LongLong)
        throw std::runtime_error("The host did not copy the shared item");
    co_return answer.toLongLong();
}
