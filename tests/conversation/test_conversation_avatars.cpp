// The avatar's initials and colours, and the image functions of the profile photo.
#include "conversation/avatar.h"
#include "conversation/photo.h"
#include "test_env.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QPainter>
#include <QtEndian>
#include <QtTest>

#include <optional>

Q_DECLARE_METATYPE(std::optional<QSize>)

namespace {
QByteArray encoded(const QImage &image, const char *format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// Two halves side by side: `left` and `right`.
QImage halves(int width, int height, QColor left, QColor right) {
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(right);
    QPainter(&image).fillRect(0, 0, width / 2, height, left);
    return image;
}

quint32 crc32(const QByteArray &bytes) {
    quint32 crc = 0xFFFFFFFF;
    for (const char byte : bytes) {
        crc ^= quint8(byte);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A real one-pixel PNG whose header claims `side` × `side` pixels, with a correct checksum, so
// that only its size stands in the way of decoding it.
QByteArray claimingPng(quint32 side) {
    QImage pixel(1, 1, QImage::Format_ARGB32);
    pixel.fill(Qt::red);
    QByteArray png = encoded(pixel, "PNG");
    qToBigEndian(side, png.data() + 16);
    qToBigEndian(side, png.data() + 20);
    qToBigEndian(crc32(png.mid(12, 17)), png.data() + 29);
    return png;
}

// A JPEG whose pixels are stored as they are and whose EXIF orientation says "turn a quarter
// clockwise to show".
QByteArray turnedJpeg(const QImage &stored) {
    QByteArray jpeg = encoded(stored, "JPG");
    const QByteArray tiff = QByteArray::fromHex("4d4d002a00000008"
                                                "0001"
                                                "011200030000000100060000"
                                                "00000000");
    QByteArray app1 = QByteArray::fromHex("ffe1");
    const QByteArray body = QByteArray("Exif\0\0", 6) + tiff;
    char length[2];
    qToBigEndian(quint16(body.size() + 2), length);
    app1 += QByteArray(length, 2) + body;
    // After the start of image and the JFIF segment that Qt writes first.
    const int app0Length = (quint8(jpeg[4]) << 8) | quint8(jpeg[5]);
    jpeg.insert(4 + app0Length, app1);
    return jpeg;
}

QImage decoded(const QByteArray &bytes) {
    return QImage::fromData(bytes);
}
} // namespace

class TestAvatars : public QObject {
    Q_OBJECT

private slots:
    void initials_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("initials");
        QTest::newRow("empty") << ""
                               << "?";
        QTest::newRow("blanks only") << " \t\n  "
                                     << "?";
        QTest::newRow("one word") << "ana"
                                  << "A";
        QTest::newRow("two words") << "ana maria"
                                   << "AM";
        QTest::newRow("three words") << "ana maria lopez"
                                     << "AM";
        QTest::newRow("second word without a letter") << "Ana 2"
                                                      << "A";
        QTest::newRow("runs of blanks") << "  ana \t  maria  "
                                        << "AM";
        QTest::newRow("accents") << "élodie durand"
                                 << "ÉD";
        // A base letter with a combining accent is one character, kept whole.
        QTest::newRow("combining mark") << "e\u0301lodie o\u0308zil"
                                        << "E\u0301O\u0308";
        // A flag is two code points and a family several joined ones: each one character.
        QTest::newRow("emoji first") << "\U0001F1EB\U0001F1F7 paris"
                                     << "\U0001F1EB\U0001F1F7P";
        QTest::newRow("emoji second") << "Ana \U0001F468\u200D\U0001F469\u200D\U0001F467"
                                      << "A";
        QTest::newRow("full upper-casing") << "ßen"
                                           << "SS";
        QTest::newRow("letters beyond Latin") << "ǆemal čolić"
                                              << "ǄČ";
    }
    void initials() {
        QFETCH(QString, name);
        QFETCH(QString, initials);
        QCOMPARE(Avatar::initials(name), initials);
    }

    void colorFor_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<uint>("colour");
        QTest::newRow("empty") << "" << 0xFF00897Bu;
        QTest::newRow("abc") << "abc" << 0xFFF4511Eu;
        // Long enough for the hash to pass 2^31 many times over: it stays in 31 bits.
        QTest::newRow("device id") << "0f1e2d3c4b5a69788796a5b4c3d2e1f0" << 0xFFC0CA33u;
        QTest::newRow("group id") << "g_0123456789" << 0xFF8E24AAu;
    }
    void colorFor() {
        QFETCH(QString, id);
        QFETCH(uint, colour);
        QCOMPARE(Avatar::colorFor(id), colour);
    }

    void thumbnail_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<std::optional<QSize>>("size");
        // Where the red half of the picture shows: on the left, or on top once turned.
        QTest::addColumn<bool>("turned");
        const auto some = [](int w, int h) { return std::optional(QSize(w, h)); };
        QTest::newRow("small, kept as it is")
            << encoded(halves(100, 50, Qt::red, Qt::blue), "PNG") << some(100, 50) << false;
        QTest::newRow("wide, fitted to 320")
            << encoded(halves(4000, 1000, Qt::red, Qt::blue), "PNG") << some(320, 80) << false;
        QTest::newRow("tall JPEG, fitted to 320")
            << encoded(halves(500, 1000, Qt::red, Qt::blue), "JPG") << some(160, 320) << false;
        QTest::newRow("turned by its EXIF orientation")
            << turnedJpeg(halves(640, 320, Qt::red, Qt::blue)) << some(160, 320) << true;
        QTest::newRow("not an image")
            << QByteArray("hello, this is text") << std::optional<QSize>() << false;
        QTest::newRow("nothing") << QByteArray() << std::optional<QSize>() << false;
        QTest::newRow("cut short") << encoded(halves(400, 400, Qt::red, Qt::blue), "PNG").left(200)
                                   << std::optional<QSize>() << false;
        QTest::newRow("header claims 100000 x 100000")
            << claimingPng(100000) << std::optional<QSize>() << false;
    }
    void thumbnail() {
        QFETCH(QByteArray, bytes);
        QFETCH(std::optional<QSize>, size);
        QFETCH(bool, turned);
        const std::optional<QByteArray> png = await(photo::makeThumbnail(bytes));
        QCOMPARE(png.has_value(), size.has_value());
        if (!png)
            return;
        QVERIFY(png->startsWith("\x89PNG"));
        const QImage image = decoded(*png);
        QCOMPARE(image.size(), *size);
        const int w = image.width();
        const int h = image.height();
        const QRgb lead = turned ? image.pixel(w / 2, 2) : image.pixel(2, h / 2);
        const QRgb tail = turned ? image.pixel(w / 2, h - 3) : image.pixel(w - 3, h / 2);
        QVERIFY2(qRed(lead) > 200 && qBlue(lead) < 60, "the red half first");
        QVERIFY2(qBlue(tail) > 200 && qRed(tail) < 60, "the blue half last");
    }

    void crop_data() {
        QTest::addColumn<QRectF>("rect");
        QTest::addColumn<QColor>("left");
        QTest::addColumn<QColor>("right");
        // The image: 400 x 300, red on the left half, blue on the right.
        QTest::newRow("inside the red half")
            << QRectF(0, 0, 200, 200) << QColor(Qt::red) << QColor(Qt::red);
        QTest::newRow("across the middle")
            << QRectF(100, 50, 200, 200) << QColor(Qt::red) << QColor(Qt::blue);
        QTest::newRow("half beyond the left edge")
            << QRectF(-100, 0, 200, 200) << QColor(Qt::transparent) << QColor(Qt::red);
        QTest::newRow("larger than the image, scaled down")
            << QRectF(0, -50, 400, 400) << QColor(Qt::red) << QColor(Qt::blue);
    }
    void crop() {
        QFETCH(QRectF, rect);
        QFETCH(QColor, left);
        QFETCH(QColor, right);
        const QImage image = halves(400, 300, Qt::red, Qt::blue);
        const QByteArray png = await(photo::cropToPng(image, rect));
        QVERIFY(png.startsWith("\x89PNG"));
        const QImage picture = decoded(png).convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(picture.size(), QSize(256, 256));
        QCOMPARE(QColor::fromRgba(picture.pixel(20, 128)), left);
        QCOMPARE(QColor::fromRgba(picture.pixel(235, 128)), right);
    }

    // Decoding at full size, as the crop screen does, is held to the allocation limit.
    void fullSizeDecodeLimited() {
        QString error;
        QVERIFY(photo::decode(claimingPng(10000), 0, &error).isNull());
        QVERIFY(!error.isEmpty());
        QCOMPARE(photo::decode(encoded(halves(300, 200, Qt::red, Qt::blue), "PNG"), 0).size(),
                 QSize(300, 200));
    }

    void cropOfNothing() {
        QVERIFY(photo::cropToPngNow(QImage(), QRectF(0, 0, 10, 10)).isEmpty());
        QVERIFY(photo::cropToPngNow(halves(10, 10, Qt::red, Qt::blue), QRectF()).isEmpty());
    }

    // A photo picked for the profile picture is at most 1024 x 1024; what does not decode is
    // handed on unchanged for the crop screen to refuse.
    void picked() {
        const QImage big =
            decoded(photo::limitPicked(encoded(halves(3000, 1500, Qt::red, Qt::blue), "PNG")));
        QCOMPARE(big.size(), QSize(1024, 512));
        const QByteArray small = encoded(halves(300, 200, Qt::red, Qt::blue), "PNG");
        QCOMPARE(decoded(photo::limitPicked(small)).size(), QSize(300, 200));
        QCOMPARE(photo::limitPicked("junk"), QByteArray("junk"));
    }
};

QTEST_MAIN(TestAvatars)
#include "test_conversation_avatars.moc"
