/*
 * Checks the functions that turn raw values (byte counts, timestamps, names, timers, messages,
 * transfer progress) into the words a screen shows. Small builders make Message values and take
 * and return them by value, so they nest: a photo from Ana is named(file(incoming(...))). Most
 * tests call the C++ functions directly from a table of rows, while the last one evaluates
 * expressions in a QML engine. Previews and the QML expressions share one started controller,
 * which holds Ana as a contact. The main function must fix the time zone and the platform before
 * the application object exists, because several expected texts depend on local time.
 */
#include "app_controller.h"
#include "calls/voice.h"
#include "conversation/display_format.h"
#include "test_env.h"

#include <QCoro/QCoroTask>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QTimeZone>
#include <QtTest>

#include <cmath>
#include <ctime>
#include <limits>
#include <memory>

// Message columns in the test tables pass through Qt's metatype system, so the type has to be
// known to it. The macro belongs outside any namespace, hence its place above the anonymous one.
Q_DECLARE_METATYPE(Message)

namespace {
// A zone with summer time, so that days of 23 and 25 hours occur.
const QTimeZone &berlin() {
    // Built on the first call and not during static initialisation, then shared by reference, so
    // the zone is looked up once.
    static const QTimeZone zone("Europe/Berlin");
    return zone;
}

QDateTime inBerlin(int year, int month, int day, int hour, int minute) {
    return QDateTime(QDate(year, month, day), QTime(hour, minute), berlin());
}

// The functions under test take milliseconds since the epoch, so the rows state Berlin wall-clock
// times and convert them here.
qint64 msInBerlin(int year, int month, int day, int hour, int minute) {
    return inBerlin(year, month, day, hour, minute).toMSecsSinceEpoch();
}

// initTestCase stores a contact under Ana's id, and incoming messages carry that id as their
// sender. That is how a preview can find her name when the message holds none.
const QString anaId = QStringLiteral("a1b2c3d4e5f60718293a4b5c6d7e8f90");
const QString groupId = QStringLiteral("g_0123456789");

// Leaves senderName unset, so a test that needs a name stored with the message adds it through
// named(). A body of nullopt means no body at all, which differs from an empty one.
Message incoming(const QString &kind, const std::optional<QString> &body, bool group = false) {
    return Message(QStringLiteral("m"), group ? groupId : anaId, false, kind, 1000,
                   MessageStatus::received, anaId, body);
}

// The counterpart for own messages: sent by "self" and already delivered. Previews of these start
// with "You", whoever the conversation is with.
Message outgoing(const QString &kind, const std::optional<QString> &body, bool group = false) {
    return Message(QStringLiteral("m"), group ? groupId : anaId, true, kind, 1000,
                   MessageStatus::delivered, QStringLiteral("self"), body);
}

// Sets only the name and the type and leaves kind and body alone. Callers therefore pass a message
// of kind "file", or wrap voice() to put another name and type on a voice body.
Message file(Message message, const std::optional<QString> &name,
             const std::optional<QString> &mime) {
    message.setFileName(name);
    message.setMime(mime);
    return message;
}

// Sets the kind itself, so callers may start from a text message. The length travels in the
// encoded body, and the audio type is needed as well: the same body under application/pdf is shown
// as a document.
Message voice(Message message, qint64 ms) {
    VoiceInfo info;
    info.ms = ms;
    info.wave = {0.1, 0.5};
    message.kind = QStringLiteral("file");
    message.body = info.encode();
    message.setFileName(QStringLiteral("voice.m4a"));
    message.setMime(QStringLiteral("audio/mp4"));
    return message;
}

// The name kept with the message itself, which a preview prefers to the one in the contacts unless
// it is empty.
Message named(Message message, const QString &senderName) {
    message.senderName = senderName;
    return message;
}

// The old body stays in place and the new text goes into the extras, so a function that reads only
// the body would show "old". The edit is dated one millisecond after the message.
Message edited(Message message, const QString &text) {
    message.changeExtras().editedText = text;
    message.changeExtras().editedAt = message.ts + 1;
    return message;
}

// Only the flag changes. Body, file name and type remain, so the rows prove that the flag outranks
// them.
Message deleted(Message message) {
    message.deleted = true;
    return message;
}

// A call message carries its outcome as an encoded CallRecord in the body; the direction comes
// from the message around it.
QString callBody(const QString &result, bool video) {
    CallRecord record;
    record.result = result;
    record.video = video;
    return record.encode();
}
} // namespace

// The device is declared before the controller built on its environment, so it is destroyed after
// it.
class TestDisplayFormat : public QObject {
    Q_OBJECT

    TestDevice device;
    // Empty until initTestCase runs, because starting the controller can fail and that must be
    // reported as a test failure.
    std::unique_ptr<AppController> controller;

private slots:
    // Qt Test runs this before the other tests and skips them all if it fails. The zone is checked
    // first, since every expected date relies on it. start() is a coroutine, and waitFor runs an
    // event loop until it has finished, so `ready` is settled when it is read.
    void initTestCase() {
        QVERIFY2(berlin().isValid(), "the time zone database is missing (package tzdata)");
        controller = std::make_unique<AppController>(device.env());
        QCoro::waitFor(controller->start());
        QVERIFY2(controller->ready, qPrintable(controller->startErrorText()));
        Contact ana;
        ana.id = anaId;
        ana.name = QStringLiteral("Ana");
        controller->contacts.insert(anaId, ana);
    }

    // Ends the controller while the application object and the device still exist.
    void cleanupTestCase() { controller.reset(); }

    // Units step by 1000, not 1024. Bytes and kilobytes are whole numbers, megabytes have one
    // decimal below 100 MB and none from there on, gigabytes have two.
    void formatBytes_data() {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("nothing") << qint64(0) << "0 bytes";
        QTest::newRow("one byte") << qint64(1) << "1 bytes";
        QTest::newRow("just below a kilobyte") << qint64(999) << "999 bytes";
        QTest::newRow("one kilobyte") << qint64(1000) << "1 KB";
        QTest::newRow("below the half") << qint64(1499) << "1 KB";
        // Halves go up, not to the nearest even digit: 2.5 gives 3 in the next row, where rounding
        // to even would give 2.
        QTest::newRow("the half rounds up") << qint64(1500) << "2 KB";
        QTest::newRow("two and a half") << qint64(2500) << "3 KB";
        QTest::newRow("512 KB") << qint64(512'000) << "512 KB";
        QTest::newRow("highest that stays 999 KB") << qint64(999'499) << "999 KB";
        // The unit is chosen from the size before rounding. 999,500 is below a million, so it
        // stays in kilobytes and rounds to 1000 KB, not to 1.0 MB.
        QTest::newRow("kilobytes reach 1000") << qint64(999'500) << "1000 KB";
        QTest::newRow("one megabyte") << qint64(1'000'000) << "1.0 MB";
        // 1.15 has no exact binary form and is stored slightly below, so plain floating-point
        // formatting would print 1.1. The rounding has to work on the whole byte count.
        QTest::newRow("a half that binary fractions miss") << qint64(1'150'000) << "1.2 MB";
        QTest::newRow("4.2 MB") << qint64(4'200'000) << "4.2 MB";
        // The number of decimals also follows the unrounded size: one byte short of the limit
        // still prints a decimal, and one byte more drops it.
        QTest::newRow("just below 100 MB") << qint64(99'999'999) << "100.0 MB";
        QTest::newRow("100 MB") << qint64(100'000'000) << "100 MB";
        QTest::newRow("250 MB") << qint64(250'499'999) << "250 MB";
        QTest::newRow("just below a gigabyte") << qint64(999'999'999) << "1000 MB";
        QTest::newRow("one gigabyte") << qint64(1'000'000'000) << "1.00 GB";
        // The same trap with two decimals: 1.005 is stored slightly below its value and would
        // print as 1.00.
        QTest::newRow("a half in the second decimal") << qint64(1'005'000'000) << "1.01 GB";
        QTest::newRow("1.50 GB") << qint64(1'500'000'000) << "1.50 GB";
        // Adding half a unit before dividing would overflow here, so this row guards the way the
        // rounding is done.
        QTest::newRow("largest size") << std::numeric_limits<qint64>::max() << "9223372036.85 GB";
    }
    void formatBytes() {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        // The leading :: picks the free function. Without it the name would find this test slot,
        // which takes no arguments.
        QCOMPARE(::formatBytes(bytes), text);
    }

    // A real size is a speed in bytes per second.
    void formatBytesOfRealSizes_data() {
        QTest::addColumn<double>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("whole") << 1'150'000.0 << "1.2 MB";
        QTest::newRow("fraction of a byte") << 999.4 << "999 bytes";
        QTest::newRow("2.5 MB per second") << 2'500'000.0 << "2.5 MB";
        // Too large for a qint64, so it is held at the largest one and reads like the last row of
        // the integer table. Converting such a double directly would be undefined behaviour.
        QTest::newRow("beyond every integer") << 1e300 << "9223372036.85 GB";
        // With no meaningful number there is no text at all, not "0 bytes".
        QTest::newRow("not a number") << std::nan("") << "";
        QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << "";
    }
    void formatBytesOfRealSizes() {
        QFETCH(double, bytes);
        QFETCH(QString, text);
        QCOMPARE(::formatBytes(bytes), text);
    }

    void formatFullTime_data() {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("text");
        QTest::newRow("morning") << msInBerlin(2025, 3, 7, 9, 5) << "7 Mar 2025, 09:05";
        QTest::newRow("summer time, last minute of the day")
            << msInBerlin(2025, 7, 31, 23, 59) << "31 Jul 2025, 23:59";
        // 23:30 UTC is 00:30 in Berlin, one hour ahead in winter, so day, month and year all
        // change with the zone.
        QTest::newRow("new year in this zone before it is in UTC")
            << QDateTime(QDate(2025, 12, 31), QTime(23, 30), Qt::UTC).toMSecsSinceEpoch()
            << "1 Jan 2026, 00:30";
    }
    void formatFullTime() {
        QFETCH(qint64, ms);
        QFETCH(QString, text);
        QCOMPARE(::formatFullTime(ms, berlin()), text);
        // The test process runs in this zone, so the device's local time reads the same.
        QCOMPARE(::formatFullTime(ms), text);
    }

    // The same calendar day gives the time, the day before gives "Yesterday", and everything else
    // gives day/month without a year.
    void formatTime_data() {
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("text");
        const QDateTime afterMidnight = inBerlin(2025, 3, 7, 0, 5);
        // Only 15 minutes have passed, yet the date has changed: calendar days count, not elapsed
        // hours. The next row is 24 hours and 5 minutes back and is still yesterday.
        QTest::newRow("23:50 the evening before")
            << afterMidnight << msInBerlin(2025, 3, 6, 23, 50) << "Yesterday";
        QTest::newRow("the first minute of yesterday")
            << afterMidnight << msInBerlin(2025, 3, 6, 0, 0) << "Yesterday";
        QTest::newRow("two days ago") << afterMidnight << msInBerlin(2025, 3, 5, 12, 0) << "5/3";
        QTest::newRow("the last minute of two days ago")
            << afterMidnight << msInBerlin(2025, 3, 5, 23, 59) << "5/3";
        QTest::newRow("today at midnight")
            << afterMidnight << msInBerlin(2025, 3, 7, 0, 0) << "00:00";
        // A moment ahead of now on the same day is still shown as a time. From the next day on it
        // is a plain date, with no word for tomorrow.
        QTest::newRow("later today") << afterMidnight << msInBerlin(2025, 3, 7, 21, 30) << "21:30";
        QTest::newRow("tomorrow") << afterMidnight << msInBerlin(2025, 3, 8, 0, 1) << "8/3";

        // The day before is found across a change of month and year: 1 January less one day is 31
        // December.
        const QDateTime newYear = inBerlin(2026, 1, 1, 0, 10);
        QTest::newRow("yesterday was last year")
            << newYear << msInBerlin(2025, 12, 31, 23, 55) << "Yesterday";
        // Day and month match today's but the year does not, so comparing only those two would
        // wrongly show 00:05.
        QTest::newRow("the same day a year ago")
            << newYear << msInBerlin(2025, 1, 1, 0, 5) << "1/1";

        // 24 hours back from 00:30 after the 23-hour day is 23:30 the day before it.
        QTest::newRow("after the day the clocks go forward")
            << inBerlin(2025, 3, 31, 0, 30) << msInBerlin(2025, 3, 30, 0, 15) << "Yesterday";
        // 24 hours back from 23:30 on the 25-hour day is 00:30 the same day.
        QTest::newRow("late on the day the clocks go back")
            << inBerlin(2025, 10, 26, 23, 30) << msInBerlin(2025, 10, 25, 10, 0) << "Yesterday";

        // Both moments are on 7 March in Berlin; on the clock of `now` they are not.
        QTest::newRow("the clock of now decides")
            << QDateTime(QDate(2025, 3, 7), QTime(0, 5), Qt::UTC)
            << QDateTime(QDate(2025, 3, 6), QTime(23, 50), Qt::UTC).toMSecsSinceEpoch()
            << "Yesterday";
    }
    void formatTime() {
        QFETCH(QDateTime, now);
        QFETCH(qint64, ms);
        QFETCH(QString, text);
        QCOMPARE(::formatTime(ms, now), text);
    }

    // The dates of files and syncs: the year whenever it is not now's.
    void formatFileTime_data() {
        // Follows formatTime for today and yesterday, then adds the year when it differs from that
        // of now, whether earlier or later.
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("text");
        const QDateTime midYear = inBerlin(2025, 6, 1, 12, 0);
        QTest::newRow("today") << midYear << msInBerlin(2025, 6, 1, 9, 5) << "09:05";
        QTest::newRow("yesterday") << midYear << msInBerlin(2025, 5, 31, 9, 5) << "Yesterday";
        QTest::newRow("this year") << midYear << msInBerlin(2025, 3, 7, 9, 5) << "7/3";
        QTest::newRow("last year") << midYear << msInBerlin(2024, 3, 7, 9, 5) << "7/3/2024";
        // A date must match in its year too before it counts as today; otherwise this would read
        // 12:00.
        QTest::newRow("the same day a year ago")
            << midYear << msInBerlin(2024, 6, 1, 12, 0) << "1/6/2024";
        QTest::newRow("long ago") << midYear << msInBerlin(1999, 12, 31, 23, 0) << "31/12/1999";
        QTest::newRow("next year") << midYear << msInBerlin(2026, 1, 2, 0, 0) << "2/1/2026";
        const QDateTime newYear = inBerlin(2026, 1, 1, 0, 10);
        // "Yesterday" is decided before the year is looked at, so New Year's Eve needs no date;
        // the day before it does.
        QTest::newRow("yesterday was last year")
            << newYear << msInBerlin(2025, 12, 31, 23, 55) << "Yesterday";
        QTest::newRow("two days ago, last year")
            << newYear << msInBerlin(2025, 12, 30, 12, 0) << "30/12/2025";
    }
    void formatFileTime() {
        QFETCH(QDateTime, now);
        QFETCH(qint64, ms);
        QFETCH(QString, text);
        QCOMPARE(::formatFileTime(ms, now), text);
    }

    // Invisible characters that change the direction of text are removed, so a name cannot reorder
    // itself or the words around it. Other characters stay.
    void shownName_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shown");
        const auto u = [](const char16_t *text) { return QString::fromUtf16(text); };
        QTest::newRow("a plain name") << "Ana"
                                      << "Ana";
        QTest::newRow("empty") << ""
                               << "";
        // Left in, U+202E would display the rest of the name backwards: "fdp.exe" would appear as
        // "exe.pdf" and the program would look like a document.
        QTest::newRow("right-to-left override")
            << u(u"invoice\u202Efdp.exe") << QStringLiteral("invoicefdp.exe");
        QTest::newRow("embeddings, override and their end")
            << u(u"\u202Aa\u202Bb\u202Cc\u202Dd\u202E") << QStringLiteral("abcd");
        QTest::newRow("isolates and their end")
            << u(u"\u2066a\u2067b\u2068c\u2069") << QStringLiteral("abc");
        QTest::newRow("marks") << u(u"a\u200Eb\u200Fc\u061Cd") << QStringLiteral("abcd");
        // Only the controls go. Hebrew letters carry their own direction and must come through
        // unchanged.
        QTest::newRow("right-to-left letters stay")
            << u(u"\u05E9\u05DC\u05D5\u05DD Ana") << u(u"\u05E9\u05DC\u05D5\u05DD Ana");
        // U+200D joins the woman and the laptop into one emoji, so removing it would split them in
        // two. It is invisible like the controls but does not change direction.
        QTest::newRow("joiners and emoji stay") << u(u"Bo \U0001F469\u200D\U0001F4BB\u200B")
                                                << u(u"Bo \U0001F469\u200D\U0001F4BB\u200B");
    }
    void shownName() {
        QFETCH(QString, name);
        QFETCH(QString, shown);
        QCOMPARE(::shownName(name), shown);
        // Callers may hold a name that is optional; for one that is present, both overloads must
        // agree.
        QCOMPARE(::shownName(std::optional<QString>(name)), shown);
    }

    // The label is a QVariant so that a row can tell "no label" from an empty text.
    void typingLabel_data() {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<bool>("group");
        QTest::addColumn<QVariant>("label"); // an invalid QVariant: none
        QTest::newRow("nobody") << QStringList() << false << QVariant();
        QTest::newRow("nobody in a group") << QStringList() << true << QVariant();
        // One-to-one the name is left out, as there is only one other person. In a group up to two
        // are named, and from three on they are only counted.
        QTest::newRow("the other person") << QStringList{"Ana"} << false << QVariant("typing…");
        QTest::newRow("one in a group") << QStringList{"Ana"} << true << QVariant("Ana is typing…");
        QTest::newRow("two in a group")
            << QStringList{"Ana", "Bo"} << true << QVariant("Ana and Bo are typing…");
        QTest::newRow("three in a group")
            << QStringList{"Ana", "Bo", "Cy"} << true << QVariant("3 people are typing…");
        // Each name is cleaned before it is put into the sentence; an override left in the first
        // would also turn the words that follow it.
        QTest::newRow("a name that would turn the rest around")
            << QStringList{QString::fromUtf16(u"Ana\u202E"), QString::fromUtf16(u"\u2067Bo")}
            << true << QVariant("Ana and Bo are typing…");
    }
    void typingLabel() {
        QFETCH(QStringList, names);
        QFETCH(bool, group);
        QFETCH(QVariant, label);
        const auto text = ::typingLabel(names, group);
        // Compared first because QCOMPARE returns on a mismatch, so the text is read only when a
        // label was expected and given.
        QCOMPARE(text.has_value(), label.isValid());
        if (text)
            QCOMPARE(*text, label.toString());
    }

    // The largest unit that divides the time evenly wins: weeks, then days. Anything else is given
    // in hours, rounded, and at least one.
    void timerLabel_data() {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("sentence");
        const QString on = QStringLiteral("turned on disappearing messages · ");
        QTest::newRow("one week") << qint64(604800) << "1 week" << on + "1 week";
        QTest::newRow("two weeks") << qint64(2 * 604800) << "2 weeks" << on + "2 weeks";
        QTest::newRow("one day") << qint64(86400) << "1 day" << on + "1 day";
        QTest::newRow("two days") << qint64(2 * 86400) << "2 days" << on + "2 days";
        // Eight days are not a whole number of weeks, so they stay days and are not shortened to
        // "1 week".
        QTest::newRow("eight days") << qint64(8 * 86400) << "8 days" << on + "8 days";
        QTest::newRow("one hour") << qint64(3600) << "1 hour" << on + "1 hour";
        QTest::newRow("two hours") << qint64(7200) << "2 hours" << on + "2 hours";
        // 90,000 seconds are more than a day but not whole days, so the label falls through to
        // hours.
        QTest::newRow("25 hours") << qint64(25 * 3600) << "25 hours" << on + "25 hours";
        QTest::newRow("half an hour") << qint64(1800) << "1 hour" << on + "1 hour";
        // A minute would round to 0 hours; the lower limit of one keeps an active timer from
        // reading as none.
        QTest::newRow("a minute") << qint64(60) << "1 hour" << on + "1 hour";
        QTest::newRow("an hour and a half rounds up")
            << qint64(5400) << "2 hours" << on + "2 hours";
        QTest::newRow("one second") << qint64(1) << "1 hour" << on + "1 hour";
    }
    void timerLabel() {
        QFETCH(qint64, seconds);
        QFETCH(QString, label);
        QFETCH(QString, sentence);
        QCOMPARE(::timerLabel(seconds), label);
        QCOMPARE(::timerSentence(seconds), sentence);
    }

    // Zero and everything below it mean off. The value comes from another device, so a negative
    // one must not end up in a label.
    void timerSentenceWhenOff_data() {
        QTest::addColumn<qint64>("seconds");
        QTest::newRow("off") << qint64(0);
        QTest::newRow("below zero, as a peer may send") << qint64(-3600);
    }
    void timerSentenceWhenOff() {
        QFETCH(qint64, seconds);
        QCOMPARE(::timerSentence(seconds), QStringLiteral("turned off disappearing messages"));
    }

    // A snippet is one line: each line feed becomes one blank, and files are described by an icon
    // and a word or their name.
    void snippetOf_data() {
        QTest::addColumn<Message>("message");
        QTest::addColumn<QString>("snippet");
        const auto text = QStringLiteral("text");
        const auto kindFile = QStringLiteral("file");
        QTest::newRow("two lines") << incoming(text, "first\nsecond") << "first second";
        QTest::newRow("blank lines each become a blank") << incoming(text, "a\n\nb") << "a  b";
        // The edited text replaces the body before line feeds are turned into blanks.
        QTest::newRow("edited") << edited(incoming(text, "old"), "new\ntext") << "new text";
        QTest::newRow("no body") << incoming(text, std::nullopt) << "";
        // Deletion is tested before the kind of file, so nothing of the photo shows through.
        QTest::newRow("deleted photo")
            << deleted(file(incoming(kindFile, std::nullopt), "a.jpg", "image/jpeg"))
            << "Deleted message";
        QTest::newRow("a file name that would turn the rest around")
            << file(incoming(kindFile, std::nullopt), QString::fromUtf16(u"invoice\u202Efdp.exe"),
                    "application/octet-stream")
            << QString::fromUtf16(u"📎 invoicefdp.exe");
        // 65,000 ms are 65 seconds, hence 1:05; the seconds are padded to two digits.
        QTest::newRow("voice message")
            << voice(incoming(text, std::nullopt), 65'000) << "🎤 Voice message (1:05)";
        QTest::newRow("photo") << file(incoming(kindFile, std::nullopt), "a.jpg", "image/jpeg")
                               << "📷 Photo";
        // The declared type is generic here, so the suffix of the name decides that this is a
        // photo.
        QTest::newRow("photo known by its name")
            << file(incoming(kindFile, std::nullopt), "a.png", "application/octet-stream")
            << "📷 Photo";
        // The body "look" does not appear: for a file the snippet tells what it is, not what was
        // written with it.
        QTest::newRow("video") << file(incoming(kindFile, "look"), "clip.mp4", "video/mp4")
                               << "🎬 Video";
        QTest::newRow("document") << file(incoming(kindFile, std::nullopt), "report.pdf",
                                          "application/pdf")
                                  << "📎 report.pdf";
        QTest::newRow("file without a name")
            << file(incoming(kindFile, std::nullopt), std::nullopt, "application/zip") << "📎 File";
        // An empty name counts as none, so the icon is not left without a word after it.
        QTest::newRow("file with an empty name")
            << file(incoming(kindFile, std::nullopt), "", "application/zip") << "📎 File";
        // Only an audio file is a voice message, whatever its body claims.
        QTest::newRow("voice body on a document")
            << file(voice(incoming(text, std::nullopt), 65'000), "x.pdf", "application/pdf")
            << "📎 x.pdf";
    }
    void snippetOf() {
        QFETCH(Message, message);
        QFETCH(QString, snippet);
        QCOMPARE(::snippetOf(message), snippet);
    }

    // Previews differ from snippets: no icons, line feeds kept, and a sender in front where it
    // matters. That is "You: " for own messages, the name in a group, and nothing for the other
    // person one-to-one.
    void previewOf_data() {
        QTest::addColumn<Message>("message");
        QTest::addColumn<bool>("group");
        QTest::addColumn<QString>("preview");
        const auto text = QStringLiteral("text");
        const auto photo = [](Message m) { return file(std::move(m), "a.jpg", "image/jpeg"); };
        const auto kindFile = QStringLiteral("file");
        QTest::newRow("photo from Ana in a group")
            << named(photo(incoming(kindFile, std::nullopt, true)), "Ana") << true << "Ana: Photo";
        QTest::newRow("photo from Ana one-to-one")
            << named(photo(incoming(kindFile, std::nullopt)), "Ana") << false << "Photo";
        QTest::newRow("own voice message")
            << voice(outgoing(text, std::nullopt), 65'000) << false << "You: Voice message (1:05)";
        // The contact is called plain "Ana", so the longer name can only come from the message,
        // which goes first.
        QTest::newRow("name kept with the message")
            << named(incoming(text, "hi", true), "Ana (old name)") << true << "Ana (old name): hi";
        QTest::newRow("name from the contacts") << incoming(text, "hi", true) << true << "Ana: hi";
        // An empty stored name must not hide the one in the contacts, or the preview would begin
        // with a bare colon.
        QTest::newRow("an empty name says nothing")
            << named(incoming(text, "hi", true), "") << true << "Ana: hi";
        QTest::newRow("own text keeps its line feeds")
            << edited(outgoing(text, "old"), "new\ntext") << false << "You: new\ntext";
        QTest::newRow("video in a group")
            << named(file(incoming(kindFile, std::nullopt, true), "c.mov", "video/quicktime"),
                     "Ana")
            << true << "Ana: Video";
        QTest::newRow("file without a name")
            << file(incoming(kindFile, std::nullopt, true), std::nullopt, "application/zip") << true
            << "Ana: File";
        // Both the sender and the file name are cleaned. The sender comes first, so an override in
        // it would turn the whole line.
        QTest::newRow("a file name and a sender that would turn the rest around")
            << named(file(incoming(kindFile, std::nullopt, true),
                          QString::fromUtf16(u"invoice\u202Efdp.exe"), "application/x-msdownload"),
                     QString::fromUtf16(u"\u202EAna"))
            << true << "Ana: invoicefdp.exe";
        // An event's body continues the sentence begun by the name, so no colon stands between
        // them.
        QTest::newRow("group event") << incoming(QStringLiteral("event"), "created the group", true)
                                     << true << "Ana created the group";
        // The body holds the seconds as text. Timer changes name who made them even one-to-one,
        // unlike ordinary messages.
        QTest::newRow("own timer") << outgoing(QStringLiteral("timer"), "3600") << false
                                   << "You turned on disappearing messages · 1 hour";
        QTest::newRow("timer turned off") << incoming(QStringLiteral("timer"), "0") << false
                                          << "Ana turned off disappearing messages";
        // A body that is no number is treated like 0, so what another device sends cannot leave
        // the sentence unfinished.
        QTest::newRow("timer that is not a number")
            << incoming(QStringLiteral("timer"), "soon") << false
            << "Ana turned off disappearing messages";
        QTest::newRow("own deleted message")
            << deleted(outgoing(text, "x", true)) << true << "You deleted a message";
        QTest::newRow("deleted in a group")
            << deleted(incoming(text, "x", true)) << true << "Message deleted";
        // Call rows carry no sender prefix: direction, result, video and group are all worked into
        // the phrase itself.
        QTest::newRow("own call nobody answered")
            << outgoing(QStringLiteral("call"), callBody("unanswered", false)) << false
            << "Voice call, no answer";
        QTest::newRow("answered group video call")
            << incoming(QStringLiteral("call"), callBody("answered", true), true) << true
            << "Incoming group video call";
    }
    void previewOf() {
        QFETCH(Message, message);
        QFETCH(bool, group);
        QFETCH(QString, preview);
        // The controller is handed over because the sender's name may have to come from its
        // contacts; snippetOf needs only the message.
        QCOMPARE(::previewOf(*controller, message, group), preview);
    }

    // One row checks three results at once: the whole percentage, the fraction from 0 to 1, and
    // the remaining time as text.
    void transfer_data() {
        QTest::addColumn<qint64>("progress");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<double>("speed");
        QTest::addColumn<int>("percent");
        QTest::addColumn<double>("share");
        QTest::addColumn<QString>("left");
        QTest::newRow("half way") << qint64(500) << qint64(1000) << 100.0 << 50 << 0.5 << "5s";
        // 99.9 percent reads 99, so 100 appears only once everything has arrived.
        QTest::newRow("percent rounds down")
            << qint64(999) << qint64(1000) << 1.0 << 99 << 0.999 << "1s";
        // 1000 bytes at 10 per second take 100 seconds, and minutes are rounded down, hence 1 min.
        QTest::newRow("not started") << qint64(0) << qint64(1000) << 10.0 << 0 << 0.0 << "1 min";
        QTest::newRow("complete") << qint64(1000) << qint64(1000) << 10.0 << 100 << 1.0 << "0s";
        // Dividing by a speed of zero gives no usable time, so the text is empty and promises
        // nothing.
        QTest::newRow("no speed known yet") << qint64(10) << qint64(1000) << 0.0 << 1 << 0.01 << "";
        // Without a size there is nothing to divide by: the percentage and share are 0, and
        // nothing counts as left.
        QTest::newRow("no size") << qint64(10) << qint64(0) << 5.0 << 0 << 0.0 << "0s";
        // The size is only what the other side announced, so more may arrive. Percentage and share
        // stop at the top and the time at zero.
        QTest::newRow("more arrived than the peer's size")
            << qint64(1500) << qint64(1000) << 100.0 << 100 << 1.0 << "0s";
        // Multiplying the progress by 100 first would overflow. Going through doubles would not do
        // either: both numbers round to powers of two and give exactly 50, while the true ratio is
        // just below a half. About 4.6e18 bytes at 1e18 per second take 4.6 seconds, shown as 5s.
        QTest::newRow("a size far beyond 64-bit percentages")
            << std::numeric_limits<qint64>::max() / 2 << std::numeric_limits<qint64>::max() << 1e18
            << 49 << 0.5 << "5s";
    }
    void transfer() {
        QFETCH(qint64, progress);
        QFETCH(qint64, size);
        QFETCH(double, speed);
        QFETCH(int, percent);
        QFETCH(double, share);
        QFETCH(QString, left);
        QCOMPARE(transferPercent(progress, size), percent);
        QCOMPARE(transferShare(progress, size), share);
        const double seconds = transferSecondsLeft(progress, size, speed);
        // NaN may stand for an unknown time, but a negative time must not occur.
        QVERIFY(std::isnan(seconds) || seconds >= 0);
        QCOMPARE(::transferLeft(seconds), left);
    }

    // Seconds round up, so a transfer still running does not say 0s. Minutes and hours round down.
    void transferLeft_data() {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("a fifth of a second") << 0.2 << "1s";
        QTest::newRow("44.2") << 44.2 << "45s";
        QTest::newRow("58.5") << 58.5 << "59s";
        // Rounding comes before the choice of unit: 59.5 becomes 60 and so a minute, where the
        // other order would print "60s".
        QTest::newRow("59.5 rounds up to a minute") << 59.5 << "1 min";
        QTest::newRow("150") << 150.0 << "2 min";
        QTest::newRow("3599") << 3599.0 << "59 min";
        QTest::newRow("one hour") << 3600.0 << "1 h 0 min";
        // The minutes are shown even when they are 0. For 3930 seconds, 330 remain after the hour,
        // which is 5 whole minutes.
        QTest::newRow("3930") << 3930.0 << "1 h 5 min";
        QTest::newRow("7501") << 7501.0 << "2 h 5 min";
        QTest::newRow("nothing left") << 0.0 << "0s";
        // Times at or below zero both read 0s, while those that are not finite give no text.
        QTest::newRow("below zero") << -3.0 << "0s";
        QTest::newRow("no speed") << std::nan("") << "";
        QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << "";
    }
    void transferLeft() {
        QFETCH(double, seconds);
        QFETCH(QString, text);
        QCOMPARE(::transferLeft(seconds), text);
    }

    // A count with its noun: the singular for one alone.
    void counted_data() {
        QTest::addColumn<qint64>("n");
        QTest::addColumn<QString>("text");
        QTest::newRow("none") << qint64(0) << "0 messages";
        QTest::newRow("one") << qint64(1) << "1 message";
        QTest::newRow("two") << qint64(2) << "2 messages";
        QTest::newRow("eleven") << qint64(11) << "11 messages";
        // Only exactly one takes the singular; numbers that merely end in 1 do not.
        QTest::newRow("twenty-one") << qint64(21) << "21 messages";
    }
    void counted() {
        QFETCH(qint64, n);
        QFETCH(QString, text);
        QCOMPARE(::counted(n, QStringLiteral("message"), QStringLiteral("messages")), text);
    }

    // What a screen writes, run by a QML engine against the real controller.
    void fromQml_data() {
        // Each expression is pasted into a small QML object by the test below, so a row covers the
        // conversion of arguments and results between C++ and script as well.
        QTest::addColumn<QString>("expression");
        QTest::addColumn<QVariant>("result");
        QTest::newRow("bytes") << "Format.formatBytes(1150000)" << QVariant("1.2 MB");
        QTest::newRow("real bytes") << "Format.formatBytes(2500.4)" << QVariant("3 KB");
        QTest::newRow("full time in the device's zone")
            << QStringLiteral("Format.formatFullTime(%1)").arg(msInBerlin(2025, 3, 7, 9, 5))
            << QVariant("7 Mar 2025, 09:05");
        // With no second argument the real clock is used, so the row picks a date in the past
        // whose text does not depend on when the test runs.
        QTest::newRow("list time long ago")
            << QStringLiteral("Format.formatTime(%1)").arg(msInBerlin(2024, 3, 7, 9, 5))
            << QVariant("7/3");
        // The clock may also be given from script, as milliseconds like the time itself.
        QTest::newRow("list time on a given clock") << QStringLiteral("Format.formatTime(%1, %2)")
                                                           .arg(msInBerlin(2025, 3, 6, 23, 50))
                                                           .arg(msInBerlin(2025, 3, 7, 0, 5))
                                                    << QVariant("Yesterday");
        // Compared inside the script, because the point is that it receives null itself and not
        // undefined or an empty string.
        QTest::newRow("nobody typing is null")
            << "Format.typingLabel([], true) === null" << QVariant(true);
        QTest::newRow("typing") << "Format.typingLabel(['Ana', 'Bo'], true)"
                                << QVariant("Ana and Bo are typing…");
        QTest::newRow("timer") << "Format.timerLabel(604800)" << QVariant("1 week");
        QTest::newRow("timer sentence")
            << "Format.timerSentence(3600)" << QVariant("turned on disappearing messages · 1 hour");
        QTest::newRow("preview") << "Format.previewOf(controller, 'photo', true)"
                                 << QVariant("Ana: Photo");
        QTest::newRow("snippet") << "Format.snippetOf(controller, 'photo')" << QVariant("📷 Photo");
        // The doubled backslash leaves the escape for the script to decode, so the override first
        // exists inside the QML engine.
        QTest::newRow("shown name")
            << "Format.shownName('invoice\\u202Efdp.exe')" << QVariant("invoicefdp.exe");
        // Script passes a message's id, not the message. An id the controller does not hold gives
        // an empty text and no error.
        QTest::newRow("message not on this device")
            << "Format.snippetOf(controller, 'gone')" << QVariant("");
        // A screen's binding may run while its controller is still null, so that too must give an
        // empty text.
        QTest::newRow("no controller") << "Format.previewOf(null, 'photo', true)" << QVariant("");
        QTest::newRow("percent") << "Format.transferPercent(1500, 1000)" << QVariant(100);
        QTest::newRow("share") << "Format.transferShare(250, 1000)" << QVariant(0.25);
        // 5950 bytes at 100 per second are 59.5 seconds, which rounds up to a minute. The number
        // passes through script between the two calls.
        QTest::newRow("time left")
            << "Format.transferLeft(Format.transferSecondsLeft(0, 5950, 100))" << QVariant("1 min");
        QTest::newRow("no people")
            << "Format.counted(0, 'person', 'people')" << QVariant("0 people");
        QTest::newRow("one person")
            << "Format.counted(1, 'person', 'people')" << QVariant("1 person");
        QTest::newRow("two people")
            << "Format.counted(2, 'person', 'people')" << QVariant("2 people");
        // The unknown time has to survive the trip through script as well, and still end as an
        // empty text.
        QTest::newRow("no time left without a speed")
            << "Format.transferLeft(Format.transferSecondsLeft(0, 5950, 0))" << QVariant("");
    }
    void fromQml() {
        QFETCH(QString, expression);
        QFETCH(QVariant, result);
        // Stored under the id "photo", which the preview and snippet rows look up.
        auto photo = std::make_shared<Message>(
            named(file(incoming("file", std::nullopt, true), "a.jpg", "image/jpeg"), "Ana"));
        photo->id = QStringLiteral("photo");
        controller->messages.insert(photo->id, photo);

        QQmlEngine engine;
        // The Tolvia.Conversation module is built into the resources, so the engine must search
        // there for the import.
        engine.addImportPath(QStringLiteral("qrc:/"));
        QQmlComponent component(&engine);
        component.setData("import QtQml\n"
                          "import Tolvia.Conversation\n"
                          "QtObject {\n"
                          "    required property QtObject controller\n"
                          "    readonly property var result: " +
                              expression.toUtf8() + "\n}\n",
                          QUrl("qrc:/FormatCheck.qml"));
        // The controller is a required property, so it has to be supplied while the object is
        // created; setting it afterwards would be too late. On failure the pointer is null and the
        // component holds the reason. Declared last, the object is destroyed before the component
        // and the engine.
        std::unique_ptr<QObject> object(component.createWithInitialProperties(
            {{"controller", QVariant::fromValue<QObject *>(controller.get())}}));
        QVERIFY2(object, qPrintable(component.errorString()));
        QCOMPARE(object->property("result"), result);
        controller->messages.remove(photo->id);
    }
};

// Written out in place of a QTEST_MAIN macro because the environment must be set before the
// application is constructed.
int main(int argc, char **argv) {
    // Local time is the device's zone; the tests fix it to one with summer time.
    qputenv("TZ", "Europe/Berlin");
    // Makes the C library read TZ again, so local time follows the new value.
    tzset();
    // Lets the tests run on a machine without a display. Qt reads the variable while
    // QGuiApplication is constructed, so it has to be set before that.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    TestDisplayFormat test;
    // Records where this source lies, as the standard test macros do, so that Qt Test can find
    // files relative to it.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_display_format.moc"
