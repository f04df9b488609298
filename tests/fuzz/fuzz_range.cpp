// A "Range" value against a resource size: first through the range plan
// alone at any size, then through the body producer over a small resource
// in memory, whose status, headers and body must agree with the plan.
// Input: the size in decimal on the first line, the header value after it.
#include "byteranges.h"
#include "filereader.h"
#include "resources/fakenode.h"

#include <cstdint>
#include <cstdlib>
#include <limits>

namespace {

constexpr qint64 kMaxBodyResource = 65536;

void check(bool condition)
{
    if (!condition)
        std::abort();
}

QByteArray header(const FileReader::Headers &headers, const QByteArray &name)
{
    for (const auto &pair : headers) {
        if (pair.first == name)
            return pair.second;
    }
    return QByteArray();
}

void checkPlan(const ByteRanges::Plan &plan, qint64 size)
{
    switch (plan.type) {
    case ByteRanges::Whole:
        check(plan.spans.size() == 1 && plan.spans.first().start == 0 && plan.spans.first().end == size - 1);
        return;
    case ByteRanges::Unsatisfiable:
        check(plan.spans.isEmpty());
        return;
    case ByteRanges::SingleRange:
        check(plan.spans.size() == 1);
        break;
    case ByteRanges::MultiRange:
        check(plan.spans.size() >= 2 && plan.spans.size() <= ByteRanges::kMaxPieces);
        break;
    default:
        check(false);
    }
    qint64 total = 0;
    for (const ByteRanges::Span &span : plan.spans) {
        check(ByteRanges::isValid(span.start, span.end, size));
        // No amplification: never more bytes than the resource holds.
        check(span.length() <= size - total);
        total += span.length();
    }
}

QByteArray expectedBody(const ByteRanges::Plan &plan, const QByteArray &data, const QString &boundary)
{
    if (plan.type == ByteRanges::Unsatisfiable)
        return QByteArray();
    if (plan.type != ByteRanges::MultiRange)
        return data.mid(int(plan.spans.first().start), int(plan.spans.first().length()));
    QByteArray body;
    for (const ByteRanges::Span &span : plan.spans) {
        body += "\r\n--" + boundary.toLatin1() + "\r\nContent-Type: application/octet-stream\r\nContent-Range: "
                + ByteRanges::contentRange(span, data.size()) + "\r\n\r\n"
                + data.mid(int(span.start), int(span.length()));
    }
    return body + "\r\n--" + boundary.toLatin1() + "--\r\n";
}

QByteArray readBody(FileReader &reader, qint64 step)
{
    QByteArray body;
    while (!reader.atEnd()) {
        const QByteArray piece = reader.read(step);
        check(!piece.isEmpty());
        body += piece;
    }
    check(!reader.hasFailed());
    return body;
}

QByteArray dechunk(const QByteArray &framed)
{
    QByteArray payload;
    int pos = 0;
    while (pos < framed.size()) {
        const int lineEnd = framed.indexOf("\r\n", pos);
        check(lineEnd > pos);
        bool ok = false;
        const int size = framed.mid(pos, lineEnd - pos).toInt(&ok, 16);
        check(ok && size > 0 && framed.mid(lineEnd + 2 + size, 2) == "\r\n");
        payload += framed.mid(lineEnd + 2, size);
        pos = lineEnd + 2 + size + 2;
    }
    return payload;
}

void checkReader(const QString &range, qint64 size, qint64 step)
{
    FakeVolume volume;
    QByteArray data(int(size), Qt::Uninitialized);
    for (int i = 0; i < data.size(); ++i)
        data[i] = char(i * 7 + 3);
    volume.addFile(QStringLiteral("/f"), data);
    FakeNode node(&volume, QStringLiteral("/f"));
    const ByteRanges::Plan plan = ByteRanges::plan(range, size);

    FileReader plain(&node, range, false, false);
    check(plain.Open());
    check(plain.getRequestGetType() == plan.type);
    const FileReader::Headers headers = plain.GetHeaders();
    const QByteArray body = readBody(plain, step);
    check(body == expectedBody(plan, data, node.getBoundary()));
    check(header(headers, "Content-Length") == QByteArray::number(body.size()));
    check(plain.bodyLength() == quint64(body.size()));
    switch (plan.type) {
    case ByteRanges::Whole:
        check(plain.GetStatusCode() == 200 && header(headers, "Content-Range").isEmpty());
        break;
    case ByteRanges::SingleRange:
        check(plain.GetStatusCode() == 206
              && header(headers, "Content-Range") == ByteRanges::contentRange(plan.spans.first(), size));
        break;
    case ByteRanges::MultiRange:
        check(plain.GetStatusCode() == 206
              && header(headers, "Content-Type")
                     == "multipart/byteranges; boundary=\"" + node.getBoundary().toLatin1() + '"');
        break;
    default:
        check(plain.GetStatusCode() == 416 && header(headers, "Content-Range") == "bytes */" + QByteArray::number(size));
    }
    plain.Close();

    // The same body in chunks, each at most one step of payload.
    FileReader chunked(&node, range, false, true);
    check(chunked.Open());
    QByteArray framed;
    while (!chunked.atEnd()) {
        const QByteArray chunk = chunked.read(step);
        check(!chunk.isEmpty());
        check(dechunk(chunk).size() <= step);
        framed += chunk;
    }
    check(dechunk(framed) == body);
    check(header(chunked.GetHeaders(), "Transfer-Encoding") == (plan.type == ByteRanges::Unsatisfiable ? "" : "chunked"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    const QByteArray input(reinterpret_cast<const char *>(data), int(size));
    const int newline = input.indexOf('\n');
    qint64 resourceSize = 1000;
    QByteArray value = input;
    if (newline >= 0) {
        bool ok = false;
        const qint64 given = input.left(newline).trimmed().toLongLong(&ok);
        if (ok && given >= 0)
            resourceSize = given;
        value = input.mid(newline + 1);
    }
    const QString range = QString::fromLatin1(value);

    checkPlan(ByteRanges::plan(range, resourceSize), resourceSize);
    const qint64 small = resourceSize % (kMaxBodyResource + 1);
    checkPlan(ByteRanges::plan(range, small), small);
    const qint64 step = 1 + qint64(qHash(value) % 4096);
    checkReader(range, small, step);
    return 0;
}
