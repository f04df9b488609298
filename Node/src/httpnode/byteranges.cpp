/*
 * Turns a Range header's value and a resource's size into a plan of byte spans. The value is split
 * at commas, each piece is resolved against the size, and the pieces that name existing bytes are
 * kept in order. No header, too many pieces or too many bytes in all fall back to the whole
 * resource.
 */
#include "byteranges.h"

#include <QDebug>
#include <QStringList>

#include <limits>

namespace ByteRanges {

namespace {

const QString kUnit = QStringLiteral("bytes=");

// A decimal position; numbers too large for 64 bits stand for "beyond any
// resource" rather than failing, as a client may well send them.
bool parsePosition(const QString &text, qint64 *value)
{
    const QString digits = text.trimmed();
    if (digits.isEmpty())
        return false;
    constexpr qint64 kMax = std::numeric_limits<qint64>::max();
    qint64 number = 0;
    for (const QChar c : digits) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
        const int digit = c.unicode() - '0';
        // The test comes before the multiplication, so nothing overflows; once at the maximum,
        // further digits leave it there.
        number = number > (kMax - digit) / 10 ? kMax : number * 10 + digit;
    }
    *value = number;
    return true;
}

Plan whole(qint64 size)
{
    Plan result;
    result.type = Whole;
    // For size 0 this is the span 0 to -1, whose length is 0.
    result.spans.append(Span{0, size - 1});
    return result;
}

} // namespace

bool isValid(qint64 start, qint64 end, qint64 size)
{
    return start >= 0 && end >= start && size >= 1 && end < size;
}

bool parsePiece(const QString &piece, qint64 size, Span *span)
{
    const QStringList parts = piece.split(QLatin1Char('-'));
    // "5" gives one part and "1-2-3" three; both are refused.
    if (parts.size() != 2)
        return false;
    const bool noFirst = parts.at(0).trimmed().isEmpty();
    const bool noLast = parts.at(1).trimmed().isEmpty();
    if (noFirst && noLast)
        return false;
    qint64 first = 0;
    qint64 last = 0;
    if (!noFirst && !parsePosition(parts.at(0), &first))
        return false;
    if (!noLast && !parsePosition(parts.at(1), &last))
        return false;

    Span result;
    if (noFirst) {
        // The last N bytes; more than the resource holds is all of it.
        result.start = last >= size ? 0 : size - last;
        result.end = size - 1;
    } else {
        result.start = first;
        // With size 1000, both "900-" and "900-5000" end at 999.
        result.end = noLast || last >= size ? size - 1 : last;
    }
    if (!isValid(result.start, result.end, size))
        return false;
    *span = result;
    return true;
}

Plan plan(const QString &rangeValue, qint64 size)
{
    const QString value = rangeValue.trimmed();
    if (value.isEmpty())
        return whole(size);
    if (!value.startsWith(kUnit, Qt::CaseInsensitive)) {
        Plan refused;
        refused.type = Unsatisfiable;
        return refused;
    }

    QStringList pieces;
    for (const QString &piece : value.mid(kUnit.size()).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        if (!piece.trimmed().isEmpty())
            pieces.append(piece);
        // Checked while collecting, so a long list is given up at the first piece too many.
        if (pieces.size() > kMaxPieces)
            return whole(size);
    }

    Plan result;
    qint64 total = 0;
    for (const QString &piece : qAsConst(pieces)) {
        Span span;
        if (!parsePiece(piece, size, &span)) {
            // A bad piece is skipped and the others still count.
            qDebug() << "Bad range string: " << piece;
            continue;
        }
        // Overlapping pieces that add up to more than the resource.
        if (span.length() > size - total)
            return whole(size);
        total += span.length();
        result.spans.append(span);
    }
    if (result.spans.isEmpty())
        result.type = Unsatisfiable;
    else
        result.type = result.spans.size() == 1 ? SingleRange : MultiRange;
    return result;
}

QByteArray contentRange(const Span &span, qint64 size)
{
    return QByteArrayLiteral("bytes ") + QByteArray::number(span.start) + '-' + QByteArray::number(span.end) + '/'
           + QByteArray::number(size);
}

} // namespace ByteRanges
