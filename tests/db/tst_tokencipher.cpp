/*
 * Tests the cipher by making tokens and opening them again with openToken under the same key. A
 * token holds two leading bytes, a random byte, a two-byte checksum and then the data, plain or
 * compressed. Because of the random byte the tests compare sizes, opened fields and relations
 * between bytes, not whole expected tokens. The string hash, the Base64 form and the random source
 * are checked on their own.
 */
#include "tokencipher.h"
#include "tokenreader.h"

#include <QSet>
#include <QThread>
#include <QtTest>

namespace {

// A text whose level-9 compressed form is exactly as long as the text itself.
QByteArray textCompressingToSameLength()
{
    // The repeated part compresses well and the tail badly, so varying both lengths lets the two
    // sizes meet. The size of qCompress includes the four-byte length it puts in front.
    for (int repeats = 1; repeats < 64; ++repeats) {
        for (int tail = 0; tail < 64; ++tail) {
            QByteArray text = QByteArray("abcd").repeated(repeats);
            // Steps of 7 modulo 26 give 26 different letters before one returns; with repeats at 1
            // the tail starts B, I, P.
            for (int i = 0; i < tail; ++i)
                text.append(char('A' + (i * 7 + repeats) % 26));
            if (qCompress(text, 9).size() == text.size())
                return text;
        }
    }
    // Empty means that the search failed, which the caller must check before using the text.
    return QByteArray();
}

} // namespace

class TestTokenCipher : public QObject
{
    Q_OBJECT

private slots:
    void rowKey_data();
    void rowKey();
    void layout_data();
    void layout();
    void sameLengthCompressionIsNotUsed();
    void zeroKeyOnlyChains();
    void equalRandomBytesGiveEqualTokens();
    void textForm();
    void randomNumbers();
};

void TestTokenCipher::rowKey_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("key");
    QTest::newRow("abc") << "abc" << Q_INT64_C(7419588093795856616);
    QTest::newRow("empty") << "" << Q_INT64_C(4439851323553804410);
}

void TestTokenCipher::rowKey()
{
    QFETCH(QString, text);
    QFETCH(qint64, key);
    QCOMPARE(TokenCipher::stringToHash(text), key);
    QCOMPARE(TokenCipher::stringToHash(text), key); // no seed, no state
}

void TestTokenCipher::layout_data()
{
    QTest::addColumn<QByteArray>("plaintext");
    QTest::addColumn<quint64>("key");
    QTest::addColumn<bool>("compressed");
    // A size of -1 means the row fixes none, as for compressed data, whose length depends on zlib.
    QTest::addColumn<int>("tokenSize");

    QTest::newRow("empty") << QByteArray() << quint64(0x0123456789ABCDEFULL) << false << 5;
    QTest::newRow("14 bytes") << QByteArray("storage:a.mp3!") << quint64(42) << false << 19;
    QTest::newRow("link plaintext") << QString("aG9zdG5hbWVWb2x1bWU=:Urlaub 2019 \u00e4").toUtf8()
                                    << quint64(TokenCipher::stringToHash("secret")) << false << -1;
    QTest::newRow("compressible") << QByteArray("x").repeated(500) << quint64(0xFFFFFFFFFFFFFFFFULL) << true << -1;
}

void TestTokenCipher::layout()
{
    QFETCH(QByteArray, plaintext);
    QFETCH(quint64, key);
    QFETCH(bool, compressed);
    QFETCH(int, tokenSize);

    const QByteArray token = TokenCipher(key).encryptToByteArray(plaintext);
    if (tokenSize >= 0)
        QCOMPARE(token.size(), tokenSize);
    const OpenedToken opened = openToken(token, key);
    QCOMPARE(opened.version, quint8(0x03));
    // Bit 0 tells compressed data from plain; bit 1 is set in both cases.
    QCOMPARE(opened.flags, quint8(compressed ? 0x03 : 0x02));
    // The checksum covers the data as stored, so for a compressed token it is taken after
    // compression.
    QCOMPARE(opened.checksum, qChecksum(opened.data.constData(), uint(opened.data.size())));
    if (compressed) {
        QVERIFY(opened.data.size() < plaintext.size());
        QCOMPARE(qUncompress(opened.data), plaintext);
    } else {
        QCOMPARE(opened.data, plaintext);
        // For the 14-byte row this is 2 + 3 + 14 = 19, the size given in the table.
        QCOMPARE(token.size(), 2 + 3 + plaintext.size());
    }
    if (plaintext.isEmpty())
        QCOMPARE(opened.checksum, quint16(0));
}

void TestTokenCipher::sameLengthCompressionIsNotUsed()
{
    const QByteArray text = textCompressingToSameLength();
    QVERIFY2(!text.isEmpty(), "no text of equal compressed length found");
    const QByteArray token = TokenCipher(7).encryptToByteArray(text);
    const OpenedToken opened = openToken(token, 7);
    // Compression must save at least one byte to be used; at equal length the text is stored as it
    // is.
    QCOMPARE(opened.flags, quint8(0x02));
    QCOMPARE(opened.data, text);
}

// With a key of 0 every byte is only XORed with the enciphered byte before it.
void TestTokenCipher::zeroKeyOnlyChains()
{
    const QByteArray token = TokenCipher(0).encryptToByteArray("ab");
    QCOMPARE(token.size(), 7);
    // No enciphered byte precedes the random byte, so with key 0 it stands in the token unchanged.
    const quint8 r = quint8(token.at(2));
    const quint16 crc = qChecksum("ab", 2);
    QCOMPARE(quint8(token.at(3)), quint8((crc >> 8) ^ r));
    QCOMPARE(quint8(token.at(4)), quint8((crc & 0xFF) ^ quint8(token.at(3))));
    // If byte 4 were 0x10, 'a' (0x61) would give 0x71 here, and 'b' (0x62) would then give 0x13.
    QCOMPARE(quint8(token.at(5)), quint8('a' ^ quint8(token.at(4))));
    QCOMPARE(quint8(token.at(6)), quint8('b' ^ quint8(token.at(5))));
}

void TestTokenCipher::equalRandomBytesGiveEqualTokens()
{
    const quint64 key = 0xDEADBEEFCAFEF00DULL;
    const TokenCipher cipher(key);
    QHash<quint8, QByteArray> byRandom;
    int pairs = 0;
    int different = 0;
    // A byte has 256 values, so 400 tokens must repeat at least 144 of them.
    for (int i = 0; i < 400; ++i) {
        const QByteArray token = cipher.encryptToByteArray("storage:holiday.jpg");
        const quint8 random = openToken(token, key).randomByte;
        if (byRandom.contains(random)) {
            QCOMPARE(token, byRandom.value(random));
            ++pairs;
        } else {
            if (!byRandom.isEmpty() && token != byRandom.begin().value())
                ++different;
            byRandom.insert(random, token);
        }
    }
    QVERIFY(pairs > 0);
    QVERIFY(byRandom.size() > 100); // the random byte really varies
    QVERIFY(different > 0);
}

void TestTokenCipher::textForm()
{
    const QString empty = TokenCipher(1).encryptToString(QString());
    // Five bytes leave a Base64 group of two, hence 8 characters and one '='. The 19 bytes below
    // leave a group of one, hence 28 and two.
    QCOMPARE(empty.size(), 8);
    QVERIFY(empty.endsWith('=') && !empty.endsWith("=="));

    const QString fourteen = TokenCipher(1).encryptToString("storage:a.mp3!");
    QCOMPARE(fourteen.size(), 28);
    QVERIFY(fourteen.endsWith("=="));

    const QString text = "storage:\u00fcber.txt";
    const QString token = TokenCipher(9).encryptToString(text);
    const QByteArray bytes = QByteArray::fromBase64(token.toLatin1());
    // fromBase64 skips characters it does not know, so only encoding again shows a wrong alphabet
    // or missing padding.
    QCOMPARE(bytes.toBase64(), token.toLatin1()); // standard alphabet, padded
    QCOMPARE(openToken(bytes, 9).data, text.toUtf8());
}

void TestTokenCipher::randomNumbers()
{
    QSet<int> seen;
    for (int i = 0; i < 200; ++i) {
        const int value = TokenCipher::rand();
        QVERIFY(value >= 0);
        seen.insert(value);
    }
    // Up to nine repeated draws are tolerated, since random values may coincide.
    QVERIFY(seen.size() > 190);

    // A thread that never made a cipher still draws a varied sequence.
    QSet<int> fromThread;
    QThread *thread = QThread::create([&fromThread] {
        for (int i = 0; i < 50; ++i)
            fromThread.insert(TokenCipher::rand());
    });
    thread->start();
    // The lambda fills fromThread by reference, so the thread must have ended before the set is
    // read.
    QVERIFY(thread->wait(10000));
    delete thread;
    QVERIFY(fromThread.size() > 45);
}

QTEST_GUILESS_MAIN(TestTokenCipher)
#include "tst_tokencipher.moc"
