// "/file" takes the description of a file in its "x-corvane-meta" header (base64url of a sealed
// {"msg", "group"}), an "offset" in its query and the file itself as a sealed stream. The target
// sends the description the input gives (sealed for real, or as raw header text), an offset and a
// real stream of the announced size through the route table on a loopback port, and checks:
//   - the answer is one of those the route gives: 200 {"ok":true}, 400, 403, 404 or 409;
//   - a refusal (403, 404) stores nothing: only the sender's contact may change (it was heard
//     from) and the log; a 400 or 409 may leave the described item stored, without its file;
//   - an accepted file is complete: its item has the file, of the announced size, holding exactly
//     the bytes sent, and no part file is left behind.
//
// Input: one byte for the sender (Bob, Carol or Dave), one for the header's form and the body,
// a short piece for the offset text, then the description (JSON, or any bytes).

#include "fuzz_rig.h"

#include <QFile>

namespace {

using fuzz::check;
using fuzz::Device;

QByteArray fileBytes(qint64 size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char(i * 7 + 3);
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Rig &rig = fuzz::rig();
    AppController &c = rig.c();
    fuzz::Input in(data, size);
    const Device &from = fuzz::device(in.byte());
    const uint8_t form = in.byte();
    const QByteArray offsetText = in.shortPiece();
    const QByteArray description = in.rest();

    // The header: the description sealed for this device, or the input's own text.
    QByteArray header;
    if (form & 1)
        header = description;
    else
        header = encodeSealedText(from.keys->seal(c.selfId(), c.keys()->publicKey(),
                                                  QStringLiteral("file-meta"), description))
                     .toLatin1();
    if (form & 2)
        header.replace('=', ""); // padding is optional
    if (!isHttpFieldValue(header))
        return 0; // no client can send such a field

    // The body: the file from the offset, sealed as the sender's lane would.
    const QJsonObject msg = QJsonDocument::fromJson(description).object()["msg"].toObject();
    const QString id = msg["id"].toString();
    const double announced = msg["fileSize"].toDouble(-1);
    const qint64 length = announced >= 0 && announced <= 200000 ? qint64(announced) : 100;
    bool ok = false;
    const qint64 offset = QString::fromLatin1(offsetText).toLongLong(&ok);
    const qint64 start =
        ok && offset >= 0 && offset <= length && offset % kStreamChunk == 0 && !(form & 4) ? offset
                                                                                           : 0;
    const QByteArray plain = fileBytes(length);
    std::exception_ptr error;
    const auto sealed =
        fuzz::run(readAll(from.keys->sealStream(
                      c.selfId(), c.keys()->publicKey(), QStringLiteral("file:") + id,
                      std::make_unique<BytesSource>(plain.mid(start)), start / kStreamChunk)),
                  error);
    check(!error, "the stream could not be sealed");

    HttpHeaders headers;
    if (!(form & 8))
        headers.set("x-corvane-meta", header);
    HttpQuery query;
    if (!(form & 16))
        query.add(QStringLiteral("offset"), QString::fromLatin1(offsetText));

    const fuzz::State before = rig.snapshot();
    const auto reply = rig.request("POST", from, QStringLiteral("/file"), *sealed, headers, query);
    const fuzz::State after = rig.snapshot();
    rig.noteChanges(before, after);
    rig.checkConsistent();

    if (!reply.routed) {
        // A query no client of ours would send: the server answers it itself.
        check(reply.status >= 400 && reply.status < 500, "an odd answer to a malformed request");
        check(!after.differs(before), "a request that reached no route changed something");
        return 0;
    }
    const int status = reply.status;
    check(status == 200 || status == 400 || status == 403 || status == 404 || status == 409,
          "an odd answer to a file");
    fuzz::State allowed = before;
    allowed.log = after.log;
    allowed.revision = after.revision;
    allowed.contacts = after.contacts;
    allowed.storedContacts = after.storedContacts;
    for (const Contact &contact : after.contacts)
        if (before.contacts.value(contact.id) != contact)
            check(contact.id == from.id(), "a contact changed that had no part in it");
    if (status == 403 || status == 404) {
        if (const auto part = allowed.differs(after)) {
            std::fprintf(stderr, "changed: %s\n", *part);
            check(false, "a refused file left something behind");
        }
        return 0;
    }
    for (const Message &m : after.messages) {
        const auto old = before.messages.constFind(m.id);
        if (old != before.messages.constEnd()) {
            if (m.id != id)
                check(*old == m, "a file changed another item");
            continue;
        }
        check(m.id == id && m.isFile(), "a file stored another item");
    }
    const auto it = c.messages.constFind(id);
    const bool arrived =
        it != c.messages.constEnd() && (*it)->filePath() && !before.messages.value(id).filePath();
    if (status != 200) {
        check(!arrived, "a file arrived although it was refused");
        return 0;
    }
    check(reply.body == R"({"ok":true})", "an odd body with 200");
    if (!arrived)
        return 0; // known already: complete or deleted
    const Message &m = **it;
    check(m.isFile(), "a file was attached to an item that is not a file");
    QFile file(*m.filePath());
    check(file.open(QIODevice::ReadOnly), "the file of an arrived item is missing");
    const QByteArray written = file.readAll();
    check(!m.fileSize() || written.size() == *m.fileSize(),
          "a file of another size than announced");
    check(written == plain.mid(0, written.size()) && written.size() == plain.size(),
          "the file holds other bytes than were sent");
    check(!QFile::exists(*m.filePath() + QStringLiteral(".part")), "a part file is left behind");
    check(QFileInfo(*m.filePath()).dir() == QDir(c.store->filesDir()),
          "a file was written outside the files folder");
    return 0;
}
