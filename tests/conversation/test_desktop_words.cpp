// The screens' words are those of a desktop, where this build runs: a text that tells the user
// what to do with the pointer says "click" and "scroll", never "tap" or "pinch", in every QML
// file and script built into the app (the help's articles included).

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

namespace {

const QStringList moduleDirs{QStringLiteral(":/Tolvia/Conversation"),
                             QStringLiteral(":/Tolvia/Calls"), QStringLiteral(":/Tolvia/Sharing"),
                             QStringLiteral(":/Tolvia/Browser")};

// The string literals of a source, each with the line it starts on; comments are skipped.
QList<QPair<int, QString>> literalsOf(const QString &code) {
    QList<QPair<int, QString>> found;
    int line = 1;
    for (qsizetype i = 0; i < code.size(); ++i) {
        const QChar c = code[i];
        if (c == '\n') {
            ++line;
        } else if (c == '/' && i + 1 < code.size() && code[i + 1] == '/') {
            while (i + 1 < code.size() && code[i + 1] != '\n')
                ++i;
        } else if (c == '/' && i + 1 < code.size() && code[i + 1] == '*') {
            for (i += 2; i + 1 < code.size() && !(code[i] == '*' && code[i + 1] == '/'); ++i)
                line += code[i] == '\n' ? 1 : 0;
            ++i;
        } else if (c == '"' || c == '\'') {
            qsizetype j = i + 1;
            while (j < code.size() && code[j] != c && code[j] != '\n')
                j += code[j] == '\\' ? 2 : 1;
            found.append({line, code.mid(i + 1, j - i - 1)});
            i = j;
        }
    }
    return found;
}

} // namespace

class TestDesktopWords : public QObject {
    Q_OBJECT
private slots:
    void literalsAreFound_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QStringList>("literals");
        QTest::newRow("a property") << "text: \"Tap to retry\"" << QStringList{"Tap to retry"};
        QTest::newRow("single quotes") << "x = 'pinch' + \"b\"" << QStringList{"pinch", "b"};
        QTest::newRow("a line comment") << "// \"tap\"\ny: \"ok\"" << QStringList{"ok"};
        QTest::newRow("a block comment") << "/* 'tap' */ \"ok\"" << QStringList{"ok"};
        QTest::newRow("an escaped quote")
            << "\"say \\\"tap\\\"\"" << QStringList{"say \\\"tap\\\""};
    }
    void literalsAreFound() {
        QFETCH(QString, code);
        QFETCH(QStringList, literals);
        QStringList found;
        for (const auto &[line, text] : literalsOf(code))
            found << text;
        QCOMPARE(found, literals);
    }

    void noTextSpeaksOfTouch() {
        static const QRegularExpression touchWord(
            QStringLiteral("\\b(tap|taps|tapped|tapping|pinch|pinches|pinching)\\b"),
            QRegularExpression::CaseInsensitiveOption);
        QStringList offending;
        int files = 0;
        for (const QString &moduleDir : moduleDirs) {
            QDirIterator it(moduleDir, {QStringLiteral("*.qml"), QStringLiteral("*.js")},
                            QDir::Files, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                QFile file(it.next());
                QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
                ++files;
                for (const auto &[line, text] : literalsOf(QString::fromUtf8(file.readAll())))
                    if (touchWord.match(text).hasMatch())
                        offending
                            << QStringLiteral("%1:%2: %3").arg(file.fileName()).arg(line).arg(text);
            }
        }
        QVERIFY2(files > 100, qPrintable(QString::number(files)));
        // Each on its own line: a long failure message is cut short.
        for (const QString &text : offending)
            qWarning().noquote() << text;
        QVERIFY2(offending.isEmpty(),
                 qPrintable(QStringLiteral("texts that speak of touch: %1").arg(offending.size())));
    }
};

QTEST_GUILESS_MAIN(TestDesktopWords)
#include "test_desktop_words.moc"
