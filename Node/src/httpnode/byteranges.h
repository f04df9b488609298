#ifndef BYTERANGES_H
#define BYTERANGES_H

#include <QByteArray>
#include <QList>
#include <QString>

// What a "Range" header asks of a resource of a given size, decided without
// touching the resource.
namespace ByteRanges {

enum RequestGetType {
    Initial = 0,
    Whole = 1,
    SingleRange = 2,
    MultiRange = 3,
    Unsatisfiable = 4
};

// Beyond this many pieces, or more bytes in all than the resource holds,
// the whole resource is sent once: a short header must not make the server
// send a file over and over.
constexpr int kMaxPieces = 16;

// The bytes start to end, both included.
struct Span
{
    qint64 start = 0;
    qint64 end = -1;

    qint64 length() const { return end - start + 1; }
};

struct Plan
{
    int type = Initial;
    // Whole: the one span of the resource (empty for 0 bytes); SingleRange
    // and MultiRange: the satisfiable pieces in header order; else none.
    QList<Span> spans;
};

// 0 <= start <= end < size.
bool isValid(qint64 start, qint64 end, qint64 size);

// One piece of a byte-range set ("0-499", "900-", "-200"); false when it
// names no byte of the resource.
bool parsePiece(const QString &piece, qint64 size, Span *span);

Plan plan(const QString &rangeValue, qint64 size);

// "bytes 0-499/1000"
QByteArray contentRange(const Span &span, qint64 size);

} // namespace ByteRanges

#endif // BYTERANGES_H
