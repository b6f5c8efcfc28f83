// Renders every screen of the app root that exists, and the themed controls, in both themes, into
// PNG files for review:
// `make screens` runs it under xvfb-run with Mesa's GL renderer. The fixture is two devices that
// talk over loopback, with a group, texts, a photo and a file in transfer, and a relay holding a
// message.
#include "relay/relay.h"
#include "test_devices.h"

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>

using namespace testing_devices;

namespace {
QQuickWindow *show(QQmlApplicationEngine &engine, AppController *controller, bool elapsed) {
    engine.setInitialProperties({{"controller", QVariant::fromValue(controller)}});
    engine.load(QUrl(QStringLiteral("qrc:/Tolvia/Conversation/CorvaneApp.qml")));
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().last());
    window->resize(1100, 760);
    if (elapsed)
        window->setProperty("_splashElapsed", true);
    return window;
}

bool grab(QQuickWindow *window, const QString &path) {
    const QImage image = window->grabWindow();
    const bool ok = image.save(path);
    qInfo().noquote() << (ok ? "wrote" : "could not write") << path;
    return ok;
}

bool save(QQuickWindow *window, const QString &path) {
    // Two frames after the last change: the cross-fade and the theme switch have ended.
    QTest::qWait(700);
    return grab(window, path);
}

// Runs JavaScript in the root's own scope (its imports, `navigator`, `controller`).
void run(QQuickWindow *window, const QString &script) {
    QQmlExpression expression(qmlContext(window), window, script);
    expression.evaluate();
    if (expression.hasError())
        qWarning().noquote() << expression.error().toString();
}

// The onboarding screen inside the root, once it is shown.
QObject *onboardingOf(QQuickWindow *window) {
    QTest::qWait(700);
    auto *slot = window->findChild<QQuickItem *>(QStringLiteral("onboarding"));
    return slot ? slot->property("item").value<QObject *>() : nullptr;
}
} // namespace

int main(int argc, char **argv) {
    QGuiApplication application(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screens");
    QDir().mkpath(out);

    FakeDnsSdNetwork network;
    Node a(network, "a", "Ada Lovelace"), b(network, "b", "Bo Ekdahl");
    meet({&a, &b});
    await(a->sendText(b.id(), "Are you at the office today?"));
    await(b->sendText(a.id(), "Yes, on the second floor. Come by!"));
    await(a->sendText(b.id(), "On my way 🚲"));
    QTemporaryDir files;
    QImage photo(640, 420, QImage::Format_RGB32);
    photo.fill(QColor("#4a6600"));
    photo.save(files.path() + "/garden.jpg");
    await(a->sendFile(b.id(), files.path() + "/garden.jpg"));
    QFile big(files.path() + "/slides.pdf");
    big.open(QIODevice::WriteOnly);
    big.write(QByteArray(3 * 1024 * 1024, 'x'));
    big.close();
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
    notes.close();
    await(a->sendFile(b.id(), notes.fileName()));
    await(b->sendText(a.id(), "Bo here: the board meeting moved to noon.\nBring the budget."));
    const Group group = await(a->createGroup("Lunch crew", {{b.id(), "Bo Ekdahl"}}));
    await(a->sendText(group.id, "Pizza at noon?"));
    eventually([&] { return b->thread(a.id()).size() >= 3 && b->groups.contains(group.id); });
    // A file under way: the transfer stands still at 40 % for the picture.
    auto transfer = std::make_shared<Message>(newId(), b.id(), true, "file", a->_nextTs(),
                                              MessageStatus::pending, a.id(), std::nullopt);
    transfer->fileName = "slides.pdf";
    transfer->fileSize = big.size();
    transfer->progress = big.size() * 2 / 5;
    a->_index(transfer);

    // Ada relays for the people she chose and holds a message that Cleo left for Dana.
    Stranger cleo;
    cleo.name = "Cleo Park";
    Contact dana;
    dana.id = Stranger().keys->id();
    dana.name = "Dana Whit";
    a->contacts.insert(dana.id, dana);
    await(a->relays().save({.mode = RelayMode::chosen, .people = QStringList{b.id(), dana.id}}));
    post(a->port(), "/relay-store", cleo.query(),
         cleo.sealFor(*a.c, "relay-store",
                      {{"to", dana.id},
                       {"id", newId()},
                       {"blob", encodeSealedText(QByteArray(180000, 'x'))}}));

    TestDevice freshDir;
    Environment freshEnv = freshDir.env();
    freshEnv.dnsSd = network.factory("fresh", {"127.0.0.1"});
    // The screens show this device's pictures.
    freshEnv.avatarImages = AvatarImages::shared();
    // A photo to choose for the profile picture: a sky, a sun and a hill.
    QImage portrait(900, 700, QImage::Format_RGB32);
    {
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
        painter.drawEllipse(QPointF(300, 900), 600, 420);
    }
    portrait.save(files.path() + "/portrait.jpg");
    AppController fresh(freshEnv);
    await(fresh.start());

    bool ok = true;
    for (const QString theme : {"dark", "light"}) {
        a->setThemeName(theme);
        fresh.setThemeName(theme);
        {
            // The splash early in its pop, and once the word mark has settled.
            QQmlApplicationEngine engine;
            engine.addImportPath("qrc:/");
            QQuickWindow *window = show(engine, a.c.get(), false);
            QTest::qWait(450);
            ok &= grab(window, out + "/splash-pop-" + theme + ".png");
            QTest::qWait(900);
            ok &= grab(window, out + "/splash-" + theme + ".png");
        }
        {
            QQmlApplicationEngine engine;
            engine.addImportPath("qrc:/");
            QQuickWindow *window = show(engine, &fresh, true);
            QObject *screen = onboardingOf(window);
            ok &= screen != nullptr;
            if (screen) {
                QObject *tour = screen->property("tour").value<QObject *>();
                for (int page = 1; page <= 5; ++page) {
                    ok &=
                        save(window, out + QStringLiteral("/tour-%1-").arg(page) + theme + ".png");
                    QMetaObject::invokeMethod(tour, "next");
                }
                QMetaObject::invokeMethod(screen, "_leaveIntro");
                ok &= save(window, out + "/onboarding-name-empty-" + theme + ".png");
                screen->setProperty("_name", QStringLiteral("Ada Lovelace"));
                ok &= save(window, out + "/onboarding-name-" + theme + ".png");
                // The avatar's sheet, then the crop screen with the photo chosen, then the
                // name step with the cropped picture.
                auto *avatar = window->findChild<QObject *>(QStringLiteral("nameAvatar"));
                QMetaObject::invokeMethod(avatar, "change");
                ok &= save(window, out + "/avatar-sheet-" + theme + ".png");
                QMetaObject::invokeMethod(avatar->property("sheet").value<QObject *>(), "close");
                QTest::qWait(300);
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
                    eventually([&] { return !fresh.avatarVersion().isEmpty(); });
                }
                ok &= save(window, out + "/onboarding-name-photo-" + theme + ".png");
                await(fresh.removeAvatar());
                // The crop page covered the first page, whose onboarding was made anew.
                screen = onboardingOf(window);
                ok &= screen != nullptr;
                if (screen) {
                    screen->setProperty("_name", QStringLiteral("Ada Lovelace"));
                    QMetaObject::invokeMethod(screen, "_leaveIntro");
                    QMetaObject::invokeMethod(screen, "_next");
                    ok &= save(window, out + "/onboarding-visibility-" + theme + ".png");
                    screen->setProperty("_visible", false);
                    ok &= save(window, out + "/onboarding-hidden-" + theme + ".png");
                    QMetaObject::invokeMethod(screen, "_next");
                    ok &= save(window, out + "/onboarding-done-" + theme + ".png");
                }
            }
        }
        {
            QQmlApplicationEngine engine;
            engine.addImportPath("qrc:/");
            QQuickWindow *window = show(engine, a.c.get(), true);
            ok &= save(window, out + "/home-" + theme + ".png");
            QMetaObject::invokeMethod(window, "_openConversation", Q_ARG(QString, b.id()));
            ok &= save(window, out + "/thread-" + theme + ".png");
        }
        {
            QQmlApplicationEngine engine;
            engine.addImportPath("qrc:/");
            QQuickWindow *window = show(engine, a.c.get(), true);
            QTest::qWait(700);
            QMetaObject::invokeMethod(window->findChild<QObject *>("home"), "openRelay");
            ok &= save(window, out + "/relay-" + theme + ".png");
            // The lower half: limits and what is held now.
            QObject *content = window->findChild<QObject *>("relayContent");
            content->setProperty("contentY", content->property("contentHeight").toReal() -
                                                 content->property("height").toReal());
            ok &= save(window, out + "/relay-held-" + theme + ".png");
        }
        {
            // The gallery's two tabs and the viewer over the chat's photos.
            QQmlApplicationEngine engine;
            engine.addImportPath("qrc:/");
            QQuickWindow *window = show(engine, a.c.get(), true);
            QTest::qWait(700);
            const QString bo = b.id();
            run(window, QStringLiteral("openGallery(\"%1\")").arg(bo));
            ok &= save(window, out + "/gallery-media-" + theme + ".png");
            run(window, "navigator.currentItem.selectTab(1)");
            ok &= save(window, out + "/gallery-files-" + theme + ".png");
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
            QTest::qWait(700);
            run(window, "openSearch(); navigator.currentItem.field.text = \"bo\"");
            ok &= save(window, out + "/search-" + theme + ".png");
            run(window, "navigator.pop(null); openNewGroup()");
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
        const auto thread = a->thread(b.id());
        QString incoming, own;
        for (const auto &m : thread) {
            if (m->kind != QLatin1String("text"))
                continue;
            (m->outgoing ? own : incoming) = m->id;
        }
        await(a->react(a->messageById(incoming), QStringLiteral("\U0001F44D")));
        const QList<std::pair<QString, QString>> scenes{
            {"composer", {}},      {"typing", {}},       {"reply", incoming}, {"edit", own},
            {"actions", incoming}, {"actions-own", own}, {"delete", own},     {"info", own},
            {"forward", own},      {"timer", {}},        {"menu", {}},        {"contact", {}}};
        for (const QString theme : {"dark", "light"}) {
            {
                // In its place: the actions of Bo's message over the chat screen.
                a->setThemeName(theme);
                QQmlApplicationEngine engine;
                engine.addImportPath("qrc:/");
                QQuickWindow *window = show(engine, a.c.get(), true);
                QTest::qWait(700);
                QMetaObject::invokeMethod(window, "_openConversation", Q_ARG(QString, b.id()));
                QTest::qWait(700);
                auto *chat = window->findChild<QObject *>(QStringLiteral("chatScreen"));
                auto *actions = chat ? chat->property("actions").value<QObject *>() : nullptr;
                ok &= actions != nullptr;
                if (actions)
                    QMetaObject::invokeMethod(actions, "showActions", Q_ARG(QString, incoming));
                ok &= save(window, out + "/chat-screen-actions-" + theme + ".png");
            }
            for (const auto &[scene, message] : scenes) {
                QQmlApplicationEngine engine;
                engine.addImportPath("qrc:/");
                const QString shown = scene == QLatin1String("actions-own") ? "actions" : scene;
                engine.setInitialProperties({{"controller", QVariant::fromValue(a.c.get())},
                                             {"conversationId", b.id()},
                                             {"messageId", message},
                                             {"scene", shown},
                                             {"dark", theme == QLatin1String("dark")}});
                engine.load(QUrl::fromLocalFile(QStringLiteral(CHAT_PIECES)));
                if (engine.rootObjects().isEmpty()) {
                    ok = false;
                    continue;
                }
                auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().last());
                ok &= save(window, out + "/chat-" + scene + "-" + theme + ".png");
            }
        }
    }
    // The themed controls on their own, and the sheet, short message, dialog and menu over them.
    for (const QString theme : {"dark", "light"}) {
        for (const QString scene : {"controls", "sheet", "dialog", "menu"}) {
            QQmlApplicationEngine engine;
            engine.addImportPath("qrc:/");
            engine.setInitialProperties(
                {{"dark", theme == QLatin1String("dark")}, {"scene", scene}});
            engine.load(QUrl::fromLocalFile(QStringLiteral(CONTROL_GALLERY)));
            if (engine.rootObjects().isEmpty()) {
                ok = false;
                continue;
            }
            auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().last());
            ok &= save(window, out + "/" + scene + "-" + theme + ".png");
        }
    }
    return ok ? 0 : 1;
}
