// Renders every screen of the app root that exists, and the themed controls, in both themes, into
// PNG files for review:
// `make screens` runs it under xvfb-run with Mesa's GL renderer. The fixture is two devices that
// talk over loopback, with a group, texts, a photo and a file in transfer, and a relay holding a
// message; its people are those of screen_people.h, as in the other renderers.
#include "calls/voice_player.h"
#include "calls/voice_recording.h"
#include "relay/relay.h"
#include "screen_people.h"
#include "screen_shots.h"
#include "settings.h"
#include "setup/app_lock.h"
#include "sharing/folder_sync.h"
#include "sharing/shares.h"
#include "test_devices.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cmath>

using namespace testing_devices;
namespace people = screen_people;

namespace {
// Loads the app root into an engine the caller owns and returns its window. The engine destroys
// the window with itself, so the pointer is good only inside the block that holds the engine. The
// load must give a root object, since the last one is taken without a check. With `elapsed` false
// the splash runs its course; with true it counts as over, and pictures show the screen behind it.
QQuickWindow *show(QQmlApplicationEngine &engine, AppController *controller, bool elapsed) {
    // Initial properties go only to root objects that a later load creates, so this has to come
    // before `load`.
    engine.setInitialProperties({{"controller", QVariant::fromValue(controller)}});
    engine.load(QUrl(QStringLiteral("qrc:/Tolvia/Conversation/CorvaneApp.qml")));
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().last());
    // The wide layout is the default. Blocks that picture the narrow one resize the same window to
    // 400 x 640 afterwards, so a new block need not undo anything.
    window->resize(1100, 760);
    if (elapsed)
        window->setProperty("_splashElapsed", true);
    return window;
}

// Saves and logs one picture. The result is handed back rather than ending the run, so callers can
// add it to the overall outcome and go on to the next picture.
bool write(const QImage &image, const QString &path) {
    const bool ok = image.save(path);
    qInfo().noquote() << (ok ? "wrote" : "could not write") << path;
    return ok;
}

// The window as it is now, moving: the splash's pop, a voice message playing.
bool grab(QQuickWindow *window, const QString &path) {
    // `grabWindow` renders the window as it stands and waits for no animation. That makes this the
    // choice for anything that moves for as long as it is on screen, where `save` would wait for a
    // rest that comes too late or not at all.
    screen_shots::pointerAway(window);
    return write(window->grabWindow(), path);
}

// The window once its transitions have ended.
bool save(QQuickWindow *window, const QString &path) {
    return write(screen_shots::atRest(window), path);
}

// Lets what was just asked of the window happen: a page pushed, a sheet closed.
void settle(QQuickWindow *window) {
    // The same wait as for a picture, without the picture. It belongs between two steps where the
    // second needs what the first creates, such as finding an item on a page that has just been
    // pushed.
    screen_shots::pointerAway(window);
    screen_shots::waitAtRest(window);
}

// Runs JavaScript in the root's own scope (its imports, `navigator`, `controller`).
void run(QQuickWindow *window, const QString &script) {
    // The window serves both as the scope object and as the source of the context, so a script can
    // name the root's properties and functions without a prefix. A script that fails is only
    // warned about here: the exit code is unaffected and the picture that follows is still taken.
    QQmlExpression expression(qmlContext(window), window, script);
    expression.evaluate();
    if (expression.hasError())
        qWarning().noquote() << expression.error().toString();
}

// An item filed straight into the controller, as one that arrived or was sent; `ageS` seconds
// before now, so that the items stand in the order they are filed.
std::shared_ptr<Message> put(AppController &c, const QString &conv, bool outgoing,
                             const QString &kind, const std::optional<QString> &body,
                             const QString &senderId, const QString &senderName,
                             MessageStatus status, qint64 ageS) {
    // The time is worked out back from the controller's clock in milliseconds: an age of 5000 s
    // gives a stamp 5,000,000 ms before now. A larger age therefore stands higher in the chat.
    // Nothing is sent over the network. Callers go on to fill in file names, replies and flags on
    // the returned item, and `_notify` is called once they are done.
    auto m =
        std::make_shared<Message>(newId(), conv, outgoing, kind,
                                  c.environment().nowMs() - ageS * 1000, status, senderId, body);
    m->senderName = senderName;
    c._index(m);
    return m;
}

// Scrolls the open chat so that the row of the item is at the top of the list.
void showFrom(QQuickWindow *window, const QString &messageId) {
    // A window without an open chat has no such list, and the call then does nothing.
    QObject *list = window->findChild<QObject *>(QStringLiteral("threadList"));
    if (!list)
        return;
    QObject *model = list->property("model").value<QObject *>();
    // Stays -1 if `rowOf` cannot be invoked on the model.
    int row = -1;
    QMetaObject::invokeMethod(model, "rowOf", Q_RETURN_ARG(int, row), Q_ARG(QString, messageId));
    // ListView.Beginning, which in a list drawn from the bottom up is its top.
    QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, row), Q_ARG(int, 2));
}

// Typed into a field as a person would: the field takes the keyboard, and what was there is
// replaced.
void type(QQuickWindow *window, QObject *field, const QString &text) {
    // Simulated keys reach the field only through an active window and the focused item, so the
    // window is activated and waited for before the field takes the focus.
    window->requestActivate();
    (void)QTest::qWaitForWindowActive(window);
    QMetaObject::invokeMethod(field, "forceActiveFocus");
    // Selects the old text, and the first typed character then replaces the selection. With an
    // empty `text` no character follows, so the old text would stay, merely selected.
    QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);
    // Keys are sent as Latin-1 characters, and `toLatin1` gives 0 for a character outside that
    // set. This suits the plain names of the fixture, not emoji or other scripts.
    for (const QChar c : text)
        QTest::keyClick(window, c.toLatin1());
}

// The onboarding's name field holds the name, typed again where the step lost it.
bool keepName(QQuickWindow *window, const QString &name, const char *after) {
    // The field is looked up again on each call, because the onboarding page can be replaced
    // between two steps and an older pointer would then dangle. A missing field counts as a
    // failure.
    settle(window);
    auto *field = window->findChild<QObject *>(QStringLiteral("nameField"));
    if (!field)
        return false;
    // The name is typed again once at most, and the comparison at the end decides the result.
    // `after` completes the warning, as in "lost the name when the photo was chosen; typed again".
    if (field->property("text").toString() != name) {
        qWarning("the name step lost the name %s; typed again", after);
        type(window, field, name);
    }
    return field->property("text").toString() == name;
}

// The onboarding's Continue button, clicked.
void next(QQuickWindow *window) {
    // Invokes the button's `clicked` directly, so its place in the window does not matter. A
    // missing button is passed over in silence; the check of `_step` at the end of the onboarding
    // block is what notices a step that was not taken.
    settle(window);
    if (auto *button = window->findChild<QObject *>(QStringLiteral("mainButton")))
        QMetaObject::invokeMethod(button, "clicked");
}

// The onboarding screen inside the root, once it is shown.
QObject *onboardingOf(QQuickWindow *window) {
    // The item named `onboarding` is a holder whose `item` property is the real screen. The wait
    // comes first so that the holder has had time to fill. The result is null both when there is
    // no holder and when it is empty.
    settle(window);
    auto *slot = window->findChild<QQuickItem *>(QStringLiteral("onboarding"));
    return slot ? slot->property("item").value<QObject *>() : nullptr;
}
} // namespace

// Builds one fixture, then takes the pictures in blocks, each with an engine and window of its
// own, so open pages and sheets do not carry over. The controllers are shared by all blocks, so a
// block that changes them has to put back what later pictures depend on. Voice messages and shares
// are added only after the chat scenes are pictured, which keeps them out of those.
int main(int argc, char **argv) {
    QGuiApplication application(argc, argv);
    // The style has to be chosen before the first QML that imports the controls is loaded; a later
    // call has no effect on them.
    QQuickStyle::setStyle(QStringLiteral("Material"));
    // The first argument names the output folder, and without one it is `screens` under the
    // working directory. `mkpath` also succeeds when the folder is already there.
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screens");
    QDir().mkpath(out);

    // Declared before the nodes that are built on it, so that it is destroyed after them.
    FakeDnsSdNetwork network;
    Node a(network, "a", people::ada, nullptr, people::as(people::ada)),
        b(network, "b", people::bo, nullptr, people::as(people::bo));
    // The two devices have to find each other before the first message is sent between them.
    meet({&a, &b});
    await(a->sendText(b.id(), "Are you at the office today?"));
    await(b->sendText(a.id(), "Yes, on the second floor. Come by!"));
    await(a->sendText(b.id(), "On my way 🚲"));
    // Every file path stored in the fixture points into this folder, which is deleted when the
    // object goes out of scope. It therefore stands in `main` itself and not in an inner block.
    QTemporaryDir files;
    QImage photo(640, 420, QImage::Format_RGB32);
    photo.fill(QColor("#4a6600"));
    photo.save(files.path() + "/garden.jpg");
    await(a->sendFile(b.id(), files.path() + "/garden.jpg"));
    // 3 MiB, that is 3,145,728 bytes. This file is not sent: it only backs the transfer that is
    // filed by hand further down, which takes its path and size from here.
    QFile big(files.path() + "/slides.pdf");
    big.open(QIODevice::WriteOnly);
    big.write(QByteArray(3 * 1024 * 1024, 'x'));
    big.close();
    // Together with garden.jpg these make three photos in the chat with Bo, enough for the
    // gallery's grid and for the viewer to have neighbours. The plain colours tell them apart.
    for (const auto &[name, colour] :
         {std::pair{"dunes.jpg", "#c9a66b"}, std::pair{"harbour.jpg", "#2b5f7a"}}) {
        QImage more(900, 600, QImage::Format_RGB32);
        more.fill(QColor(colour));
        more.save(files.path() + "/" + name);
        await(a->sendFile(b.id(), files.path() + "/" + name));
    }
    QFile notes(files.path() + "/meeting notes.txt");
    notes.open(QIODevice::WriteOnly);
    notes.write("Agenda: the board, the budget, the boat trip.\n");
    // Closing flushes the text to disk, so the send that follows reads the whole file.
    notes.close();
    await(a->sendFile(b.id(), notes.fileName()));
    await(b->sendText(a.id(), "Bo here: the board meeting moved to noon.\nBring the budget."));
    const Group group = await(people::makeGroup(*a.c, "Lunch crew", {{b.id(), "Bo Ekdahl"}}));
    await(a->sendText(group.id, "Pizza at noon?"));
    // What Ada sent reaches Bo over the network in its own time. The later steps on Bo's side,
    // such as pinning the group, need the group to have arrived.
    eventually([&] { return b->thread(a.id()).size() >= 3 && b->groups.contains(group.id); });
    // The group was made before the talk put into it below: "You created the group" comes first.
    for (const auto &item : a->thread(group.id))
        if (item->kind == QLatin1String("event"))
            item->ts = a->environment().nowMs() - 3100 * 1000;
    // A file under way: the transfer stands still at 40 % for the picture.
    auto transfer = std::make_shared<Message>(newId(), b.id(), true, "file", a->_nextTs(),
                                              MessageStatus::pending, a.id(), std::nullopt);
    transfer->setFileName("slides.pdf");
    transfer->setFilePath(big.fileName());
    transfer->setFileSize(big.size());
    // In whole numbers: 3,145,728 * 2 / 5 = 1,258,291 bytes.
    transfer->changeExtras().progress = big.size() * 2 / 5;
    a->_index(transfer);

    // Everything a chat shows, as Ada sees her chat with Bo and the group: older items first.
    AppController &ac = *a.c;
    const QString self = a.id(), bo = b.id();
    const auto ms = MessageStatus::received;
    const auto done = MessageStatus::delivered;
    // A call is stored as an encoded record in the item's body. The answered one lasted 205 s,
    // which is 3 min 25 s.
    CallRecord missed{.result = "missed"};
    CallRecord answered{.result = "answered", .video = true, .seconds = 205};
    const auto firstCall = put(ac, bo, false, "call", missed.encode(), bo, "Bo Ekdahl", ms, 5000);
    put(ac, bo, true, "call", answered.encode(), self, "Ada Lovelace", done, 4900);
    // Kept because much hangs on it: Bo's reply quotes it, the wait for the read mark tests it,
    // the older part of the chat is scrolled to it, and the scenes for Ada's own messages act on
    // it.
    const auto asked = put(ac, bo, true, "text", "Did you get the plans for Saturday?", self,
                           "Ada Lovelace", done, 4800);
    auto reply = put(ac, bo, false, "text", "Yes! Looks great 🎉 I'll bring the tent.", bo,
                     "Bo Ekdahl", ms, 4700);
    reply->setReplyTo(asked->id);
    reply->changeExtras().reactions.insert(self, Reaction{"❤️", 1});
    // The body keeps the first wording and the new one goes into `editedText`, so the item holds
    // both.
    auto edited = put(ac, bo, true, "text", "See you at nine", self, "Ada Lovelace", done, 4600);
    edited->changeExtras().editedText = "See you at half past nine";
    // The text stays in the item and only the flag is set, which lets the chat show a deleted
    // message in its place in the thread.
    auto gone = put(ac, bo, false, "text", "oops", bo, "Bo Ekdahl", ms, 4500);
    gone->deleted = true;
    put(ac, bo, true, "timer", "3600", self, "Ada Lovelace", done, 4400);
    auto brief =
        put(ac, bo, false, "text", "This one disappears in an hour.", bo, "Bo Ekdahl", ms, 4300);
    // 31,536,000 in place of the 3600 of the timer item above. The message is filed as 4300 s old,
    // so with a life of one hour it would already have run out before the first picture.
    brief->setTtl(3600 * 24 * 365);
    auto lost =
        put(ac, bo, false, "text", "Replying to something older", bo, "Bo Ekdahl", ms, 4200);
    // A fresh id that no item has, so the message replies to something that cannot be found in the
    // chat.
    lost->setReplyTo(newId());
    // A name and a size but no path: a file that was announced and whose content is not on this
    // device.
    auto waiting = put(ac, bo, false, "file", std::nullopt, bo, "Bo Ekdahl", ms, 4100);
    waiting->setFileName("route-map.pdf");
    waiting->setFileSize(2'400'000);
    auto failed = put(ac, bo, true, "text", "Can you call me back?", self, "Ada Lovelace",
                      MessageStatus::failed, 4000);
    // A paused transfer has the status `failed` together with the `paused` flag. The last progress
    // is 18,000,000 of 48,000,000 bytes, or 37.5 %. There is no video in the fixture, so the path
    // borrows garden.jpg, which does exist.
    auto paused =
        put(ac, bo, true, "file", std::nullopt, self, "Ada Lovelace", MessageStatus::failed, 3900);
    paused->setFileName("holiday-video.mp4");
    paused->setFileSize(48'000'000);
    paused->setFilePath(files.path() + "/garden.jpg");
    paused->paused = true;
    paused->changeExtras().lastProgress = 18'000'000;
    auto doc = put(ac, bo, false, "file", std::nullopt, bo, "Bo Ekdahl", ms, 3800);
    doc->setFileName("packing list.txt");
    // The size is stated and not measured: the file written below holds 18 bytes, while the item
    // carries 1,800.
    doc->setFileSize(1'800);
    doc->setFilePath(files.path() + "/packing list.txt");
    QFile docFile(*doc->filePath());
    docFile.open(QIODevice::WriteOnly);
    docFile.write("tent, stove, rope\n");
    docFile.close();
    // The same emoji from both people, as against the single reaction on the reply above.
    // Reactions are keyed by person, so two entries are needed to show a count of two.
    doc->changeExtras().reactions.insert(bo, Reaction{"👍", 1});
    doc->changeExtras().reactions.insert(self, Reaction{"👍", 2});
    (void)firstCall;
    (void)failed;

    // The group: a third member, each sender heading the run of their messages.
    Contact daraContact;
    // Dara is only a contact and a group member and has no device. Her messages are filed by hand
    // like the rest, and nothing arrives from her.
    daraContact.id = people::idOf(people::dara);
    daraContact.name = people::dara;
    a->contacts.insert(daraContact.id, daraContact);
    // Changes the controller's own group. The local `group` is a const value from before this and
    // is used later only for its id and name.
    a->groups[group.id].members.insert(daraContact.id, daraContact.name);
    put(ac, group.id, false, "text", "I know a place with a garden", bo, "Bo Ekdahl", ms, 3000);
    put(ac, group.id, false, "text", "Tables outside, too", bo, "Bo Ekdahl", ms, 2990);
    put(ac, group.id, false, "text", "Count me in, I'll be a bit late", daraContact.id,
        "Dara Quinn", ms, 2980);
    // A group call, with the people counted in the record. 740 s is 12 min 20 s.
    put(ac, group.id, false, "call",
        CallRecord{.result = "answered", .seconds = 740, .people = 2}.encode(), daraContact.id,
        "Dara Quinn", ms, 2970);
    put(ac, group.id, false, "text", "That was quick. Booking for three!", daraContact.id,
        "Dara Quinn", ms, 2960);
    put(ac, group.id, false, "event", "renamed the group to \"Lunch crew\"", bo, "Bo Ekdahl", ms,
        2950);
    auto partial = put(ac, group.id, true, "text", "Noon works for me", self, "Ada Lovelace",
                       MessageStatus::pending, 2940);
    // One of two recipients has the message, so it is still pending as a whole while partly
    // delivered.
    partial->recipientCount = 2;
    partial->deliveredCount = 1;
    // Called once everything above is filed and filled in, so that the views see finished items.
    ac._notify();
    // Bo reads Ada's chat: her messages turn blue.
    await(b->markRead(a.id()));
    eventually([&] { return ac.seenByAll(*asked); });

    // Ada relays for the people she chose and holds a message that Cleo left for Dana.
    Stranger cleo{people::keysOf(people::cleo), people::cleo};
    Contact dana;
    dana.id = people::idOf(people::dana);
    dana.name = people::dana;
    a->contacts.insert(dana.id, dana);
    // The relay has to be on, with Dana among the chosen people, before the message for her is
    // posted. She is a contact by then, and Bo is the other one chosen.
    await(a->relays().save({.mode = RelayMode::chosen, .people = QStringList{b.id(), dana.id}}));
    // The blob is 180,000 bytes of filler in the form of a sealed text. It only has to be held, so
    // that the relay page has an entry with a recipient and a size to show.
    post(a->port(), "/relay-store", cleo.query(),
         cleo.sealFor(*a.c, "relay-store",
                      {{"to", dana.id},
                       {"id", newId()},
                       {"blob", encodeSealedText(QByteArray(180000, 'x'))}}));

    // Ada's device when it was new, on a network of its own: it has her keys, and so her colour.
    TestDevice freshDir;
    Environment freshEnv = freshDir.env();
    // Having Ada's keys, this device has her identity as well. The separate network keeps it from
    // meeting her other device and the people around it.
    FakeDnsSdNetwork freshNetwork;
    freshEnv.dnsSd = freshNetwork.factory("fresh", {"127.0.0.1"});
    people::as(people::ada)(freshEnv);
    // The screens show this device's pictures.
    freshEnv.avatarImages = AvatarImages::shared();
    // A photo to choose for the profile picture: a sky, a sun and a hill.
    QImage portrait(900, 700, QImage::Format_RGB32);
    {
        // The braces end the painter before the image is saved below.
        QPainter painter(&portrait);
        painter.setRenderHint(QPainter::Antialiasing);
        QLinearGradient sky(0, 0, 0, 700);
        sky.setColorAt(0, QColor("#5aa7e0"));
        sky.setColorAt(1, QColor("#f3d9a4"));
        painter.fillRect(portrait.rect(), sky);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor("#ffcf3f"));
        painter.drawEllipse(QPointF(450, 300), 120, 120);
        painter.setBrush(QColor("#3d7a3a"));
        // The centre at y = 900 lies below the image, which is 700 high. With a vertical radius of
        // 420 the ellipse reaches up to y = 480, so just its cap shows as a hill. The sun, from y
        // = 180 to 420, stays clear of it.
        painter.drawEllipse(QPointF(300, 900), 600, 420);
    }
    portrait.save(files.path() + "/portrait.jpg");
    AppController fresh(freshEnv);
    await(fresh.start());

    // For the home screen: Cy has no conversation yet; Dee's discovery has failed.
    Node cy(network, "c", people::cy, nullptr, people::as(people::cy)),
        dee(network, "d", people::dee, nullptr, people::as(people::dee));
    // All four meet while Dee's discovery still works. Only then is her service stopped, as she
    // could not be found by the others otherwise.
    meet({&a, &b, &cy, &dee});
    network.device("d")->setRunning(false);
    // Two things have to come about: Dee's own device notices the failure, and Ada's stops listing
    // her. Pictures taken earlier could show Dee nearby in one theme and gone in the other.
    eventually([&] { return dee->discovery->error.has_value() && !a.sees(dee); });
    await(b->setPinned(group.id, true));

    // Gathers the outcome of all pictures. `&=` evaluates its right side whatever the value so
    // far, so one failed picture does not keep the others from being taken.
    bool ok = true;
    // Each pass repeats every block with the other theme, on the same controllers. Whatever a
    // block leaves behind in them in the dark pass is there at the start of the light one.
    for (const QString theme : {"dark", "light"}) {
        a->setThemeName(theme);
        cy->setThemeName(theme);
        dee->setThemeName(theme);
        fresh.setThemeName(theme);
        {
            // The splash early in its pop, and once the word mark has settled.
            QQmlApplicationEngine engine;
            // The app's QML modules are compiled into the resources, and the engine looks for
            // imports there only once it is told to.
            engine.addImportPath("qrc:/");
            QQuickWindow *window = show(engine, a.c.get(), false);
            // Timed from the moment the window is shown: the first picture at about 450 ms and the
            // second 900 ms later, roughly 1350 ms in. `save` is not used, since it would wait
            // until the pop is over.
            QTest::qWait(450);
            ok &= grab(window, out + "/splash-pop-" + theme + ".png");
            QTest::qWait(900);
            ok &= grab(window, out + "/splash-" + theme + ".png");
        }
        {
            QQmlApplicationEngine engine;
            engine.addImportPath("qrc:/");
            QQuickWindow *window = show(engine, &fresh, true);
            // Guarded: the onboarding page can be made anew while the pictures are taken.
            QPointer<QObject> screen = onboardingOf(window);
            ok &= screen != nullptr;
            if (screen) {
                // The picture is taken before each step, so page 1 is the one the tour opens with.
                // What follows the fifth step does not matter, because `_leaveIntro` then goes to
                // the name step.
                QObject *tour = screen->property("tour").value<QObject *>();
                for (int page = 1; page <= 5; ++page) {
                    ok &=
                        save(window, out + QStringLiteral("/tour-%1-").arg(page) + theme + ".png");
                    QMetaObject::invokeMethod(tour, "next");
                }
                QMetaObject::invokeMethod(screen, "_leaveIntro");
                ok &= save(window, out + "/onboarding-name-empty-" + theme + ".png");
                settle(window);
                if (auto *field = window->findChild<QObject *>(QStringLiteral("nameField")))
                    type(window, field, people::ada);
                ok &= keepName(window, people::ada, "as it was typed");
                ok &= save(window, out + "/onboarding-name-" + theme + ".png");
                // The avatar's sheet, then the crop screen with the photo chosen, then the
                // name step with the cropped picture.
                auto *avatar = window->findChild<QObject *>(QStringLiteral("nameAvatar"));
                QMetaObject::invokeMethod(avatar, "change");
                ok &= save(window, out + "/avatar-sheet-" + theme + ".png");
                // The sheet is closed first, so that it does not cover the crop screen in the next
                // picture.
                QMetaObject::invokeMethod(avatar->property("sheet").value<QObject *>(), "close");
                settle(window);
                // Hands over the photo as a file chooser would have, without opening one. The
                // number is read from the avatar at this moment, after `change` was invoked above,
                // so the answer goes with the change now under way.
                QMetaObject::invokeMethod(
                    avatar, "_picked",
                    Q_ARG(QUrl, QUrl::fromLocalFile(files.path() + "/portrait.jpg")),
                    Q_ARG(int, avatar->property("_change").toInt()));
                ok &= save(window, out + "/crop-" + theme + ".png");
                auto *crop = window->findChild<QObject *>(QStringLiteral("cropScreen"));
                ok &= crop != nullptr;
                if (crop) {
                    QMetaObject::invokeMethod(crop, "zoomBy", Q_ARG(double, 1.6),
                                              Q_ARG(double, 210.0), Q_ARG(double, 150.0));
                    ok &= save(window, out + "/crop-zoomed-" + theme + ".png");
                    QMetaObject::invokeMethod(crop, "done");
                    // Cropping and storing go on after `done` returns. A version that is no longer
                    // empty shows that the picture has been stored, and only then is it worth
                    // checking what the name field still holds.
                    eventually([&] { return !fresh.avatarVersion().isEmpty(); });
                }
                ok &= keepName(window, people::ada, "when the photo was chosen");
                ok &= save(window, out + "/onboarding-name-photo-" + theme + ".png");
                // With a picture the sheet offers removing it.
                QMetaObject::invokeMethod(avatar, "change");
                ok &= save(window, out + "/avatar-sheet-photo-" + theme + ".png");
                QMetaObject::invokeMethod(avatar->property("sheet").value<QObject *>(), "close");
                settle(window);
                // `fresh` is used again for the light theme. With the picture left in place, the
                // avatar's first sheet would already offer removal there, and the wait for a
                // version would be over before the new crop was stored.
                await(fresh.removeAvatar());
                // The photo's round trip may have made the onboarding screen anew.
                screen = onboardingOf(window);
                ok &= screen != nullptr;
                if (screen) {
                    ok &= keepName(window, people::ada, "when the photo was removed");
                    // From the name step to the visibility step, which is why the name is checked
                    // just before.
                    next(window);
                    ok &= save(window, out + "/onboarding-visibility-" + theme + ".png");
                    auto *hidden = window->findChild<QObject *>(QStringLiteral("hiddenChoice"));
                    ok &= hidden != nullptr;
                    if (hidden)
                        QMetaObject::invokeMethod(hidden, "tapped");
                    ok &= save(window, out + "/onboarding-hidden-" + theme + ".png");
                    next(window);
                    ok &= save(window, out + "/onboarding-done-" + theme + ".png");
                    // The steps above are driven through calls that do not report a missing
                    // button, so this one check covers them all. The last page is left unanswered,
                    // because the light pass opens the onboarding on the same controller again.
                    ok &= screen->property("_step").toString() == QLatin1String("done");
                }
            }
        }
        {
            QQmlApplicationEngine engine;
            engine.addImportPath("qrc:/");
            QQuickWindow *window = show(engine, a.c.get(), true);
            ok &= save(window, out + "/home-" + theme + ".png");
            QMetaObject::invokeMethod(window, "_openConversation", Q_ARG(QString, b.id()));
            ok &= save(window, out + "/chat-" + theme + ".png");
            // Scrolls up to the first text of the hand-made items. The call records just above it
            // are older and stay out of view.
            showFrom(window, asked->id);
            ok &= save(window, out + "/chat-older-" + theme + ".png");
            QMetaObject::invokeMethod(window, "_openConversation", Q_ARG(QString, group.id));
            ok &= save(window, out + "/chat-group-" + theme + ".png");
        }
        {
            // The app's own file dialog over the chat, as where the desktop offers no chooser:
            // the photos of the fixture's folder, one of them chosen.
            QQmlApplicationEngine engine;
            engine.addImportPath("qrc:/");
            QQuickWindow *window = show(engine, a.c.get(), true);
            QMetaObject::invokeMethod(window, "_openConversation", Q_ARG(QString, b.id()));
            settle(window);
            auto *chooser = window->findChild<QObject *>(QStringLiteral("mediaChooser"));
            ok &= chooser != nullptr;
            if (chooser) {
                const QString folder = QUrl::fromLocalFile(files.path()).toString();
                QQmlExpression open(
                    qmlContext(chooser), chooser,
                    QStringLiteral("openOwn(); show(\"%1\"); toggle(\"%1/garden.jpg\")")
                        .arg(folder));
                open.evaluate();
                if (open.hasError())
                    qWarning().noquote() << open.error().toString();
                ok &= save(window, out + "/file-dialog-" + theme + ".png");
                QMetaObject::invokeMethod(chooser, "close");
            }
        }
        {
            // Home and a chat in a small window, 400 x 640.
            QQmlApplicationEngine engine;
            engine.addImportPath("qrc:/");
            QQuickWindow *window = show(engine, a.c.get(), true);
            window->resize(400, 640);
            ok &= save(window, out + "/home-small-" + theme + ".png");
            QMetaObject::invokeMethod(window, "_openConversation", Q_ARG(QString, group.id));
            ok &= save(window, out + "/chat-small-" + theme + ".png");
        }
        {
            // Bo's chats: a pinned group and unread messages; then his options of the group,
            // the other tabs and the address dialog.
            QQmlApplicationEngine engine;
            engine.addImportPath("qrc:/");
            QQuickWindow *window = show(engine, b.c.get(), true);
            // Bo's controller is not among those themed at the top of the loop. The change comes
            // after the window is shown, and `save` waits for it to take effect before the first
            // picture.
            b->setThemeName(theme);
            QObject *home = window->findChild<QObject *>("home");
            ok &= save(window, out + "/home-chats-" + theme + ".png");
            // The row's values are written out by hand instead of being read from the list, and
            // they have to agree with the fixture: the group was pinned for Bo before the loop.
            QMetaObject::invokeMethod(home, "chatOptions",
                                      Q_ARG(QVariant, QVariantMap({{"conversationId", group.id},
                                                                   {"title", group.name},
                                                                   {"group", true},
                                                                   {"pinned", true},
                                                                   {"muted", false},
                                                                   {"unread", 1}})));
            ok &= save(window, out + "/home-options-" + theme + ".png");
            // Hidden at once through the property, so that the sheet is not over the next tab. The
            // tabs go by number: 1 is the people nearby, 2 the files and 3 the settings.
            home->property("optionsSheet").value<QObject *>()->setProperty("visible", false);
            home->setProperty("tab", 1);
            ok &= save(window, out + "/home-nearby-" + theme + ".png");
            QMetaObject::invokeMethod(home, "addByAddress");
            settle(window);
            // The text is set as a property, with no need for focus or keys, and the dialog is
            // dismissed afterwards without adding anyone.
            if (auto *field = window->findChild<QObject *>("addressField"))
                field->setProperty("text", QStringLiteral("192.168.1.20:53530"));
            ok &= save(window, out + "/home-add-" + theme + ".png");
            home->property("addressDialog").value<QObject *>()->setProperty("visible", false);
            home->setProperty("tab", 2);
            ok &= save(window, out + "/home-files-" + theme + ".png");
            home->setProperty("tab", 3);
            ok &= save(window, out + "/home-settings-" + theme + ".png");
        }
        {
            // The settings tab from top to bottom, and every screen it opens, for Ada: she has
            // a photo and files in her chats and her relay holds a message.
            QQmlApplicationEngine engine;
            engine.addImportPath("qrc:/");
            QQuickWindow *window = show(engine, a.c.get(), true);
            QObject *home = window->findChild<QObject *>("home");
            home->setProperty("tab", 3);
            ok &= save(window, out + "/settings-" + theme + ".png");
            auto *tab = window->findChild<QQuickItem *>("settingsTab");
            // Scrolls to a part of the way, from 0 at the top to 1 at the end. Content 2000 high
            // in a view of 600 leaves room for 1400, so 0.5 gives 700. Content shorter than the
            // view gives a negative room, which the lower bound turns into 0.
            const auto scrollTo = [&](QQuickItem *flickable, qreal part) {
                const qreal room =
                    flickable->property("contentHeight").toReal() - flickable->height();
                flickable->setProperty("contentY", std::max<qreal>(0, room * part));
            };
            scrollTo(tab, 0.5);
            ok &= save(window, out + "/settings-middle-" + theme + ".png");
            scrollTo(tab, 1);
            ok &= save(window, out + "/settings-end-" + theme + ".png");
            tab->setProperty("contentY", 0);
            // Popping with null takes the stack back to its first page, so each screen is opened
            // from the settings tab and not on top of the one pictured before. `opener` has to be
            // the name of a function of the tab.
            const auto page = [&](const QString &opener, const QString &name) {
                run(window, "navigator.pop(null)");
                QMetaObject::invokeMethod(tab, opener.toUtf8().constData());
                return save(window, out + "/" + name + "-" + theme + ".png");
            };
            ok &= page("openProfile", "profile");
            if (auto *field = window->findChild<QObject *>("nameField")) {
                field->setProperty("text", QStringLiteral("Ada at the office"));
                ok &= save(window, out + "/profile-typing-" + theme + ".png");
            }
            ok &= page("openStorage", "storage");
            ok &= page("openPrivacy", "privacy");
            // The page has just been pushed, so it is the navigator's current item. Its own
            // scrolling area is reached through its `scroller` property, and the end is pictured
            // only if there is one.
            QObject *privacy = window->property("navigator")
                                   .value<QObject *>()
                                   ->property("currentItem")
                                   .value<QObject *>();
            if (auto *scroller =
                    qobject_cast<QQuickItem *>(privacy->property("scroller").value<QObject *>())) {
                scrollTo(scroller, 1);
                ok &= save(window, out + "/privacy-end-" + theme + ".png");
            }
            ok &= page("openHelp", "help");
            run(window, "navigator.currentItem.openTopic(1)");
            ok &= save(window, out + "/help-article-" + theme + ".png");
            // `openTopic` belongs to the list of topics and not to an article, so the open article
            // is popped first.
            run(window, "navigator.pop(); navigator.currentItem.openTopic(8)");
            ok &= save(window, out + "/help-troubleshooting-" + theme + ".png");
            ok &= page("openFaq", "faq");
            run(window, "navigator.currentItem.questionRows.children[3].open = true");
            ok &= save(window, out + "/faq-open-" + theme + ".png");
            ok &= page("openAbout", "about");
            // A component from the resources is loaded synchronously, so it can be pushed in the
            // same statement with no wait for its status.
            run(window, "navigator.push(Qt.createComponent(\"qrc:/Tolvia/Conversation/"
                        "LicencesScreen.qml\"))");
            ok &= save(window, out + "/licences-" + theme + ".png");
            run(window, "navigator.currentItem.openText(7)");
            ok &= save(window, out + "/licence-text-" + theme + ".png");
            ok &= page("openLog", "log");
            ok &= page("openTour", "settings-tour");
            // Back to the tab before the window is made small, as the next picture is of the tab
            // itself.
            run(window, "navigator.pop(null)");
            // A small window: the tab, the profile and the storage page.
            window->resize(400, 640);
            tab->setProperty("contentY", 0);
            ok &= save(window, out + "/settings-small-" + theme + ".png");
            scrollTo(tab, 0.4);
            ok &= save(window, out + "/settings-small-middle-" + theme + ".png");
            tab->setProperty("contentY", 0);
            ok &= page("openProfile", "profile-small");
            ok &= page("openStorage", "storage-small");
            ok &= page("openAbout", "about-small");
            run(window, "navigator.pop(null)");
        }
        {
            // The lock screen (always dark): empty, three digits, a wrong PIN, the wait after
            // too many; then the lock settings and the PIN dialog, unlocked.
            AppLock &lock = AppLock::instance();
            QTemporaryDir lockDir;
            auto settings = std::make_shared<SettingsStore>(lockDir.filePath("lock.json"));
            lock.setAuthenticator(nullptr);
            await(lock.load(settings));
            await(lock.setPin("2580"));
            await(lock.setUseBiometrics(true));
            // The PIN was set on a lock that was open. Loading the same store again starts from
            // what was saved, as a start of the app does, and leaves the lock closed when the
            // window opens.
            await(lock.load(settings));
            QQmlApplicationEngine engine;
            engine.addImportPath("qrc:/");
            QQuickWindow *window = show(engine, a.c.get(), true);
            ok &= save(window, out + "/lock-" + theme + ".png");
            if (auto *screen = window->findChild<QObject *>("lockScreen")) {
                // Three digits are put into the screen without trying them, and `wrong` is set by
                // hand as well. Neither uses up an attempt, so the loop below starts counting from
                // none.
                screen->setProperty("entered", QStringLiteral("123"));
                ok &= save(window, out + "/lock-digits-" + theme + ".png");
                screen->setProperty("entered", QString());
                screen->setProperty("wrong", true);
                ok &= save(window, out + "/lock-wrong-" + theme + ".png");
                // The loop runs one time more than the number of free tries, since it includes the
                // upper bound: with 5 free tries it would make 6 attempts. The last one is what
                // brings on the wait.
                for (int i = 0; i <= AppLock::kFreeTries; ++i)
                    await(lock.unlockWithPin("0000"));
                ok &= save(window, out + "/lock-waiting-" + theme + ".png");
            }
            // The clock is put 3,600,000 ms, one hour, ahead, so the wait brought on by the wrong
            // PINs is over and the right one is accepted. The real time is put back straight
            // after, because the light pass uses the same lock.
            lock.setClock([] { return QDateTime::currentMSecsSinceEpoch() + 3'600'000; });
            await(lock.unlockWithPin("2580"));
            lock.setClock([] { return QDateTime::currentMSecsSinceEpoch(); });
            QObject *home = window->findChild<QObject *>("home");
            home->setProperty("tab", 3);
            QMetaObject::invokeMethod(home, "openLockSettings");
            ok &= save(window, out + "/lock-settings-" + theme + ".png");
            if (auto *page = window->findChild<QObject *>("appLockSettings")) {
                QMetaObject::invokeMethod(page, "changePin");
                ok &= save(window, out + "/lock-pin-dialog-" + theme + ".png");
            }
            // A store whose file does not exist holds no PIN, so loading it leaves the lock off.
            // Without this the lock screen would cover the blocks that follow.
            await(lock.load(std::make_shared<SettingsStore>(lockDir.filePath("none.json"))));
        }
        {
            QQmlApplicationEngine engine;
            engine.addImportPath("qrc:/");
            QQuickWindow *window = show(engine, cy.c.get(), true);
            // Has to come before the crowd joins, since it shows the home of someone with no
            // conversations and only the few people of the fixture about.
            ok &= save(window, out + "/home-empty-" + theme + ".png");
            // Many people about: a crowd joins the network for this picture only.
            std::vector<std::unique_ptr<Node>> crowd;
            for (const QString &name : people::crowd)
                crowd.push_back(std::make_unique<Node>(network, QStringLiteral("crowd-") + name,
                                                       name, nullptr, people::as(name)));
            QStringList ids;
            for (const QString &name : people::crowd)
                ids.append(people::idOf(name));
            const auto seen = [&](const Node &by) {
                return std::any_of(ids.begin(), ids.end(),
                                   [&](const QString &id) { return by.sees(id); });
            };
            // The picture is worth taking only once every one of the crowd is listed. A fixed wait
            // could catch a different number of them in each theme.
            ok &= eventually([&] {
                return std::all_of(ids.begin(), ids.end(),
                                   [&](const QString &id) { return cy.sees(id); });
            });
            window->findChild<QObject *>("home")->setProperty("tab", 1);
            ok &= save(window, out + "/home-nearby-many-" + theme + ".png");
            crowd.clear();
            // Waits until none of the crowd is seen by Ada, Bo or Cy, or people meant for one
            // picture could turn up in later ones. Dee is not asked, as her discovery is not
            // running.
            ok &= eventually([&] { return !seen(a) && !seen(b) && !seen(cy); });
        }
        {
            QQmlApplicationEngine engine;
            engine.addImportPath("qrc:/");
            QQuickWindow *window = show(engine, dee.c.get(), true);
            ok &= save(window, out + "/home-discovery-warning-" + theme + ".png");
            // Retry pressed while the daemon still does not run: the card says it tried.
            QObject *retry = window->findChild<QObject *>("discoveryRetry");
            QObject *retried = window->findChild<QObject *>("discoveryRetried");
            // The order of the conditions keeps the call from being made on a null pointer. The
            // wait below tests `retried` again because it runs even when this line has failed.
            ok &= retry && retried && QMetaObject::invokeMethod(retry, "clicked");
            ok &= eventually([&] { return retried && retried->property("visible").toBool(); });
            ok &= save(window, out + "/home-discovery-retried-" + theme + ".png");
            window->findChild<QObject *>("home")->setProperty("tab", 1);
            ok &= save(window, out + "/home-nearby-nobody-" + theme + ".png");
        }
        {
            QQmlApplicationEngine engine;
            engine.addImportPath("qrc:/");
            QQuickWindow *window = show(engine, a.c.get(), true);
            settle(window);
            QMetaObject::invokeMethod(window->findChild<QObject *>("home"), "openRelay");
            ok &= save(window, out + "/relay-" + theme + ".png");
            // The lower half: limits and what is held now.
            QObject *content = window->findChild<QObject *>("relayContent");
            content->setProperty("contentY", content->property("contentHeight").toReal() -
                                                 content->property("height").toReal());
            ok &= save(window, out + "/relay-held-" + theme + ".png");
            // A limit's drop-down, open.
            QObject *days = window->findChild<QObject *>(QStringLiteral("daysRow"));
            QObject *pick = days ? days->findChild<QObject *>(QStringLiteral("pick")) : nullptr;
            QObject *list = pick ? pick->property("popup").value<QObject *>() : nullptr;
            ok &= list != nullptr;
            if (list) {
                QMetaObject::invokeMethod(list, "open");
                ok &= save(window, out + "/relay-pick-" + theme + ".png");
            }
        }
        {
            // The backup screen: idle with the size worked out, a backup just made, the
            // passphrase asked for, and the confirmation of a picked backup.
            QQmlApplicationEngine engine;
            engine.addImportPath("qrc:/");
            QQuickWindow *window = show(engine, a.c.get(), true);
            settle(window);
            QMetaObject::invokeMethod(window->findChild<QObject *>("home"), "openBackup");
            // The size of the files is worked out in the background and is negative until it is
            // known. The screen is looked up anew in each round, because it may not exist yet in
            // the first ones.
            eventually([&] {
                QObject *screen = window->findChild<QObject *>("backupScreen");
                return screen && screen->property("backup")
                                         .value<QObject *>()
                                         ->property("filesSize")
                                         .toDouble() >= 0;
            });
            ok &= save(window, out + "/backup-" + theme + ".png");
            run(window, "navigator.currentItem.askPassphrase(true)");
            ok &= save(window, out + "/backup-passphrase-" + theme + ".png");
            QObject *view =
                window->findChild<QObject *>("backupScreen")->property("backup").value<QObject *>();
            QObject *dialog = window->findChild<QObject *>("passphraseDialog");
            // The dialog is only for the picture. It is hidden, and the backup is started directly
            // with a passphrase of its own.
            dialog->setProperty("visible", false);
            run(window, "navigator.currentItem.backup.create(\"a long passphrase\")");
            // The wait compares the status with this exact text, so a change of the wording in the
            // app has to be made here too. The step that picks the backup needs the saved path,
            // which is there only once the backup is finished.
            eventually([&] { return view->property("status").toString() == "Backup saved"; });
            ok &= save(window, out + "/backup-saved-" + theme + ".png");
            // Picks the very backup that was just written. The block ends at the question, so
            // nothing is restored and Ada's data stays as the later pictures need it.
            QMetaObject::invokeMethod(
                view, "pick",
                Q_ARG(QUrl, QUrl::fromLocalFile(view->property("savedPath").toString())));
            eventually([&] {
                QObject *confirm = window->findChild<QObject *>("confirmRestore");
                return confirm && confirm->property("opened").toBool();
            });
            ok &= save(window, out + "/backup-restore-" + theme + ".png");
        }
        {
            // The gallery's two tabs and the viewer over the chat's photos.
            QQmlApplicationEngine engine;
            engine.addImportPath("qrc:/");
            QQuickWindow *window = show(engine, a.c.get(), true);
            settle(window);
            const QString bo = b.id();
            run(window, QStringLiteral("openGallery(\"%1\")").arg(bo));
            ok &= save(window, out + "/gallery-media-" + theme + ".png");
            run(window, "navigator.currentItem.selectTab(1)");
            ok &= save(window, out + "/gallery-files-" + theme + ".png");
            // `MediaOpener` and `Media` are imports of the app root, which is why this runs in the
            // root's scope. The viewer is opened over the gallery and fed with the media of the
            // same chat.
            run(window, QStringLiteral("MediaOpener.openMediaViewer(navigator, controller, "
                                       "Media.chatMedia(controller, \"%1\"), 1)")
                            .arg(bo));
            ok &= save(window, out + "/viewer-" + theme + ".png");
        }
        {
            // Search with results in both sections, then the two group screens.
            QQmlApplicationEngine engine;
            engine.addImportPath("qrc:/");
            QQuickWindow *window = show(engine, a.c.get(), true);
            settle(window);
            // The query matches Bo's name as well as his text about the board meeting, so it finds
            // both a person and a message.
            run(window, "openSearch(); navigator.currentItem.field.text = \"bo\"");
            ok &= save(window, out + "/search-" + theme + ".png");
            run(window, "navigator.pop(null); openNewGroup()");
            // The person is chosen by calling the page's own function with an id and a name, as a
            // tap on the row would do. No group is created, so the fixture keeps the single group
            // it has.
            run(window, QStringLiteral("navigator.currentItem.setChosen({id: \"%1\", name: "
                                       "\"Bo Ekdahl\"}, true)")
                            .arg(b.id()));
            ok &= save(window, out + "/new-group-" + theme + ".png");
            run(window, QStringLiteral("navigator.pop(null); openGroupInfo(\"%1\")").arg(group.id));
            ok &= save(window, out + "/group-info-" + theme + ".png");
        }
    }
    // The composer in each mode and the chat's sheets, over a chat with Bo, in both themes.
    {
        // Bo's answer, which quotes Ada's question and has her reaction, and her question: far
        // enough up the thread to stand at the top of the screen, above the sheets.
        const QString incoming = reply->id, own = asked->id;
        // Each scene is a name and the message it acts on, which is empty where it concerns the
        // chat as a whole. The name chooses the script below and becomes part of the file's name,
        // so a new scene needs an entry here and, unless it shows the chat as it opens, a script.
        const QList<std::pair<QString, QString>> scenes{
            {"composer", {}},      {"typing", {}},       {"reply", incoming}, {"edit", own},
            {"actions", incoming}, {"actions-own", own}, {"delete", own},     {"info", own},
            {"forward", own},      {"timer", {}},        {"menu", {}},        {"contact", {}},
            {"message-menu", own}};
        for (const QString theme : {"dark", "light"}) {
            {
                // In its place: the actions of Bo's message over the chat screen.
                a->setThemeName(theme);
                QQmlApplicationEngine engine;
                engine.addImportPath("qrc:/");
                QQuickWindow *window = show(engine, a.c.get(), true);
                settle(window);
                QMetaObject::invokeMethod(window, "_openConversation", Q_ARG(QString, b.id()));
                settle(window);
                auto *chat = window->findChild<QObject *>(QStringLiteral("chatScreen"));
                auto *actions = chat ? chat->property("actions").value<QObject *>() : nullptr;
                ok &= actions != nullptr;
                // Brought into place before the sheet opens, so that the row being acted on is in
                // the picture above it.
                showFrom(window, incoming);
                settle(window);
                if (actions)
                    QMetaObject::invokeMethod(actions, "showActions", Q_ARG(QString, incoming));
                ok &= save(window, out + "/chat-screen-actions-" + theme + ".png");
            }
            // Each scene starts with a new engine and window, so a reply, an edit or an open sheet
            // from one scene cannot show in the next.
            for (const auto &[scene, message] : scenes) {
                // The chat screen itself, the message acted on at the top of the thread, above
                // the sheet.
                QQmlApplicationEngine engine;
                engine.addImportPath("qrc:/");
                QQuickWindow *window = show(engine, a.c.get(), true);
                settle(window);
                QMetaObject::invokeMethod(window, "_openConversation", Q_ARG(QString, b.id()));
                settle(window);
                auto *chat = window->findChild<QObject *>(QStringLiteral("chatScreen"));
                ok &= chat != nullptr;
                if (!chat)
                    continue;
                if (!message.isEmpty())
                    showFrom(window, message);
                settle(window);
                // Quoted here so that it can go straight into the scripts as a JavaScript string.
                const QString id = QStringLiteral("\"%1\"").arg(message);
                // Made anew for each scene because the scripts contain the message's id. The
                // doubled backslash in the typed text reaches JavaScript as a line break, which
                // gives a draft of two lines. Forwarding ticks the first target only if there is
                // one. `composer` and `menu` have no entry: the first needs no action and the
                // second is handled apart.
                const QHash<QString, QString> scripts{
                    {"typing", "var f = actions.composer.field; f.forceActiveFocus(); f.text = "
                               "\"Running ten minutes late.\\nSave me a seat by the window?\"; "
                               "f.cursorPosition = f.length"},
                    {"reply", "actions.composer.startReply(" + id + ")"},
                    {"edit", "actions.composer.startEdit(" + id + ")"},
                    {"actions", "actions.showActions(" + id + ")"},
                    {"actions-own", "actions.showActions(" + id + ")"},
                    {"delete", "actions.confirmDelete(" + id + ")"},
                    {"info", "actions.showInfo(" + id + ")"},
                    {"forward", "actions.forward(" + id +
                                    "); var s = actions.forwardSheet; "
                                    "if (s.targets.length > 0) s.toggle(s.targets[0].id, true)"},
                    {"timer", "actions.chooseTimer()"},
                    {"contact", "actions.openContact()"},
                    // From the keyboard: the focused row with its ring, and its menu.
                    {"message-menu", "list.forceActiveFocus(); list.currentIndex = thread.rowOf(" +
                                         id + "); list.currentItem.openActions(true)"},
                };
                if (scripts.contains(scene)) {
                    // The chat screen is the scope here, which makes `actions`, `list` and
                    // `thread` known by name. Unlike in `run`, a script that fails also makes the
                    // whole run fail.
                    QQmlExpression expression(qmlContext(chat), chat, scripts.value(scene));
                    expression.evaluate();
                    if (expression.hasError()) {
                        qWarning().noquote() << expression.error().toString();
                        ok = false;
                    }
                } else if (scene == QLatin1String("menu")) {
                    auto *menu = chat->findChild<QObject *>(QStringLiteral("chatMenuButton"));
                    ok &= menu != nullptr;
                    if (menu)
                        QMetaObject::invokeMethod(menu, "openMenu");
                }
                ok &= save(window, out + "/chat-" + scene + "-" + theme + ".png");
                // The window is shrunk with the sheet or mode still open, so both sizes show the
                // same state. The new width lays the rows out again, and the message has to be
                // scrolled into place a second time.
                window->resize(400, 640);
                if (!message.isEmpty()) {
                    settle(window);
                    showFrom(window, message);
                }
                ok &= save(window, out + "/chat-" + scene + "-small-" + theme + ".png");
            }
        }
    }
    // Voice messages at the bottom of the chat with Bo: one whose audio has not arrived, one to
    // play, and Ada's own playing half-way; then the recording bar in place of the composer.
    {
        // These two outlive the recording, which is destroyed at the end of the inner block once
        // it has delivered them.
        QString recorded;
        VoiceInfo info;
        {
            VoiceRecording recording(a.env);
            QObject::connect(&recording, &VoiceRecording::changed, &recording, [&] {
                // Sends once there are 30 levels, enough for a wave to draw. The length of the
                // recording thus follows from the levels and not from a fixed wait.
                if (recording.levels().size() >= 30)
                    recording.send();
            });
            QObject::connect(&recording, &VoiceRecording::sent, &recording,
                             [&](const VoiceInfo &i, const QString &path) {
                                 info = i;
                                 recorded = path;
                             });
            recording.start();
            eventually([&] { return !recorded.isEmpty(); });
        }
        // The tone is steady: a spoken shape reads better in the pictures.
        for (int i = 0; i < info.wave.size(); ++i)
            info.wave[i] = 0.25 + 0.7 * std::abs(std::sin(i * 0.45)) * (i % 3 ? 1 : 0.6);
        // Files a voice message on either side of the chat. The one with its audio gets a copy of
        // the recording named after its own id, so no two messages share a file, and its size is
        // read from that copy. Without the audio, path and size stay unset.
        const auto voice = [&](bool outgoing, bool withFile, qint64 ageS) {
            auto m = put(ac, bo, outgoing, "file", info.encode(), outgoing ? self : bo,
                         outgoing ? "Ada Lovelace" : "Bo Ekdahl", outgoing ? done : ms, ageS);
            m->setFileName("Voice message.m4a");
            m->setMime("audio/mp4");
            if (withFile) {
                m->setFilePath(files.path() + QStringLiteral("/voice-%1.m4a").arg(m->id));
                QFile::copy(recorded, *m->filePath());
                m->setFileSize(QFileInfo(*m->filePath()).size());
            }
            return m;
        };
        // Ages of 3, 2 and 1 seconds make these the newest items, in this order, so they are in
        // view when the chat opens.
        voice(false, false, 3);
        voice(false, true, 2);
        const auto playing = voice(true, true, 1);
        ac._notify();
        for (const QString theme : {"dark", "light"}) {
            a->setThemeName(theme);
            QQmlApplicationEngine engine;
            engine.addImportPath("qrc:/");
            QQuickWindow *window = show(engine, a.c.get(), true);
            settle(window);
            QMetaObject::invokeMethod(window, "_openConversation", Q_ARG(QString, b.id()));
            settle(window);
            VoicePlayer *player = VoicePlayer::instance();
            // Starts at half the length. The wait makes sure that the player has really arrived
            // there, so the bar is half filled in both themes.
            await(player->seek(*playing, info.ms, 0.5));
            eventually([&] { return player->audio().position() >= info.ms / 2; });
            ok &= grab(window, out + "/chat-voice-" + theme + ".png");
            // Stopped before the recording bar is pictured. The player is one object for the whole
            // process, and it would otherwise play on into the light pass.
            await(player->stopIfPlaying(playing->id));
            auto *area = window->findChild<QObject *>(QStringLiteral("composerArea"));
            auto *composer = area ? area->property("item").value<QObject *>() : nullptr;
            ok &= composer != nullptr;
            // Switched on by the composer's own property. The bar needs some time to gather
            // levels, hence the fixed wait, and `grab` takes it while it is still moving.
            if (composer)
                composer->setProperty("recording", true);
            QTest::qWait(2500);
            ok &= grab(window, out + "/chat-voice-recording-" + theme + ".png");
            // Ends the recording mode before the window goes, so the light pass begins with the
            // ordinary composer.
            if (composer)
                composer->setProperty("recording", false);
        }
    }
    // The Files tab and the browse screen: Ada shares a folder of holiday pictures and a few
    // files; Bo browses hers and has transfers under way; Dee sees nobody and shares nothing.
    {
        // The shares and the synced folders all lie in this folder, which is deleted at the end of
        // the block. Whatever still refers to it is therefore taken down at the end.
        QTemporaryDir shared;
        const QString holiday = shared.path() + "/Holiday 2024";
        // Creates the holiday folder and the one inside it in a single call.
        QDir().mkpath(holiday + "/Day trips");
        // Three pictures named IMG_20240612.jpg to IMG_20240614.jpg. Background and shape shift in
        // hue with each, and the shape moves 300 pixels to the right, so the previews can be told
        // apart. Their number is the one that the wait on the browse screen counts up to.
        for (int i = 0; i < 3; ++i) {
            QImage picture(1600, 1200, QImage::Format_RGB32);
            QPainter painter(&picture);
            painter.fillRect(picture.rect(), QColor::fromHsv(30 + i * 70, 120, 220));
            painter.setBrush(QColor::fromHsv(200 - i * 40, 160, 160));
            painter.drawEllipse(QPoint(500 + i * 300, 700), 420, 300);
            // The painter has to let go of the image before it is saved.
            painter.end();
            picture.save(holiday + QStringLiteral("/IMG_20240%1.jpg").arg(612 + i), "JPG");
        }
        // Writes a file of the given size. It is closed when the function returns, so the sizes
        // are right by the time the folder is shared.
        const auto blob = [](const QString &path, qint64 n) {
            QFile f(path);
            f.open(QIODevice::WriteOnly);
            f.write(QByteArray(n, 'x'));
        };
        blob(holiday + "/Boat ride.mp4", 48 * 1024 * 1024 + 123456);
        blob(holiday + "/Itinerary.pdf", 182 * 1024);
        blob(holiday + "/Day trips/map.png", 1000);
        blob(shared.path() + "/Pasta.md", 4200);
        blob(shared.path() + "/Curry.txt", 3100);
        ShareHub &ah = a->shares();
        auto folder = await(ah.shareFolder(holiday));
        // Everyone may view the folder and Bo may also add to it. The recipes below are closed to
        // all but him. The access sheet is pictured for both cases.
        await(ah.setAccess(folder, ShareLevel::view, {{b.id(), ShareLevel::add}}));
        auto recipes = await(ah.shareFiles({{"Pasta.md", shared.path() + "/Pasta.md"},
                                            {"Curry.txt", shared.path() + "/Curry.txt"}}));
        await(ah.setAccess(recipes, ShareLevel::none, {{b.id(), ShareLevel::view}}));
        await(b->shares().refreshPeer(a.id()));
        // Bo's queue, standing still for the picture.
        ShareHub &bh = b->shares();
        const qint64 now = b->environment().nowMs();
        // Puts a finished description of a transfer straight into Bo's list, without starting it.
        // The amounts are therefore the ones given here: the paused one stands at 36 of 90 million
        // bytes, which is 40 %.
        const auto transfer = [&](const QString &name, DownloadState state, qint64 size,
                                  qint64 done) {
            auto t = std::make_shared<Download>();
            t->peerId = a.id();
            t->shareId = folder->id;
            t->entryId = name;
            t->name = name;
            t->size = size;
            t->done = done;
            t->state = state;
            bh._append(t);
            return t;
        };
        transfer("IMG_202406.jpg", DownloadState::done, 412000, 412000);
        auto failed = transfer("Itinerary.pdf", DownloadState::failed, 186368, 40000);
        failed->error = QStringLiteral("Ada Lovelace is not on this network");
        transfer("Old photos.zip", DownloadState::paused, 90000000, 36000000);
        // The one entry that goes the other way, from Bo into Ada's folder. `result` differs from
        // the name, as for a file that was filed under a new name beside one already there.
        auto up = transfer("Sunset.jpg", DownloadState::done, 2000000, 2000000);
        up->localPath = shared.path() + "/Sunset.jpg";
        up->entryId = QString();
        up->folder = QStringLiteral("Holiday 2024");
        up->result = QStringLiteral("Sunset (2).jpg");
        auto running = transfer("Boat ride.mp4", DownloadState::running, 48 * 1024 * 1024 + 123456,
                                19 * 1024 * 1024);
        // Started 4 s ago from zero, with 19 MiB done, which comes to about 5 MB a second. The
        // total, 50,455,104 bytes, is the size of the real video in the shared folder.
        running->startedAt = now - 4000;
        running->startBytes = 0;
        // Two synced folders: one that went well a while ago, one under way. Each is a real
        // folder, and the minute's real sync is held off: a run between the themes pictured
        // another state in one than in the other.
        for (QTimer *timer : bh.findChildren<QTimer *>(Qt::FindDirectChildrenOnly)) {
            if (timer->interval() >= 60000)
                timer->stop();
        }
        // Makes the local folder with one file in it and a pair that links it to Ada's holiday
        // folder. The last run lies 600,000 ms, ten minutes, back; only the busy pair has items on
        // their way in.
        const auto synced = [&](const QString &local, bool busy) {
            QDir().mkpath(shared.path() + "/" + local);
            blob(shared.path() + "/" + local + "/Notes.txt", 1200);
            auto pair = std::make_shared<SyncPair>();
            pair->id = newId(6);
            pair->peerId = a.id();
            pair->shareId = folder->id;
            pair->shareName = folder->name;
            pair->local = shared.path() + "/" + local;
            pair->localName = local;
            pair->busy = busy;
            pair->runningIn = busy ? 2 : 0;
            pair->lastSync = now - 600000;
            pair->lastIn = 3;
            pair->lastOut = 1;
            bh.folderSync().pairs.append(pair);
        };
        synced(QStringLiteral("Holiday photos"), false);
        synced(QStringLiteral("Trip planning"), true);
        // Ada's device told Bo of both shares. He has opened the holiday folder since (his
        // transfers come from it); the recipes he was told of an hour ago.
        ok &= eventually([&] {
            const auto told = [&](const QString &name) {
                return std::any_of(bh.notices.cbegin(), bh.notices.cend(),
                                   [&](const auto &n) { return n.shareName == name; });
            };
            return told(folder->name) && told(recipes->name);
        });
        bh.dismissNotices(a.id(), folder->name);
        for (auto &notice : bh.notices) {
            if (notice.shareName == recipes->name)
                notice.at = now - 3600000;
        }
        // The lists and notices above were changed directly, so the hub is told once when all of
        // it is done.
        bh._changed();
        // Stands for the row that a person would tap, and goes to `browse` as it is. It has to
        // match the access given above: open to everyone, and writable for Bo.
        const QVariantMap holidayShare{{"peerId", a.id()},     {"id", folder->id},
                                       {"name", folder->name}, {"kind", "folder"},
                                       {"everyone", true},     {"writable", true}};
        // Opens the Files tab and returns its screen, or null without a home. The wait sits
        // between the two because the screen may be made only when its tab is first shown.
        const auto filesOf = [](QQuickWindow *window) -> QObject * {
            QObject *home = window->findChild<QObject *>("home");
            if (!home)
                return nullptr;
            home->setProperty("tab", 2);
            settle(window);
            return home->property("filesScreen").value<QObject *>();
        };
        for (const QString theme : {"dark", "light"}) {
            a->setThemeName(theme);
            b->setThemeName(theme);
            dee->setThemeName(theme);
            {
                QQmlApplicationEngine engine;
                engine.addImportPath("qrc:/");
                QQuickWindow *window = show(engine, dee.c.get(), true);
                ok &= filesOf(window) != nullptr;
                ok &= save(window, out + "/files-empty-" + theme + ".png");
            }
            {
                QQmlApplicationEngine engine;
                engine.addImportPath("qrc:/");
                QQuickWindow *window = show(engine, a.c.get(), true);
                QObject *files = filesOf(window);
                ok &= files != nullptr;
                if (files) {
                    files->setProperty("tab", 1);
                    ok &= save(window, out + "/files-mine-" + theme + ".png");
                    QObject *sheet = files->property("accessSheet").value<QObject *>();
                    QMetaObject::invokeMethod(sheet, "edit", Q_ARG(QString, folder->id));
                    ok &= save(window, out + "/files-access-" + theme + ".png");
                    // The same sheet serves both shares, so it is closed and given time to go
                    // before it opens for the second.
                    QMetaObject::invokeMethod(sheet, "close");
                    settle(window);
                    QMetaObject::invokeMethod(sheet, "edit", Q_ARG(QString, recipes->id));
                    ok &= save(window, out + "/files-access-files-" + theme + ".png");
                    QMetaObject::invokeMethod(sheet, "close");
                    settle(window);
                    // Comes last in this window because what it opens is not closed again.
                    QMetaObject::invokeMethod(files, "newShareFlow");
                    ok &= save(window, out + "/files-new-share-" + theme + ".png");
                }
            }
            {
                QQmlApplicationEngine engine;
                engine.addImportPath("qrc:/");
                QQuickWindow *window = show(engine, b.c.get(), true);
                QObject *files = filesOf(window);
                ok &= files != nullptr;
                if (files) {
                    QTest::qWait(1500);
                    ok &= save(window, out + "/files-nearby-" + theme + ".png");
                    files->setProperty("tab", 2);
                    ok &= save(window, out + "/files-transfers-" + theme + ".png");
                    QMetaObject::invokeMethod(files, "browse", Q_ARG(QVariant, holidayShare));
                    // Until the listing and every preview of a photo in it have come: a fixed
                    // wait pictured the previews of one theme and not the other's, whichever
                    // run the busy machine made slower.
                    eventually([&] {
                        QObject *list = window->findChild<QObject *>("browseList");
                        const QList<QObject *> previews =
                            list ? list->findChildren<QObject *>("remoteThumb")
                                 : QList<QObject *>();
                        int photos = 0;
                        for (QObject *preview : previews) {
                            // A preview without a controller is not one that is going to load, so
                            // it is left out of the count and not waited for.
                            if (preview->property("controller").value<QObject *>() == nullptr)
                                continue;
                            ++photos;
                            if (!preview->property("ready").toBool())
                                return false;
                        }
                        // Before the listing has arrived there are no previews at all, and none of
                        // them would be unready. The lower limit keeps that from passing as
                        // finished.
                        return photos >= 3;
                    });
                    ok &= save(window, out + "/browse-" + theme + ".png");
                    run(window, "navigator.currentItem.startSync()");
                    ok &= save(window, out + "/browse-sync-" + theme + ".png");
                    run(window, "navigator.currentItem.syncDialog.close()");
                    window->resize(400, 640);
                    ok &= save(window, out + "/browse-small-" + theme + ".png");
                    // The Files tab beneath was left on its transfers, so that is what comes into
                    // view, now in the small window.
                    run(window, "navigator.pop(null)");
                    ok &= save(window, out + "/files-transfers-small-" + theme + ".png");
                    files->setProperty("tab", 0);
                    ok &= save(window, out + "/files-nearby-small-" + theme + ".png");
                }
            }
        }
        // Nothing may be left that looks unfinished: the made-up transfers cannot be carried on,
        // and the folders of the pairs are deleted when the block ends.
        for (const auto &t : std::as_const(bh.transfers))
            t->state = DownloadState::done;
        bh.folderSync().pairs.clear();
    }
    // The themed controls on their own, and the sheet, short message, dialog and menu over them.
    for (const QString theme : {"dark", "light"}) {
        for (const QString scene : {"controls", "sheet", "dialog", "menu"}) {
            QQmlApplicationEngine engine;
            engine.addImportPath("qrc:/");
            // The gallery needs no controller. It gets the theme and the scene as initial
            // properties and so stands apart from the fixture.
            engine.setInitialProperties(
                {{"dark", theme == QLatin1String("dark")}, {"scene", scene}});
            // Loaded from a source file whose path is fixed at build time. If it cannot be loaded
            // there is no root object; the run then counts as failed and goes on to the next
            // scene.
            engine.load(QUrl::fromLocalFile(QStringLiteral(CONTROL_GALLERY)));
            if (engine.rootObjects().isEmpty()) {
                ok = false;
                continue;
            }
            auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().last());
            ok &= save(window, out + "/" + scene + "-" + theme + ".png");
        }
    }
    // Lets the caller, such as `make`, see that a picture or a checked step failed. The pictures
    // that did succeed are in the folder all the same.
    return ok ? 0 : 1;
}
