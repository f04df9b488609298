#ifndef TOKENCIPHER_H
#define TOKENCIPHER_H

#include <QByteArray>
#include <QString>
#include <QVector>

// Turns a short text into an opaque, printable public-link token under a
// 64-bit key. The layout of a token is fixed (peers store and compare them);
// nothing in the system deciphers one.
class TokenCipher
{
public:
    explicit TokenCipher(quint64 key);

    void splitKey();

    QByteArray encryptToByteArray(QByteArray plaintext) const;
    QString encryptToString(const QString &plaintext) const;

    // Row key of the public-link table: the same on every device and run.
    static qint64 stringToHash(const QString &text);

    // The process's source of ids and keys (device ids, link tokens).
    static int rand();

private:
    quint64 m_key;
    QVector<char> m_keyParts;
};

#endif // TOKENCIPHER_H
