#ifndef TOKENREADER_H
#define TOKENREADER_H

#include <QByteArray>

// Reads a link token back: the product only enciphers, the tests check what
// it made.
struct OpenedToken
{
    quint8 version = 0;
    quint8 flags = 0;
    quint8 randomByte = 0;
    quint16 checksum = 0;
    QByteArray data; // as stored in the body (compressed when flagged)
};

inline OpenedToken openToken(const QByteArray &token, quint64 key)
{
    OpenedToken opened;
    if (token.size() < 5)
        return opened;
    opened.version = quint8(token.at(0));
    opened.flags = quint8(token.at(1));
    QByteArray body = token.mid(2);
    char previous = 0;
    for (int i = 0; i < body.size(); ++i) {
        const char enciphered = body.at(i);
        body[i] = char(enciphered ^ char((key >> (8 * (i % 8))) & 0xFF) ^ previous);
        previous = enciphered;
    }
    opened.randomByte = quint8(body.at(0));
    opened.checksum = quint16((quint8(body.at(1)) << 8) | quint8(body.at(2)));
    opened.data = body.mid(3);
    return opened;
}

#endif // TOKENREADER_H
