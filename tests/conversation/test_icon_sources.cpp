// Every icon of the screens comes from the Material icon font: the QML as built into the app
// draws no icon as a colour emoji or a text symbol, and every icon name it gives is one the font
// turns into a single glyph, not a word that would show as text.

#include <QDirIterator>
#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QTextLayout>
#include <QtTest>

#include "source_text.h"

namespace {

// The modules with screens, as built into the app.
const QStringList moduleDirs{QStringLiteral(":/Tolvia/Conversation"),
                             QStringLiteral(":/Tolvia/Calls")};

struct Literal {
    QString text;
    int line;
    // An operand of a comparison, as in `glyph === "clock"`, rather than a value.
    bool compared = false;
};

// A JavaScript string literal's value: \uXXXX (surrogates included), \u{X} and the one-letter
// escapes.
QString decoded(const QString &body) {
    QString out;
    for (qsizetype i = 0; i < body.size(); ++i) {
        if (body[i] != '\\' || i + 1 >= body.size()) {
            out += body[i];
            continue;
        }
        const QChar e = body[++i];
        if (e == 'u' && i + 1 < body.size() && body[i + 1] == '{') {
            const qsizetype end = body.indexOf('}', i);
            const char32_t code = body.mid(i + 2, end - i - 2).toUInt(nullptr, 16);
            out += QString::fromUcs4(&code, 1);
            i = end;
        } else if (e == 'u') {
            out += QChar(body.mid(i + 1, 4).toUShort(nullptr, 16));
            i += 4;
        } else {
            out += e == 'n' ? QChar('\n') : e == 't' ? QChar('\t') : e;
        }
    }
    return out;
}

// The string literals of a piece of source, decoded, with the line each starts on.
QList<Literal> literalsOf(const QString &code, int firstLine = 1) {
    QList<Literal> found;
    int line = firstLine;
    for (qsizetype i = 0; i < code.size(); ++i) {
        if (code[i] == '\n')
            ++line;
        if (code[i] != '"' && code[i] != '\'')
            continue;
        const QChar quote = code[i];
        qsizetype j = i + 1;
        while (j < code.size() && code[j] != quote && code[j] != '\n')
            j += code[j] == '\\' ? 2 : 1;
        static const QRegularExpression before(QStringLiteral("[=!]=\\s*$"));
        static const QRegularExpression after(QStringLiteral("^\\s*[=!]="));
        const bool compared =
            before.match(code.left(i)).hasMatch() || after.match(code.mid(j + 1, 8)).hasMatch();
        found.append({decoded(code.mid(i + 1, j - i - 1)), line, compared});
        i = j;
    }
    return found;
}

// Characters that, in a screen's text, can only stand for an icon: arrows, technical and
// geometric signs, enclosed letters, dingbats, the miscellaneous symbols and the pictographs and
// faces of emoji, and the single angle quotes used as a back arrow. Typography (the middle dot,
// the ellipsis, dashes, quotation marks) is not among them.
bool isIconLike(char32_t c) {
    return (c >= 0x2190 && c <= 0x21FF) || (c >= 0x2300 && c <= 0x23FF) ||
           (c >= 0x2460 && c <= 0x24FF) || (c >= 0x25A0 && c <= 0x27BF) ||
           (c >= 0x2900 && c <= 0x297F) || (c >= 0x2B00 && c <= 0x2BFF) ||
           (c >= 0x1F000 && c <= 0x1FAFF) || c == 0x2039 || c == 0x203A || c == 0x2139;
}

// The emoji a user sends as a reaction are content, not icons.
const QStringList reactions{QStringLiteral("\U0001F44D"), QStringLiteral("\u2764\uFE0F"),
                            QStringLiteral("\U0001F602"), QStringLiteral("\U0001F62E"),
                            QStringLiteral("\U0001F622"), QStringLiteral("\U0001F64F")};

QMap<QString, QString> qmlSources() {
    QMap<QString, QString> sources;
    for (const QString &moduleDir : moduleDirs) {
        // The conversation's files by their names, the others' after their module's.
        const QString prefix = moduleDir == moduleDirs.first()
                                   ? QString()
                                   : moduleDir.section(QLatin1Char('/'), -1) + QLatin1Char('/');
        QDirIterator it(moduleDir, {QStringLiteral("*.qml"), QStringLiteral("*.js")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            if (file.open(QIODevice::ReadOnly))
                sources.insert(prefix + file.fileName().mid(moduleDir.size() + 1),
                               withoutComments(QString::fromUtf8(file.readAll())));
        }
    }
    return sources;
}

// The literals given as icon names: the value of an `iconName`, `icon`, `mark` or `face`
// binding or object key, and of `name` inside a MaterialIcon, with the lines of a ternary that
// continue it. Each row holds the file, the line and the name.
QList<std::tuple<QString, int, QString>> iconNames(const QMap<QString, QString> &sources) {
    static const QRegularExpression key(
        QStringLiteral("(?:^|[\\s{,;])(iconName|icon|mark|face|name)\\s*:(?!:)"));
    static const QRegularExpression opening(QStringLiteral("([A-Za-z_][\\w.]*)?\\s*\\{"));
    QList<std::tuple<QString, int, QString>> names;
    for (auto it = sources.cbegin(); it != sources.cend(); ++it) {
        const QStringList lines = it.value().split('\n');
        // The type of each open brace, innermost last; the file's root counts as its own type.
        QStringList frames;
        for (int n = 0; n < lines.size(); ++n) {
            const QString &line = lines[n];
            // The line with its literals blanked, for the keys and braces, its columns kept.
            QString bare = line;
            for (qsizetype i = 0; i < bare.size(); ++i) {
                if (bare[i] != '"' && bare[i] != '\'')
                    continue;
                const QChar quote = bare[i];
                qsizetype j = i + 1;
                while (j < bare.size() && bare[j] != quote)
                    j += bare[j] == '\\' ? 2 : 1;
                for (qsizetype k = i + 1; k < j && k < bare.size(); ++k)
                    bare[k] = ' ';
                i = j;
            }
            auto match = key.globalMatch(bare);
            while (match.hasNext()) {
                const auto m = match.next();
                const QString what = m.captured(1);
                // Which object this key belongs to: the frames opened before it on this line.
                QStringList here = frames;
                for (auto open = opening.globalMatch(bare.left(m.capturedStart(1)));
                     open.hasNext();)
                    here.append(open.next().captured(1));
                const int closes = int(bare.left(m.capturedStart(1)).count('}'));
                for (int c = 0; c < closes && !here.isEmpty(); ++c)
                    here.removeLast();
                if (what == QLatin1String("name") &&
                    !(here.isEmpty() ? false : here.last() == QLatin1String("MaterialIcon")))
                    continue;
                // The expression: up to a comma or brace that ends it, then continued lines.
                qsizetype start = m.capturedEnd(), end = start;
                int depth = 0;
                for (; end < bare.size(); ++end) {
                    const QChar c = bare[end];
                    if (c == '(' || c == '[' || c == '{')
                        ++depth;
                    else if ((c == ')' || c == ']' || c == '}') && depth-- == 0)
                        break;
                    else if ((c == ',' || c == ';') && depth == 0)
                        break;
                }
                // Literals keep their place in `bare`, blanked: read them from the line itself.
                QString expression = line.mid(start, end - start);
                for (int k = n + 1; k < lines.size(); ++k) {
                    const QString next = lines[k].trimmed();
                    if (!next.startsWith('?') && !next.startsWith(':'))
                        break;
                    expression += '\n' + lines[k];
                }
                for (const Literal &l : literalsOf(expression, n + 1)) {
                    if (!l.text.isEmpty() && !l.compared)
                        names.append({it.key(), l.line, l.text});
                }
            }
            for (auto open = opening.globalMatch(bare); open.hasNext();)
                frames.append(open.next().captured(1));
            for (int c = 0; c < bare.count('}') && !frames.isEmpty(); ++c)
                frames.removeLast();
        }
    }
    return names;
}

} // namespace

QStringList symbolsIn(const QMap<QString, QString> &sources) {
    QStringList found;
    for (auto it = sources.cbegin(); it != sources.cend(); ++it) {
        for (const Literal &l : literalsOf(it.value())) {
            // The reactions the sheet and the message menu offer are listed once, with the actions.
            if (it.key() == QLatin1String("Actions.js") && reactions.contains(l.text))
                continue;
            const auto codes = l.text.toUcs4();
            // A single angle quote between words is a path through the menus ("Settings ›
            // Network"); on its own it is a chevron drawn as text.
            const bool inPath = l.text.trimmed().size() > 1 &&
                                std::none_of(codes.cbegin(), codes.cend(), [](char32_t c) {
                                    return isIconLike(c) && c != 0x203A;
                                });
            if (!inPath && std::any_of(codes.cbegin(), codes.cend(), isIconLike))
                found << QStringLiteral("%1:%2: \"%3\"").arg(it.key()).arg(l.line).arg(l.text);
        }
    }
    return found;
}

class TestIconSources : public QObject {
    Q_OBJECT

    QMap<QString, QString> sources;
    QString iconFamily;

    // The names that the font does not turn into one glyph, with where they are given.
    QStringList nonLigatures(const QList<std::tuple<QString, int, QString>> &names) const {
        QStringList wrong;
        QFont font(iconFamily);
        font.setPixelSize(24);
        for (const auto &[file, line, name] : names) {
            QTextLayout layout(name, font);
            layout.beginLayout();
            layout.createLine();
            layout.endLayout();
            qsizetype glyphs = 0;
            for (const QGlyphRun &run : layout.glyphRuns())
                glyphs += run.glyphIndexes().size();
            if (glyphs != 1)
                wrong << QStringLiteral("%1:%2: \"%3\" (%4 glyphs)")
                             .arg(file)
                             .arg(line)
                             .arg(name)
                             .arg(glyphs);
        }
        return wrong;
    }

private slots:
    void initTestCase() {
        sources = qmlSources();
        QVERIFY2(sources.size() > 50, qPrintable(QString::number(sources.size())));
        const int id = QFontDatabase::addApplicationFont(
            QStringLiteral(":/assets/fonts/MaterialIcons-Regular.ttf"));
        QVERIFY(id >= 0);
        iconFamily = QFontDatabase::applicationFontFamilies(id).value(0);
        QVERIFY(!iconFamily.isEmpty());
    }

    // No text of a screen stands in for an icon.
    void noSymbolsForIcons() {
        const QStringList found = symbolsIn(sources);
        QVERIFY2(found.isEmpty(), qPrintable(found.join('\n')));
        // What the check finds: a back arrow written as text, a group as an emoji; not the
        // typography, nor a reaction where reactions are offered.
        const QMap<QString, QString> sample{
            {QStringLiteral("A.qml"),
             QStringLiteral("Item {\n    glyph: \"\u2039\"\n    text: \"a \u00B7 b\u2026\"\n"
                            "    icon: \"\\u{1F465}\"\n    mark: \"\u203A\"\n"
                            "    hint: \"Settings \u203A Network\"\n}\n")},
            {QStringLiteral("Actions.js"), QStringLiteral("const r = [\"\\u{1F44D}\"];")}};
        QCOMPARE(symbolsIn(sample), QStringList({QStringLiteral("A.qml:2: \"\u2039\""),
                                                 QStringLiteral("A.qml:4: \"\U0001F465\""),
                                                 QStringLiteral("A.qml:5: \"\u203A\"")}));
    }

    // Icons are drawn from the font, not painted by hand.
    void noHandDrawnIcons() {
        // The canvases draw a progress ring, the call screen's lit backdrop and the glow of the
        // talk button, none of them an icon.
        QStringList canvases;
        for (auto it = sources.cbegin(); it != sources.cend(); ++it) {
            if (it.value().contains(QRegularExpression(QStringLiteral("\\bCanvas\\s*\\{"))))
                canvases << it.key();
        }
        QCOMPARE(canvases, QStringList({QStringLiteral("Calls/CallBackdrop.qml"),
                                        QStringLiteral("Calls/WalkieTalkButton.qml"),
                                        QStringLiteral("LoadingRing.qml")}));
    }

    // Every name given is a ligature of the font: one glyph, not the letters of the name.
    void namesAreLigatures() {
        const auto names = iconNames(sources);
        // The scan finds the names where the screens give them.
        QVERIFY2(names.size() > 80, qPrintable(QString::number(names.size())));
        const QStringList wrong = nonLigatures(names);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join('\n')));
        // A misspelt name is told from a right one.
        QCOMPARE(nonLigatures({{"A.qml", 1, "arrow_back"}, {"A.qml", 2, "arrow_bak"}}),
                 QStringList{QStringLiteral("A.qml:2: \"arrow_bak\" (9 glyphs)")});
    }

    // The scan itself, on a small source: what it takes as names and what it leaves.
    void scanOfASource() {
        const QMap<QString, QString> one{
            {QStringLiteral("Sample.qml"),
             withoutComments(QStringLiteral(
                 "Item {\n"
                 "    // icon: \"in_a_comment\"\n"
                 "    IconButton { iconName: on ? \"pause\" : \"play_arrow\"; text: \"Play\" }\n"
                 "    model: [{ name: \"photos\", icon: \"photo_library\", label: \"Photos\" }]\n"
                 "    MaterialIcon {\n"
                 "        name: a === \"tick\" ? \"done\"\n"
                 "                : \"schedule\"\n"
                 "        Accessible.name: \"Sent\"\n"
                 "    }\n"
                 "    Text { objectName: \"x\"; text: \"name: no\" }\n"
                 "}\n"))}};
        QStringList got;
        for (const auto &[file, line, name] : iconNames(one))
            got << QStringLiteral("%1 %2").arg(line).arg(name);
        QCOMPARE(got, QStringList(
                          {"3 pause", "3 play_arrow", "4 photo_library", "6 done", "7 schedule"}));
        const auto literals = literalsOf(QStringLiteral("a: \"\\u2039\" + '\\u{1F465}'"));
        QCOMPARE(literals.size(), 2);
        QCOMPARE(literals[0].text, QStringLiteral("\u2039"));
        QCOMPARE(literals[1].text, QStringLiteral("\U0001F465"));
    }
};

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    TestIconSources test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_icon_sources.moc"
