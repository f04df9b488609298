#include "tokencipher.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QRandomGenerator>

namespace {

constexpr char kVersion = 0x03;
constexpr char kFlagCompressed = 0x01;
constexpr char kFlagChecksum = 0x02;
constexpr int kKeyParts = 8;
constexpr int kCompressionLevel = 9;

} // namespace

TokenCipher::TokenCipher(quint64 key)
    : m_key(key)
{
    // The random byte of a token comes from the system generator (see rand),
    // so no per-thread seed is needed here.
    splitKey();
}

void TokenCipher::splitKey()
{
    m_keyParts.clear();
    m_keyParts.reserve(kKeyParts);
    for (int i = 0; i < kKeyParts; ++i)
        m_keyParts.append(char((m_key >> (8 * i)) & 0xFF));
}

QByteArray TokenCipher::encryptToByteArray(QByteArray plaintext) const
{
    char flags = kFlagChecksum;
    const QByteArray compressed = qCompress(plaintext, kCompressionLevel);
    if (compressed.size() < plaintext.size()) {
        plaintext = compressed;
        flags |= kFlagCompressed;
    }

    const quint16 checksum = qChecksum(plaintext.constData(), uint(plaintext.size()));

    QByteArray body;
    body.reserve(3 + plaintext.size());
    body.append(char(rand() & 0xFF));
    body.append(char(checksum >> 8));
    body.append(char(checksum & 0xFF));
    body.append(plaintext);

    // Each byte is chained to the enciphered byte before it.
    char previous = 0;
    for (int i = 0; i < body.size(); ++i) {
        body[i] = char(body[i] ^ m_keyParts[i % kKeyParts] ^ previous);
        previous = body[i];
    }

    QByteArray token;
    token.reserve(2 + body.size());
    token.append(kVersion);
    token.append(flags);
    token.append(body);
    return token;
}

QString TokenCipher::encryptToString(const QString &plaintext) const
{
    return QString::fromLatin1(encryptToByteArray(plaintext.toUtf8()).toBase64());
}

qint64 TokenCipher::stringToHash(const QString &text)
{
    QByteArray utf16le;
    utf16le.reserve(text.size() * 2);
    for (const QChar c : text) {
        utf16le.append(char(c.unicode() & 0xFF));
        utf16le.append(char(c.unicode() >> 8));
    }
    QByteArray digest = QCryptographicHash::hash(utf16le, QCryptographicHash::Md5);
    QDataStream stream(&digest, QIODevice::ReadOnly);
    stream.setByteOrder(QDataStream::BigEndian);
    qint64 a = 0;
    qint64 b = 0;
    stream >> a >> b;
    return a ^ b;
}

int TokenCipher::rand()
{
    // Device ids are login keys and tokens must not be guessable: never a
    // time-seeded sequence.
    return int(QRandomGenerator::system()->generate() & 0x7FFFFFFF);
}
