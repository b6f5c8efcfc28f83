// The contrast of the colour pairs the screens draw, read from the theme itself: every text at
// least 4.5:1 and every icon at least 3:1 against what it stands on, in both brightnesses; and
// the screens take their colours and type sizes from the theme rather than writing them out.

#include <QColor>
#include <QDirIterator>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QQuickItem>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <memory>

#include "source_text.h"

namespace {

// The relative luminance of an sRGB colour (WCAG 2).
double luminance(const QColor &colour) {
    const auto linear = [](double c) {
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) +
           0.0722 * linear(colour.blueF());
}

double contrast(const QColor &a, const QColor &b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// `over` drawn at `opacity` on `under`, blended as the scene graph blends.
QColor blended(const QColor &over, double opacity, const QColor &under) {
    return QColor::fromRgbF(
        static_cast<float>(over.redF() * opacity + under.redF() * (1 - opacity)),
        static_cast<float>(over.greenF() * opacity + under.greenF() * (1 - opacity)),
        static_cast<float>(over.blueF() * opacity + under.blueF() * (1 - opacity)));
}

constexpr double textMinimum = 4.5;
constexpr double iconMinimum = 3.0;

// The QML of every module with screens as built into the app, by path, with comments blanked
// (line breaks kept). The theme and its colour sets are where colours and type are written.
QMap<QString, QString> screenSources() {
    QMap<QString, QString> sources;
    QDirIterator it(QStringLiteral(":/Tolvia"), {QStringLiteral("*.qml")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString name = path.section('/', -1);
        if (path.contains(QLatin1String("Testing")) || name == QLatin1String("Theme.qml") ||
            name == QLatin1String("SchemeSet.qml") || name == QLatin1String("SignalSet.qml"))
            continue;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        sources.insert(path.mid(QStringLiteral(":/Tolvia/").size()),
                       withoutComments(QString::fromUtf8(file.readAll())));
    }
    return sources;
}

// Colours and type written out in the screens rather than taken from the theme: colour
// functions and colour literals, font sizes given as numbers and fonts made on the spot. Each
// hit reads "<file>:<line>: <what>".
QStringList inlineLooks(const QMap<QString, QString> &sources) {
    static const QRegularExpression looks(
        QStringLiteral("Qt\\.(?:rgba|hsla|hsva|darker|lighter|tint|font)\\s*\\("
                       "|\"#[0-9A-Fa-f]{3,8}\""
                       "|\\b(?:pixelSize|pointSize)\\s*:\\s*[0-9]"));
    QStringList hits;
    for (auto it = sources.cbegin(); it != sources.cend(); ++it) {
        const QStringList lines = it.value().split('\n');
        for (int n = 0; n < lines.size(); ++n) {
            for (auto m = looks.globalMatch(lines[n]); m.hasNext();)
                hits << QStringLiteral("%1:%2: %3")
                            .arg(it.key())
                            .arg(n + 1)
                            .arg(m.next().captured());
        }
    }
    return hits;
}

// The few values that belong to one picture and to nothing else of the app, by file and the
// line's text: they stay where they are drawn.
const QList<QPair<QString, QString>> localLooks{};

} // namespace

class TestThemeContrast : public QObject {
    Q_OBJECT

    QQmlEngine engine;
    // The singleton; the engine owns it.
    QObject *theme = nullptr;

    // A role of one brightness: "signal.<field>" of the brand set, "scheme.<role>" of the colour
    // scheme, or a colour written out where the screens draw a constant.
    QColor role(const QString &name, bool dark) {
        if (name.startsWith('#'))
            return QColor(name);
        const QString set = name.section('.', 0, 0), field = name.section('.', 1);
        const char *holder = set == QLatin1String("signal") ? (dark ? "darkSignal" : "lightSignal")
                                                            : (dark ? "darkScheme" : "lightScheme");
        auto *object = theme->property(holder).value<QObject *>();
        if (!object)
            return {};
        return object->property(field.toLatin1()).value<QColor>();
    }

private slots:
    void initTestCase() {
        engine.addImportPath(QStringLiteral("qrc:/"));
        QQmlComponent component(&engine);
        component.setData("import QtQml\n"
                          "import Tolvia.Conversation\n"
                          "QtObject { readonly property QtObject theme: Theme }\n",
                          QUrl("qrc:/ContrastCheck.qml"));
        std::unique_ptr<QObject> holder(component.create());
        QVERIFY2(holder, qPrintable(component.errorString()));
        theme = holder->property("theme").value<QObject *>();
        QVERIFY(theme);
    }

    void pairs_data() {
        QTest::addColumn<QString>("foreground");
        QTest::addColumn<double>("opacity");
        QTest::addColumn<QString>("background");
        QTest::addColumn<double>("minimum");

        const struct {
            const char *tag, *foreground;
            double opacity;
            const char *background;
            double minimum;
        } pairs[] = {
            // Body text, headings and secondary lines on the page, cards and raised surfaces.
            {"text on page", "scheme.text", 1, "scheme.background", textMinimum},
            {"text on card", "scheme.text", 1, "signal.card", textMinimum},
            {"text on raised", "scheme.text", 1, "scheme.raised", textMinimum},
            {"text on highest", "scheme.text", 1, "scheme.highest", textMinimum},
            {"muted on page", "signal.mutedText", 1, "scheme.background", textMinimum},
            {"muted on card", "signal.mutedText", 1, "signal.card", textMinimum},
            {"muted on raised", "signal.mutedText", 1, "scheme.raised", textMinimum},
            {"muted on highest", "signal.mutedText", 1, "scheme.highest", textMinimum},
            // The accent as text: "Here now", the names of the devices nearby, the times of
            // unread conversations (on `card`), sender labels and pairing codes.
            {"accent on page", "signal.accent", 1, "scheme.background", textMinimum},
            {"accent on card", "signal.accent", 1, "signal.card", textMinimum},
            {"accent on raised", "signal.accent", 1, "scheme.raised", textMinimum},
            {"accent on incoming bubble", "signal.accent", 1, "signal.bubbleIn", textMinimum},
            {"text button on raised", "scheme.primary", 1, "scheme.raised", textMinimum},
            {"on primary", "scheme.primaryContent", 1, "scheme.primary", textMinimum},
            {"on primary container", "scheme.primaryContainerContent", 1, "scheme.primaryContainer",
             textMinimum},
            {"on secondary container", "scheme.secondaryContainerContent", 1,
             "scheme.secondaryContainer", textMinimum},
            {"info on raised", "signal.info", 1, "scheme.raised", textMinimum},
            {"danger on page", "signal.danger", 1, "scheme.background", textMinimum},
            {"danger on raised", "signal.danger", 1, "scheme.raised", textMinimum},
            {"danger on its soft fill", "signal.danger", 1, "signal.dangerSoft", textMinimum},
            {"on error", "scheme.errorContent", 1, "scheme.error", textMinimum},
            // Ink on lime: buttons, badges and the own bubble.
            {"ink on lime", "signal.ink", 1, "signal.lime", textMinimum},
            {"own bubble text", "signal.bubbleOutContent", 1, "signal.bubbleOut", textMinimum},
            {"incoming bubble text", "scheme.surfaceContent", 1, "signal.bubbleIn", textMinimum},
            // The meta row of a bubble: the time and "edited" at 70 %.
            {"own bubble time", "signal.bubbleOutContent", 0.7, "signal.bubbleOut", textMinimum},
            {"incoming bubble time", "scheme.surfaceContent", 0.7, "signal.bubbleIn", textMinimum},
            // Icons of the meta row: the timer mark and the ticks.
            {"own bubble timer mark", "signal.bubbleOutContent", 0.7, "signal.bubbleOut",
             iconMinimum},
            {"incoming bubble timer mark", "scheme.surfaceContent", 0.7, "signal.bubbleIn",
             iconMinimum},
            {"delivered ticks", "signal.bubbleOutContent", 1, "signal.bubbleOut", iconMinimum},
            {"read ticks", "#FF1552A0", 1, "signal.bubbleOut", iconMinimum},
            // List-row icons and the outline of unchecked controls.
            {"row icon on raised", "scheme.surfaceVariantContent", 1, "scheme.raised", iconMinimum},
            {"row icon on page", "scheme.surfaceVariantContent", 1, "scheme.background",
             iconMinimum},
        };
        for (const bool dark : {true, false}) {
            for (const auto &pair : pairs) {
                QTest::addRow("%s, %s", dark ? "dark" : "light", pair.tag)
                    << QString::fromLatin1(pair.foreground) << pair.opacity
                    << QString::fromLatin1(pair.background) << pair.minimum;
            }
        }
    }

    void pairs() {
        QFETCH(QString, foreground);
        QFETCH(double, opacity);
        QFETCH(QString, background);
        QFETCH(double, minimum);
        const bool dark = QString::fromLatin1(QTest::currentDataTag()).startsWith("dark");
        const QColor fore = role(foreground, dark), back = role(background, dark);
        QVERIFY2(fore.isValid(), qPrintable(foreground));
        QVERIFY2(back.isValid(), qPrintable(background));
        const double ratio = contrast(blended(fore, opacity, back), back);
        QVERIFY2(ratio >= minimum,
                 qPrintable(QStringLiteral("%1 on %2: %3:1, below %4:1")
                                .arg(fore.name(QColor::HexArgb), back.name(QColor::HexArgb))
                                .arg(ratio, 0, 'f', 2)
                                .arg(minimum)));
    }

    // The app's file dialog as it is drawn, in both themes: its path, the rows of the list (one
    // chosen), the filter and the buttons, each against what it stands on.
    void fileChooser_data() {
        QTest::addColumn<bool>("dark");
        QTest::newRow("dark") << true;
        QTest::newRow("light") << false;
    }

    void fileChooser() {
        QFETCH(bool, dark);
        QTemporaryDir folder;
        for (const char *name : {"chosen.txt", "other.txt"}) {
            QFile file(folder.filePath(QString::fromLatin1(name)));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(name);
        }
        QQmlComponent component(&engine);
        component.setData("import QtQuick\n"
                          "import Tolvia.Conversation\n"
                          "Window {\n"
                          "    width: 800; height: 700; visible: true\n"
                          "    readonly property FileChooser chooser: chooser\n"
                          "    FileChooser {\n"
                          "        id: chooser; controller: null; title: \"Files\"\n"
                          "        nameFilters: [\"Notes (*.txt)\"]\n"
                          "    }\n"
                          "}\n",
                          QUrl("qrc:/ChooserContrast.qml"));
        std::unique_ptr<QObject> window(component.create());
        QVERIFY2(window, qPrintable(component.errorString()));
        QMetaObject::invokeMethod(theme, "snap", Q_ARG(bool, dark));
        auto *chooser = window->property("chooser").value<QObject *>();
        QVERIFY(chooser);
        const QString where = QUrl::fromLocalFile(folder.path()).toString();
        QQmlExpression open(
            qmlContext(chooser), chooser,
            QStringLiteral("openOwn(); show(\"%1\"); toggle(\"%1/chosen.txt\")").arg(where));
        open.evaluate();
        QVERIFY2(!open.hasError(), qPrintable(open.error().toString()));

        auto *list = chooser->findChild<QQuickItem *>(QStringLiteral("chooserList"));
        QVERIFY(list);
        // The rows by file name, once the list has made them.
        QHash<QString, QQuickItem *> rows;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                rows.clear();
                for (int i = 0; i < list->property("count").toInt(); ++i) {
                    QQuickItem *row = nullptr;
                    QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, row),
                                              Q_ARG(int, i));
                    if (row)
                        rows.insert(row->property("fileName").toString(), row);
                }
                return rows.size() == 2;
            }(),
            10000);

        const auto colourOf = [](QObject *item, const char *property) {
            return item ? item->property(property).value<QColor>() : QColor();
        };
        const auto named = [&](QObject *in, const char *name) {
            return in ? in->findChild<QObject *>(QString::fromLatin1(name)) : nullptr;
        };
        QObject *box = chooser->property("background").value<QObject *>();
        QObject *path = named(chooser, "chooserPath");
        const QColor dialog = colourOf(box, "color");
        const QColor field =
            colourOf(path ? path->property("background").value<QObject *>() : nullptr, "color");
        const QColor listFill = colourOf(named(chooser, "chooserListBox"), "color");
        const QColor chosenFill = colourOf(named(rows.value("chosen.txt"), "entryFill"), "color");
        QCOMPARE(colourOf(named(rows.value("other.txt"), "entryFill"), "color").alpha(), 0);
        QObject *footer = chooser->property("footer").value<QObject *>();

        const struct {
            const char *what;
            QColor fore, back;
            double minimum;
        } pairs[] = {
            // At rest the path is drawn by the text over the field, cut in its middle.
            {"path", colourOf(named(chooser, "chooserPathShown"), "color"), field, textMinimum},
            {"up", colourOf(named(chooser, "chooserUp"), "content"), dialog, iconMinimum},
            {"home", colourOf(named(chooser, "chooserHome"), "content"), dialog, iconMinimum},
            {"chosen row", colourOf(named(rows.value("chosen.txt"), "entryName"), "color"),
             chosenFill, textMinimum},
            {"chosen row size", colourOf(named(rows.value("chosen.txt"), "entrySize"), "color"),
             chosenFill, textMinimum},
            {"row", colourOf(named(rows.value("other.txt"), "entryName"), "color"), listFill,
             textMinimum},
            {"row size", colourOf(named(rows.value("other.txt"), "entrySize"), "color"), listFill,
             textMinimum},
            {"filter label", colourOf(named(chooser, "chooserFilterLabel"), "color"), dialog,
             textMinimum},
            {"filter", colourOf(named(chooser, "chooserFilter"), "color"), dialog, textMinimum},
            {"cancel", colourOf(named(footer, "chooserCancel"), "content"), dialog, textMinimum},
            // The main button on its own fill.
            {"open", colourOf(named(footer, "chooserOpen"), "content"),
             colourOf(named(footer, "chooserOpen"), "fill"), textMinimum},
        };
        for (const auto &pair : pairs) {
            QVERIFY2(pair.fore.isValid() && pair.back.isValid(), pair.what);
            QCOMPARE(pair.back.alpha(), 255);
            const double ratio = contrast(pair.fore, pair.back);
            QVERIFY2(ratio >= pair.minimum, qPrintable(QStringLiteral("%1: %2 on %3, %4:1")
                                                           .arg(QLatin1String(pair.what),
                                                                pair.fore.name(), pair.back.name())
                                                           .arg(ratio, 0, 'f', 2)));
        }
        // The chosen row stands out from the others.
        QVERIFY(chosenFill != listFill);
    }

    // The screens take their colours and type sizes from the theme: a colour or a size written
    // out in a screen would not follow the theme's roles or its changes.
    void colourAndTypeComeFromTheTheme() {
        const auto sources = screenSources();
        QVERIFY(sources.contains(QStringLiteral("Conversation/ChatScreen.qml")));
        QVERIFY(sources.contains(QStringLiteral("Calls/CallScreen.qml")));
        QStringList found;
        for (const QString &hit : inlineLooks(sources)) {
            const QString file = hit.section(':', 0, 0);
            const int line = hit.section(':', 1, 1).toInt();
            const QString text = sources.value(file).split('\n').value(line - 1).trimmed();
            bool local = false;
            for (const auto &[where, what] : localLooks)
                local = local || (where == file && text.contains(what));
            if (!local)
                found << hit + QStringLiteral("  (") + text + QLatin1Char(')');
        }
        QVERIFY2(found.isEmpty(), qPrintable(found.join('\n')));
    }

    // Every sheet of the app is one width, the theme's: none sets a cap of its own.
    void everySheetKeepsTheThemesWidth() {
        static const QRegularExpression root(QStringLiteral("^(\\w+) \\{"),
                                             QRegularExpression::MultilineOption);
        static const QRegularExpression ownCap(QStringLiteral("^    maxWidth\\s*:"),
                                               QRegularExpression::MultilineOption);
        const auto sources = screenSources();
        QStringList sheets, capped;
        for (auto it = sources.cbegin(); it != sources.cend(); ++it) {
            if (root.match(it.value()).captured(1) != QLatin1String("Sheet"))
                continue;
            sheets << it.key();
            if (ownCap.match(it.value()).hasMatch())
                capped << it.key();
        }
        QVERIFY(sheets.contains(QStringLiteral("Conversation/ContactSheet.qml")));
        QVERIFY2(capped.isEmpty(), qPrintable(capped.join(", ")));
    }

    // Every text field of the app is drawn in the one style: a one-line field is a FilledField,
    // and a field of several lines draws the same box (raised fill, the quiet outline, the
    // accent one with the keyboard focus) around a TextArea without a background of its own.
    void everyTextFieldIsTheThemesField() {
        static const QRegularExpression oneLine(QStringLiteral("\\bTextField\\s*\\{"));
        static const QRegularExpression severalLines(
            QStringLiteral("\\bTextArea\\s*\\{[^}]*?\\bid:\\s*(\\w+)"));
        const auto sources = screenSources();
        QStringList bare;
        int areas = 0;
        for (auto it = sources.cbegin(); it != sources.cend(); ++it) {
            const QString &text = it.value();
            if (it.key() != QLatin1String("Conversation/FilledField.qml") &&
                oneLine.match(text).hasMatch())
                bare << it.key() + QStringLiteral(": a TextField of its own");
            for (auto m = severalLines.globalMatch(text); m.hasNext();) {
                const QString id = m.next().captured(1);
                ++areas;
                const QString outline = QStringLiteral("border.width: %1.activeFocus ? "
                                                       "Theme.fieldFocusBorder : Theme.fieldBorder")
                                            .arg(id);
                const QString accent = QStringLiteral("border.color: %1.activeFocus ? "
                                                      "Theme.primary : Theme.outlineVariant")
                                           .arg(id);
                if (!text.contains(outline) || !text.contains(accent))
                    bare << it.key() + QStringLiteral(": ") + id +
                                QStringLiteral(" without the outline");
            }
        }
        QVERIFY(areas >= 2); // the composer and the note of a share
        QVERIFY2(bare.isEmpty(), qPrintable(bare.join('\n')));
    }

    // Every dialog answers through the one foot, DialogButtons: none asks Qt for standard
    // buttons or makes a button box, which would draw its buttons another way.
    void everyDialogAnswersThroughTheOneFoot() {
        static const QRegularExpression other(
            QStringLiteral("\\bstandardButtons\\s*:|\\bDialogButtonBox\\s*\\{"));
        static const QRegularExpression footer(QStringLiteral("\\bfooter:\\s*(\\w+)"));
        static const QRegularExpression dialog(QStringLiteral("\\b\\w*Dialog\\s*\\{"));
        const auto sources = screenSources();
        QStringList found;
        for (auto it = sources.cbegin(); it != sources.cend(); ++it) {
            if (other.match(it.value()).hasMatch())
                found << it.key() + QStringLiteral(": standard buttons");
            if (!dialog.match(it.value()).hasMatch())
                continue;
            for (auto m = footer.globalMatch(it.value()); m.hasNext();) {
                const QString kind = m.next().captured(1);
                if (kind != QLatin1String("DialogButtons"))
                    found << it.key() + QStringLiteral(": a foot of ") + kind;
            }
        }
        QVERIFY2(found.isEmpty(), qPrintable(found.join('\n')));
    }

    // The finder on a small sample: what it takes for an inline look, and what it leaves.
    void inlineLooksOfASample() {
        const QMap<QString, QString> sample{
            {QStringLiteral("A.qml"),
             QStringLiteral(
                 "Rectangle {\n"
                 "    color: Qt.rgba(1, 1, 1, 0.5)\n"
                 "    border.color: \"#FF000000\"\n"
                 "    Text { font.pixelSize: 12; text: \"#1 of 2\" }\n"
                 "    Text { font: Qt.font({ family: \"Inter\" }) }\n"
                 "    Text { font.pixelSize: Theme.bodySmall.pixelSize; color: Theme.text }\n"
                 "}\n")}};
        QCOMPARE(inlineLooks(sample), QStringList({QStringLiteral("A.qml:2: Qt.rgba("),
                                                   QStringLiteral("A.qml:3: \"#FF000000\""),
                                                   QStringLiteral("A.qml:4: pixelSize: 1"),
                                                   QStringLiteral("A.qml:5: Qt.font(")}));
    }

    // The sum itself, on pairs whose ratios are known.
    void ratioOfKnownPairs() {
        QCOMPARE(qRound(contrast(Qt::black, Qt::white) * 100), 2100);
        QCOMPARE(qRound(contrast(Qt::white, Qt::white) * 100), 100);
        QCOMPARE(qRound(contrast(QColor("#767676"), Qt::white) * 100), 454);
    }
};

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    TestThemeContrast test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_theme_contrast.moc"
