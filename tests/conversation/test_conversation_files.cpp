// What the chat makes of the files in a conversation: which would run code when opened, the size
// a picture's header gives before it is decoded, and the size it is decoded at. Real files in a
// temporary folder.
#include "file_opener.h"
#include "rounded_picture.h"

#include <QBuffer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QTemporaryDir>
#include <QtTest>

// Most tests here come in pairs: a `_data` slot runs once and fills a table, then its partner runs
// once for each row. Every file lands in `_dir`, which all tests share and which is deleted along
// with this object, so a repeated name overwrites the earlier file.
class TestConversationFiles : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;

    // Closes the file before returning, so the bytes are on disk when the tested code opens the
    // path. A failure ends the whole run through qFatal, since a row without its file would test
    // something else.
    QString write(const QString &name, const QByteArray &bytes, bool executable = false) {
        const QString path = _dir.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            qFatal("cannot write %s", qPrintable(path));
        file.write(bytes);
        file.close();
        // Adds the owner's bit to the existing permissions, so the file stays readable.
        // Overwriting a file keeps its permissions, so a name used with this flag should not be
        // reused by a row that expects none.
        if (executable)
            file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
        return path;
    }

    // The format is passed explicitly and not left to the suffix. A new QImage holds uninitialised
    // pixels, hence the fill; one flat colour also keeps a 4000x3000 PNG small on disk.
    QString picture(const QString &name, QSize size, const char *format) {
        QImage image(size, QImage::Format_RGB32);
        image.fill(Qt::darkGreen);
        const QString path = _dir.filePath(name);
        if (!image.save(path, format))
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

private slots:
    void codeKind_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("executable");
        QTest::addColumn<QString>("kind");
        // The literal is split after \x7f because E is a hex digit and would be read as part of
        // the escape. 7 bytes and 57 zeros make 64, the length of a 64-bit ELF header.
        const QByteArray elf = QByteArray("\x7f"
                                          "ELF\x02\x01\x01",
                                          7) +
                               QByteArray(57, '\0');
        // An empty kind means the file does not count as code. QString compares null and empty as
        // equal, so either answer passes.
        QTest::newRow("a document") << "notes.pdf" << QByteArray("%PDF-1.4\n") << false << "";
        QTest::newRow("plain text") << "notes.txt" << QByteArray("hello\n") << false << "";
        QTest::newRow("a photo") << "garden.jpg" << QByteArray("\xff\xd8\xff\xe0") << false << "";
        QTest::newRow("a shell script")
            << "setup.sh" << QByteArray("#!/bin/sh\nrm -rf ~\n") << false << "shell script";
        QTest::newRow("a desktop entry")
            << "photos.desktop" << QByteArray("[Desktop Entry]\nType=Application\nExec=sh\n")
            << false << "desktop entry";
        // The explicit length keeps the closing zero byte, where a plain C string would end early.
        // The shortcut's bytes below need it even more: without it only the L would remain.
        QTest::newRow("a Windows program")
            << "invoice.exe" << QByteArray("MZ\x90\x00", 4) << false << "DOS/Windows executable";
        QTest::newRow("a Python script")
            << "tool.py" << QByteArray("import os\n") << false << "Python script";
        QTest::newRow("a batch file")
            << "run.bat" << QByteArray("@echo off\n") << false << "Windows batch file";
        QTest::newRow("a shortcut")
            << "Photos.lnk" << QByteArray("L\0\0\0", 4) << false << "Windows shortcut";
        QTest::newRow("a Java archive")
            << "game.jar" << QByteArray("PK\x03\x04", 4) << false << "Java archive";
        QTest::newRow("a program named as text") << "readme.txt" << elf << false << "executable";
        QTest::newRow("a program without a name's type") << "tool" << elf << false << "executable";
        // A sender may call anything a photo: the name and the bytes tell what it is.
        QTest::newRow("a desktop entry named as a photo")
            << "beach.png" << QByteArray("[Desktop Entry]\nType=Application\nExec=sh\n") << false
            << "desktop entry";
        QTest::newRow("a script named as a photo")
            << "beach.png" << QByteArray("#!/bin/sh\nrm -rf ~\n") << false << "shell script";
        QTest::newRow("a program named as a photo") << "beach.jpg" << elf << false << "executable";
        // Neither the suffix nor the content says code here; the permission bit alone must yield
        // "program".
        QTest::newRow("any file with the executable bit")
            << "list.dat" << QByteArray("just data") << true << "program";
    }
    void codeKind() {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QFETCH(bool, executable);
        QFETCH(QString, kind);
        const QString path = write(name, bytes, executable);
        const QString found = codeKindOf(path);
        // The shared MIME database words a few types its own way; what matters is that it runs.
        if (kind == QLatin1String("executable") || kind == QLatin1String("DOS/Windows executable"))
            QVERIFY2(!found.isEmpty(), qPrintable(name));
        else
            QCOMPARE(found, kind);
    }

    // The name alone is enough: a program not yet on this device is named from its file name.
    void codeKindOfAFileStillToCome() {
        // Neither file is written, so there are no bytes or permissions to go by.
        QCOMPARE(codeKindOf(_dir.filePath("later.sh")), QStringLiteral("shell script"));
        QCOMPARE(codeKindOf(_dir.filePath("later.png")), QString());
    }

    void pictureSize_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QSize>("size");
        // The pictures are written while the table is built, before the first row runs. Unequal
        // sides make a swapped width and height show up.
        QTest::newRow("jpeg") << picture("wide.jpg", {640, 420}, "JPG") << QSize(640, 420);
        QTest::newRow("png") << picture("tall.png", {300, 900}, "PNG") << QSize(300, 900);
        // QSize() is -1 by -1, an invalid size and not an empty one of 0 by 0. All three failing
        // rows expect it.
        QTest::newRow("not a picture") << write("fake.png", "not a picture") << QSize();
        QTest::newRow("no file") << _dir.filePath("missing.jpg") << QSize();
        QTest::newRow("no path") << QString() << QSize();
    }
    void pictureSize() {
        QFETCH(QString, path);
        QFETCH(QSize, size);
        QCOMPARE(pictureSizeOf(path), size);
    }

    // Decoded to cover the box it is shown in, never at more than its own size.
    void decodedAtTheSizeShown_data() {
        QTest::addColumn<QSize>("file");
        QTest::addColumn<QSize>("shown");
        QTest::addColumn<QSize>("decoded");
        QTest::newRow("large photo, small box")
            << QSize(4000, 3000) << QSize(240, 180) << QSize(240, 180);
        // Covering takes the larger of the two scales: 240/4000 is 0.06 and 240/2000 is 0.12, so
        // 0.12 gives 480x240 and the width overhangs the box.
        QTest::newRow("box of another shape: covered")
            << QSize(4000, 2000) << QSize(240, 240) << QSize(480, 240);
        // Covering this box would need a scale of 2.4, and enlarging is ruled out.
        QTest::newRow("small picture stays its size")
            << QSize(100, 50) << QSize(240, 120) << QSize(100, 50);
    }
    void decodedAtTheSizeShown() {
        QFETCH(QSize, file);
        QFETCH(QSize, shown);
        QFETCH(QSize, decoded);
        // The file's size is part of its name, so each row gets a picture of its own.
        const QString path =
            picture(QStringLiteral("p%1x%2.png").arg(file.width()).arg(file.height()), file, "PNG");
        QCOMPARE(RoundedPicture::decode(path, shown).size(), decoded);
    }

    void aBrokenPictureDecodesToNothing() {
        // The bytes start like a JPEG and then turn to nonsense, so recognising the signature is
        // not enough; the result must be null, not a partly filled picture.
        QVERIFY(RoundedPicture::decode(write("broken.jpg", "\xff\xd8\xff garbage"), {240, 180})
                    .isNull());
    }
};

QTEST_MAIN(TestConversationFiles)
#include "test_conversation_files.moc"
