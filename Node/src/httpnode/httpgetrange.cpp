/*
 * Turns one byte range of a resource into a readable stream whose exact length is known before
 * anything is read. Both constructors first take size and content type from the resource, then
 * check the range against that size, and only then build the multipart texts, because the
 * Content-Range line needs the final bounds. Read() works from an absolute stream position and
 * keeps no cursor, so the caller has to advance the position by what it got.
 */
#include "httpgetrange.h"

#include "byteranges.h"
#include "cloudresource.h"

#include <QDebug>

#include <algorithm>
#include <limits>

HttpGetRange::HttpGetRange(quint64 start, qint64 end, CloudResource *resource, bool multi, bool last,
                           QObject *parent)
    : QObject(parent)
    , m_start(start)
    , m_end(end)
{
    takeResource(resource);
    // The limit is tested before the cast: a start above the qint64 maximum would otherwise turn
    // negative in qint64(start).
    m_valid = start <= quint64(std::numeric_limits<qint64>::max())
              && ByteRanges::isValid(qint64(start), end, m_resourceSize);
    finish(multi, last);
}

HttpGetRange::HttpGetRange(QString piece, CloudResource *resource, bool multi, bool last, QObject *parent)
    : QObject(parent)
{
    takeResource(resource);
    ByteRanges::Span span;
    m_valid = ByteRanges::parsePiece(piece, m_resourceSize, &span);
    if (m_valid) {
        m_start = quint64(span.start);
        m_end = span.end;
    } else {
        qDebug() << "Bad range string: " << piece;
    }
    finish(multi, last);
}

HttpGetRange::~HttpGetRange() = default;

void HttpGetRange::takeResource(CloudResource *resource)
{
    m_IO = resource;
    m_resourceSize = resource->size();
    m_contentType = resource->getContentType();
}

void HttpGetRange::finish(bool multi, bool last)
{
    if (!m_valid)
        return;
    // Both bounds are inclusive, so 0 to 499 gives 500 bytes. An invalid range has returned above
    // and keeps length 0 with no title or footer, which makes size() 0 too.
    m_length = quint64(m_end) - m_start + 1;
    setMulti(multi);
    setLast(last);
}

bool HttpGetRange::isValid() const { return m_valid; }
quint64 HttpGetRange::start() const { return m_start; }
qint64 HttpGetRange::end() const { return m_end; }
quint64 HttpGetRange::length() const { return m_length; }

quint64 HttpGetRange::size() const
{
    return quint64(m_title.size()) + m_length + quint64(m_footer.size());
}

bool HttpGetRange::atEnd(quint64 pos) const
{
    return pos == size();
}

QString HttpGetRange::toString() const
{
    return QString::fromLatin1(ByteRanges::contentRange(ByteRanges::Span{qint64(m_start), m_end}, m_resourceSize));
}

QByteArray HttpGetRange::Read(quint64 pos, quint64 maxLen)
{
    const quint64 titleEnd = quint64(m_title.size());
    const quint64 dataEnd = titleEnd + m_length;
    QByteArray out;
    // One call may cross several pieces. With a 60-byte title and 100 data bytes, Read(50, 30)
    // takes the last 10 title bytes and then the first 20 bytes of the range.
    while (quint64(out.size()) < maxLen && pos < size()) {
        const quint64 room = maxLen - quint64(out.size());
        QByteArray piece;
        if (pos < titleEnd) {
            piece = m_title.mid(int(pos), int(std::min(room, titleEnd - pos)));
        } else if (pos < dataEnd) {
            const quint64 want = std::min(room, dataEnd - pos);
            // A resource that is not open leaves the piece empty. As want is at least 1 here, that
            // counts as a short read and ends the loop.
            if (m_IO->isOpen())
                piece = m_IO->read(qint64(m_start + (pos - titleEnd)), qint64(want));
            if (quint64(piece.size()) > want)
                piece.truncate(int(want));
            out.append(piece);
            // A short read: the resource failed or shrank; the caller sees it.
            if (quint64(piece.size()) < want)
                break;
            pos += quint64(piece.size());
            continue;
        } else {
            piece = m_footer.mid(int(pos - dataEnd), int(std::min(room, size() - pos)));
        }
        out.append(piece);
        pos += quint64(piece.size());
    }
    return out;
}

void HttpGetRange::setMulti(bool multi)
{
    if (!multi) {
        m_title.clear();
        return;
    }
    // size() counts this text, so changing it later shifts the position of the data in the stream.
    m_title = QByteArrayLiteral("\r\n--") + m_IO->getBoundary().toUtf8() + QByteArrayLiteral("\r\nContent-Type: ")
              + m_contentType.toUtf8() + QByteArrayLiteral("\r\nContent-Range: ") + toString().toLatin1()
              + QByteArrayLiteral("\r\n\r\n");
}

void HttpGetRange::setLast(bool last)
{
    if (!last) {
        m_footer.clear();
        return;
    }
    m_footer = QByteArrayLiteral("\r\n--") + m_IO->getBoundary().toUtf8() + QByteArrayLiteral("--\r\n");
}
