/*
 * Turns a range string and an opened resource into the status, entity headers and body of a reply.
 * Open() has to come first: it fixes the request type, the list of parts and the body length that
 * the other methods work from. read() walks the parts with m_currentRange and m_position as its
 * cursor, and requestData() and getData() put a buffer on top of it. fileStretch() hands out a
 * file descriptor instead and leaves the cursor where it is.
 */
#include "filereader.h"

#include "byteranges.h"
#include "httpgetrange.h"
#include "cloudresource.h"

#include <QUrl>

#include <algorithm>

#include <sys/stat.h>

namespace {

// Characters RFC 8187 lets stand unencoded beyond letters, digits and "-._~".
const QByteArray kAttrChars = QByteArrayLiteral("!#$&+^`|");

bool isControl(QChar c)
{
    return c.unicode() < 0x20 || c.unicode() == 0x7f;
}

// "attachment; filename=\"...\"": line breaks, controls and quotes would
// break out of the header or the quoted string, so they go; a name outside
// ASCII gets a stand-in there and its real spelling in filename*.
QByteArray attachmentDisposition(const QString &name)
{
    // The name né\x.txt gives n_\\x.txt in the quoted string, with the backslash escaped, and
    // n%C3%A9%5Cx.txt in filename*.
    QString kept;
    QByteArray quoted;
    bool ascii = true;
    for (const QChar c : name) {
        if (isControl(c) || c == QLatin1Char('"'))
            continue;
        kept.append(c);
        // 0x7f is already skipped, so this means outside ASCII. A character beyond 16 bits is two
        // QChars and leaves two underscores.
        if (c.unicode() > 0x7e) {
            ascii = false;
            quoted.append('_');
        } else {
            if (c == QLatin1Char('\\'))
                quoted.append('\\');
            quoted.append(char(c.unicode()));
        }
    }
    QByteArray value = QByteArrayLiteral("attachment; filename=\"") + quoted + '"';
    if (!ascii)
        value += QByteArrayLiteral("; filename*=UTF-8''") + QUrl::toPercentEncoding(kept, kAttrChars);
    return value;
}

// RFC 2046 allows ":" in a boundary but not in an unquoted parameter.
QByteArray boundaryParameter(const QString &boundary)
{
    return QByteArrayLiteral("\"") + boundary.toUtf8() + '"';
}

} // namespace

FileReader::FileReader(CloudResource *resource, QString range, bool saveAs, bool chunked, QObject *parent)
    : QObject(parent)
    , m_resource(resource)
    , m_rangeString(std::move(range))
    , m_requestType(ByteRanges::Initial)
    , m_saveAs(saveAs)
    , m_chunked(chunked)
    , m_lastBytes(QByteArrayLiteral("0\r\n\r\n"))
{
}

FileReader::~FileReader() = default;

int FileReader::getRequestGetType() const
{
    return m_requestType;
}

int FileReader::GetStatusCode() const
{
    switch (m_requestType) {
    case ByteRanges::Initial:
        return 201;
    case ByteRanges::Whole:
        return 200;
    case ByteRanges::SingleRange:
    case ByteRanges::MultiRange:
        return 206;
    case ByteRanges::Unsatisfiable:
        return 416;
    default:
        return 400;
    }
}

FileReader::Headers FileReader::GetHeaders() const
{
    Headers headers;
    // One or the other, never both: m_bodyLength doesn't count the chunk framing, so it would be
    // wrong for a chunked body.
    const auto framing = [this, &headers] {
        if (m_chunked)
            headers.append({QByteArrayLiteral("Transfer-Encoding"), QByteArrayLiteral("chunked")});
        else
            headers.append({QByteArrayLiteral("Content-Length"), QByteArray::number(m_bodyLength)});
    };
    switch (m_requestType) {
    case ByteRanges::Whole:
        framing();
        headers.append({QByteArrayLiteral("Content-Type"), m_resource->getContentType().toUtf8()});
        if (m_saveAs) {
            headers.append({QByteArrayLiteral("Content-Disposition"), attachmentDisposition(m_resource->fileName())});
            headers.append({QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("must-revalidate, post-check=0, pre-check=0")});
        }
        break;
    case ByteRanges::SingleRange:
        framing();
        headers.append({QByteArrayLiteral("Content-Range"), m_ranges.first()->toString().toLatin1()});
        headers.append({QByteArrayLiteral("Content-Type"), m_resource->getContentType().toUtf8()});
        break;
    case ByteRanges::MultiRange:
        framing();
        headers.append({QByteArrayLiteral("Content-Type"), QByteArrayLiteral("multipart/byteranges; boundary=")
                                                               + boundaryParameter(m_resource->getBoundary())});
        break;
    case ByteRanges::Unsatisfiable:
        headers.append({QByteArrayLiteral("Content-Range"), QByteArrayLiteral("bytes */") + QByteArray::number(m_resource->size())});
        // No body, and a client must not wait for one.
        headers.append({QByteArrayLiteral("Content-Length"), QByteArrayLiteral("0")});
        break;
    default:
        break;
    }
    return headers;
}

quint64 FileReader::bodyLength() const
{
    return m_bodyLength;
}

bool FileReader::Open()
{
    if (m_resource->openResource(QIODevice::ReadOnly) < 0)
        return false;
    m_open = true;
    // The order matters: the ranges are planned from the size of the opened resource, and the body
    // length is summed from the ranges.
    ParsePartialHeaderString();
    CalculateBodyLength();
    return true;
}

bool FileReader::isOpen() const
{
    return m_open && m_resource->isOpen();
}

void FileReader::Close()
{
    // m_open lets the resource be closed once for each successful Open(). Buffered bytes are
    // dropped, but the ranges and the request type stay, so the headers and atEnd() still have
    // answers.
    if (m_open)
        m_resource->close();
    m_open = false;
    m_buffer = QByteArray();
}

void FileReader::ParsePartialHeaderString()
{
    // Parts of an earlier Open() go, and the cursor returns to the first byte of the first part.
    qDeleteAll(m_ranges);
    m_ranges.clear();
    m_currentRange = 0;
    m_position = 0;
    const ByteRanges::Plan plan = ByteRanges::plan(m_rangeString, m_resource->size());
    m_requestType = plan.type;
    const bool multi = plan.type == ByteRanges::MultiRange;
    for (int i = 0; i < plan.spans.size(); ++i) {
        const ByteRanges::Span &span = plan.spans.at(i);
        // Only the last span of a multipart plan gets the last-part flag; a single range passes
        // false for both flags.
        m_ranges.append(new HttpGetRange(quint64(span.start), span.end, m_resource, multi,
                                         multi && i == plan.spans.size() - 1, this));
    }
}

void FileReader::CalculateBodyLength()
{
    m_bodyLength = 0;
    // Both types rely on the plan holding at least one span. The same size() bounds read(), so the
    // announced length matches the bytes handed out.
    if (m_requestType == ByteRanges::Whole || m_requestType == ByteRanges::SingleRange) {
        m_bodyLength = m_ranges.first()->size();
    } else if (m_requestType == ByteRanges::MultiRange) {
        for (const HttpGetRange *range : qAsConst(m_ranges))
            m_bodyLength += range->size();
    }
}

QByteArray FileReader::read(qint64 maxLen)
{
    QByteArray step;
    if (m_requestType == ByteRanges::Unsatisfiable || maxLen <= 0)
        return step;
    if (!m_open) {
        // Nothing can be read any more: a body still owed is lost.
        m_failed = !atEnd();
        return step;
    }
    // One step may cross parts. With parts of 100 and 50 bytes and maxLen 120, the first pass
    // takes 100 and moves on, the second takes 20, and the next step starts at position 20 of the
    // second part.
    while (step.size() < maxLen && m_currentRange < m_ranges.size()) {
        HttpGetRange *range = m_ranges.at(int(m_currentRange));
        const quint64 want = std::min(quint64(maxLen - step.size()), range->size() - m_position);
        if (want > 0) {
            const QByteArray got = range->Read(m_position, want);
            step.append(got);
            m_position += quint64(got.size());
            // What was read before the failure stays in the step and is still returned, so callers
            // have to ask hasFailed() as well.
            if (quint64(got.size()) < want) {
                m_failed = true;
                break;
            }
        }
        // The cursor stays on the last part when that is used up, which is the state atEnd() tests
        // for.
        if (!range->atEnd(m_position) || m_currentRange + 1 >= m_ranges.size())
            break;
        ++m_currentRange;
        m_position = 0;
    }
    // An empty step must not be framed: a chunk of size zero would tell the client that the body
    // is complete. That end mark comes from getLastBytes().
    if (!m_chunked || step.isEmpty())
        return step;
    // The size line is hexadecimal and counts the data only: 26 bytes go out as 1a, CR LF, the
    // data, CR LF. The 4 in the reserve is for the two CR LF pairs.
    QByteArray chunk = QByteArray::number(step.size(), 16);
    chunk.reserve(chunk.size() + step.size() + 4);
    chunk.append("\r\n", 2);
    chunk.append(step);
    chunk.append("\r\n", 2);
    return chunk;
}

void FileReader::requestData(qlonglong maxLen)
{
    m_buffer.append(read(maxLen));
    // Emitted even when nothing was added, so a receiver can notice the end or a failure.
    emit dataReady();
}

qulonglong FileReader::bytesAvailable() const
{
    return qulonglong(m_buffer.size());
}

QByteArray FileReader::getData(qint64 n)
{
    // With n = 4, a buffer of 8 bytes gives 4, but one of 7 would leave only 3 behind and is given
    // whole. The result can thus be up to 2n - 1 bytes long.
    if (n <= 0 || m_buffer.size() - n < n) {
        QByteArray all = m_buffer;
        m_buffer = QByteArray();
        return all;
    }
    const QByteArray head = m_buffer.left(int(n));
    m_buffer.remove(0, int(n));
    return head;
}

QByteArray FileReader::getLastBytes() const
{
    return m_chunked ? m_lastBytes : QByteArray();
}

bool FileReader::atEnd() const
{
    // Nothing opened yet, or no range to send: no body is owed.
    if (m_ranges.isEmpty())
        return true;
    return m_currentRange == m_ranges.size() - 1 && m_position == m_ranges.last()->size();
}

bool FileReader::hasFailed() const
{
    return m_failed;
}

bool FileReader::fileStretch(int *descriptor, qint64 *offset, qint64 *length) const
{
    // Chunk framing and multipart both need bytes that are not in the file. On every false return
    // the three outputs are left untouched.
    if (m_chunked || !m_open || m_ranges.size() != 1)
        return false;
    if (m_requestType != ByteRanges::Whole && m_requestType != ByteRanges::SingleRange)
        return false;
    const int fd = m_resource->contentDescriptor();
    if (fd < 0)
        return false;
    const HttpGetRange *range = m_ranges.first();
    const qint64 first = qint64(range->start());
    const qint64 count = qint64(range->length());
    // A regular file that still holds the stretch: one that shrank since it
    // was described is answered with an error, not a short body.
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < first + count)
        return false;
    *descriptor = fd;
    *offset = first;
    *length = count;
    return true;
}
