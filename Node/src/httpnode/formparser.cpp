/*
 * Fills a caller's field map from the two encodings of a form body. The URL-encoded body is split
 * in memory, while the multipart one is read by line, switching between part headers and value at
 * blank lines and delimiters. Neither parser clears the map first, and a multipart body that fails
 * midway leaves the fields read so far in it.
 */
#include "formparser.h"

#include <QIODevice>
#include <QList>

namespace FormParser {

namespace {

QByteArray decoded(QByteArray text)
{
    // Before the percent decoding, so that an encoded plus survives: a+b%2Bc becomes "a b+c".
    text.replace('+', ' ');
    return QByteArray::fromPercentEncoding(text);
}

// The name of a Content-Disposition header line, or nothing.
bool dispositionName(const QByteArray &line, QByteArray *name)
{
    bool found = false;
    const QList<QByteArray> pieces = line.split(';');
    for (const QByteArray &piece : pieces) {
        const QByteArray trimmed = piece.trimmed();
        // The piece must begin with name=, so filename= doesn't match.
        if (!trimmed.startsWith("name="))
            continue;
        QByteArray value = trimmed.mid(5);
        if (value.startsWith('"'))
            value.remove(0, 1);
        if (value.endsWith('"'))
            value.chop(1);
        *name = value;
        found = true;
    }
    return found;
}

} // namespace

void parseUrlEncoded(const QByteArray &body, Fields *fields)
{
    const QList<QByteArray> pieces = body.split('&');
    for (const QByteArray &piece : pieces) {
        // Only the first "=" separates: a=b=c is the field a with the value b=c.
        const int equals = piece.indexOf('=');
        if (equals < 0)
            fields->insert(decoded(piece), QByteArray());
        else
            fields->insert(decoded(piece.left(equals)), decoded(piece.mid(equals + 1)));
    }
}

bool parseMultipart(QIODevice *body, const QByteArray &contentType, Fields *fields)
{
    const int equals = contentType.indexOf('=');
    if (equals < 0)
        return false;
    // For boundary=XyZ the delimiter is --XyZ and the closing one --XyZ--.
    const QByteArray delimiter = "--" + contentType.mid(equals + 1);
    const QByteArray closing = delimiter + "--";

    QByteArray line;
    do {
        if (body->atEnd())
            return false;
        line = body->readLine();
    } while (!line.trimmed().startsWith(delimiter));

    bool inHeaders = true;
    bool inValue = false;
    QByteArray name;
    for (;;) {
        // Tested before atEnd(), as the closing line may be the last of the body. It also starts
        // with the delimiter, so the value before it has been trimmed by then.
        if (line.startsWith(closing))
            return true;
        if (body->atEnd())
            return false;
        line = body->readLine();
        if (inHeaders) {
            if (line.startsWith("Content-Disposition")) {
                if (dispositionName(line, &name))
                    fields->insert(name, QByteArray());
            } else if (line == "\r\n") {
                inHeaders = false;
                inValue = true;
            }
        } else if (inValue) {
            if (line.startsWith(delimiter)) {
                // The CR LF before a delimiter belongs to it, not the value.
                (*fields)[name].chop(2);
                inValue = false;
                inHeaders = true;
            } else {
                (*fields)[name].append(line);
            }
        }
    }
}

} // namespace FormParser
