#ifndef HTTPREQUESTPARSER_H
#define HTTPREQUESTPARSER_H

#include "httpparser.h"
#include "theaderhash.h"
#include "vhttptypes.h"

#include <QByteArray>

#include <algorithm>
#include <climits>
#include <cstddef>

namespace vhttp {
namespace details {

// Parses requests from bytes in pieces of any size, without a socket.
// parse() stops after each request head and after each complete message,
// so whoever drives it handles one request at a time and never re-enters
// http-parser. Body pieces go to TImpl::requestBody(at, length), which
// returns false (after fail(status) if it wants a status) to stop parsing.
template <class TImpl>
class HttpRequestParser : public HttpParser<TImpl>
{
    friend class HttpParser<TImpl>;

public:
    // Bytes of one request head, from its first byte to its empty line.
    static constexpr size_t kMaxHeadBytes = 64 * 1024;
    static constexpr int kMaxHeaderCount = 256;
    // A longer request target is refused (414) before anyone walks it.
    static constexpr int kMaxTargetBytes = 8 * 1024;

    enum class ParseEvent {
        NeedMore, // every byte given was taken
        Head,     // a request head is complete; its fields can be read
        Message,  // the message is complete
        Error     // the bytes are not a request we serve; see failStatus()
    };

    // Takes bytes up to the next event and returns how many it took. After
    // an error it takes nothing more.
    size_t parse(const char *data, size_t size, ParseEvent *event)
    {
        *event = ParseEvent::NeedMore;
        if (m_failed) {
            *event = ParseEvent::Error;
            return 0;
        }
        if (HTTP_PARSER_ERRNO(&this->m_parser) == HPE_PAUSED)
            http_parser_pause(&this->m_parser, 0);
        // An empty piece would tell http-parser the stream ended.
        if (size == 0)
            return 0;

        size_t limit = size;
        const bool inHead = m_inHead;
        if (inHead) {
            if (m_headBytes >= kMaxHeadBytes) {
                failNow(400);
                *event = ParseEvent::Error;
                return 0;
            }
            limit = std::min(size, kMaxHeadBytes - m_headBytes);
        }

        m_event = ParseEvent::NeedMore;
        const size_t used = http_parser_execute(&this->m_parser, &this->settings(), data, limit);
        // Without an event all that was taken belongs to the head.
        if (inHead && m_event == ParseEvent::NeedMore)
            m_headBytes += used;
        // What http-parser took while in a head is that head and no more: it
        // stops at the head's end.
        if (inHead && hasFoldedLine(data, used)) {
            failNow(400);
            *event = ParseEvent::Error;
            return used;
        }

        const http_errno error = HTTP_PARSER_ERRNO(&this->m_parser);
        if (error != HPE_OK && error != HPE_PAUSED) {
            m_failed = true;
            if (m_failStatus == 0)
                m_failStatus = 400;
            *event = ParseEvent::Error;
            return used;
        }
        if (m_event != ParseEvent::NeedMore) {
            *event = m_event;
            return used;
        }
        if (m_inHead && m_headBytes >= kMaxHeadBytes) {
            failNow(400);
            *event = ParseEvent::Error;
            return used;
        }
        if (used < limit) {
            // http-parser stopped without saying why: never loop on it.
            failNow(400);
            *event = ParseEvent::Error;
        }
        return used;
    }

    // The status to answer a failed request with (400 unless a body
    // consumer chose another).
    TStatusCode failStatus() const { return m_failStatus; }
    bool hasFailed() const { return m_failed; }
    // Why http-parser stopped, for the log.
    const char *parserError() const { return http_errno_name(HTTP_PARSER_ERRNO(&this->m_parser)); }

    // Called by a body consumer before it returns false.
    void fail(TStatusCode status)
    {
        if (m_failStatus == 0)
            m_failStatus = status;
    }

    // The last message is complete: from its Message event, or from its
    // Head event for a request without a body, until the next one begins.
    bool isMessageComplete() const { return m_messageComplete; }

    // Some bytes of a head have arrived but not all.
    bool hasPartialHead() const { return m_inHead && m_headBytes > 0 && !m_failed; }
    bool isReadingHead() const { return m_inHead; }

    // The fields of the last head, valid from its Head event on.
    int method() const { return m_method; }
    int httpMajor() const { return m_major; }
    int httpMinor() const { return m_minor; }
    const QByteArray &target() const { return m_url; }
    const THeaderHash &headers() const { return m_headers; }
    THeaderHash takeHeaders()
    {
        THeaderHash taken;
        taken.swap(m_headers);
        return taken;
    }
    // Bytes of body still announced by Content-Length (0 for chunked).
    quint64 remainingContentLength() const
    {
        return (this->m_parser.flags & F_CONTENTLENGTH) ? quint64(this->m_parser.content_length) : 0;
    }

protected:
    HttpRequestParser() = default;

    int messageBegin()
    {
        m_url.clear();
        m_headers.clear();
        m_field.clear();
        m_value.clear();
        m_headerCount = 0;
        m_lastWasValue = false;
        m_messageComplete = false;
        return 0;
    }

    int url(const char *at, size_t length)
    {
        if (length > size_t(kMaxTargetBytes - m_url.size())) {
            fail(414);
            return 1;
        }
        m_url.append(at, int(length));
        return 0;
    }

    // A name that follows a value starts a new header; one that follows a
    // name continues it (the name was split between two reads). An empty
    // value still comes as a value of length 0, so "X-A:" stays its own
    // header.
    int headerField(const char *at, size_t length)
    {
        if (m_lastWasValue) {
            if (!flushHeader())
                return 1;
        }
        m_field.append(at, int(length));
        m_lastWasValue = false;
        return 0;
    }

    int headerValue(const char *at, size_t length)
    {
        m_value.append(at, int(length));
        m_lastWasValue = true;
        return 0;
    }

    int headersComplete()
    {
        if (!flushHeader())
            return -1;
        // Two lengths, or a length beside a transfer coding, let two parties
        // see different message ends (request smuggling).
        const int lengths = m_headers.count(QByteArrayLiteral("content-length"));
        if (lengths > 1 || (lengths == 1 && m_headers.contains(QByteArrayLiteral("transfer-encoding")))) {
            fail(400);
            return -1;
        }
        // The host goes into the URL ahead of the target, so it must not
        // carry a path, query or user part of its own.
        const int hosts = m_headers.count(QByteArrayLiteral("host"));
        if (hosts > 1 || (hosts == 1 && !validHost(m_headers.value(QByteArrayLiteral("host"))))) {
            fail(400);
            return -1;
        }
        // A target with its own authority names the host, whatever Host
        // says: every later reader then judges and compares that one.
        if (isAbsoluteForm(m_url)) {
            const QByteArray authority = authorityOf(m_url);
            if (authority.isEmpty() || !validHost(authority)) {
                fail(400);
                return -1;
            }
            m_headers.remove(QByteArrayLiteral("host"));
            m_headers.insert(QByteArrayLiteral("host"), authority);
        }
        m_method = int(this->m_parser.method);
        m_major = int(this->m_parser.http_major);
        m_minor = int(this->m_parser.http_minor);
        m_inHead = false;
        m_event = ParseEvent::Head;
        // A request without a body completes at once; the Head event then
        // stands for both and the connection learns the message is whole
        // before it hands the request out.
        const quint64 length = this->m_parser.content_length;
        const bool hasBody = (this->m_parser.flags & F_CHUNKED) || (length != 0 && length != ULLONG_MAX);
        // Nobody reads a body of these; refused before a byte of it is held.
        if (hasBody && takesNoBody(m_method)) {
            fail(400);
            return -1;
        }
        if (hasBody)
            http_parser_pause(&this->m_parser, 1);
        return 0;
    }

    int body(const char *at, size_t length)
    {
        if (!static_cast<TImpl *>(this)->requestBody(at, length)) {
            fail(400);
            return 1;
        }
        return 0;
    }

    int messageComplete()
    {
        m_inHead = true;
        m_headBytes = 0;
        m_messageComplete = true;
        if (m_event != ParseEvent::Head)
            m_event = ParseEvent::Message;
        http_parser_pause(&this->m_parser, 1);
        return 0;
    }

private:
    bool flushHeader()
    {
        if (m_field.isEmpty())
            return true;
        // http-parser lets blanks into names ("X-A :"); a peer that drops
        // them would read another header than this server.
        if (m_headerCount >= kMaxHeaderCount || !isToken(m_field)) {
            fail(400);
            return false;
        }
        m_headers.insert(m_field.toLower(), m_value);
        ++m_headerCount;
        m_field.clear();
        m_value.clear();
        m_lastWasValue = false;
        return true;
    }

    static bool takesNoBody(int method)
    {
        return method == HTTP_GET || method == HTTP_HEAD || method == HTTP_OPTIONS;
    }

    static bool isToken(const QByteArray &name)
    {
        for (const char c : name) {
            const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                || c == '!' || c == '#' || c == '$' || c == '%' || c == '&' || c == '\'' || c == '*' || c == '+'
                || c == '-' || c == '.' || c == '^' || c == '_' || c == '`' || c == '|' || c == '~';
            if (!allowed)
                return false;
        }
        return true;
    }

    // A line of the head that begins with a blank continues the one before
    // (obs-fold). http-parser joins them; a peer that does not would read
    // other headers than this server, so none is taken.
    bool hasFoldedLine(const char *data, size_t size)
    {
        for (size_t i = 0; i < size; ++i) {
            const char c = data[i];
            const bool lineEnd = c == '\r' || c == '\n';
            if (m_atLineStart && !lineEnd) {
                if (c == ' ' || c == '\t')
                    return true;
                m_atLineStart = false;
            } else if (m_atLineStart && c == '\r' && m_headHasText) {
                // The empty line that ends the head: nothing after it is a header.
                m_atLineStart = false;
                m_headHasText = false;
                return false;
            }
            if (c == '\n')
                m_atLineStart = true;
            else if (!lineEnd)
                m_headHasText = true;
        }
        return false;
    }

    static bool isAbsoluteForm(const QByteArray &target)
    {
        const QByteArray start = target.left(8).toLower();
        return start.startsWith("http://") || start.startsWith("https://");
    }

    // "http://box:8080/x?y" gives "box:8080".
    static QByteArray authorityOf(const QByteArray &target)
    {
        const int from = target.indexOf("//") + 2;
        int to = from;
        while (to < target.size() && target.at(to) != '/' && target.at(to) != '?' && target.at(to) != '#')
            ++to;
        return target.mid(from, to - from);
    }

    static bool validHost(const QByteArray &host)
    {
        // An address literal holds an IPv6 address and nothing else: no
        // zone (RFC 6874 wants it escaped, and a browser never sends one).
        if (host.contains('[') || host.contains(']')) {
            const int close = host.indexOf(']');
            if (!host.startsWith('[') || close < 0 || host.indexOf('[', 1) >= 0 || host.indexOf(']', close + 1) >= 0)
                return false;
            for (const char c : host.mid(1, close - 1)) {
                const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')
                    || c == ':' || c == '.';
                if (!allowed)
                    return false;
            }
        }
        for (const char c : host) {
            const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                || c == '.' || c == '-' || c == '_' || c == '~' || c == ':' || c == '[' || c == ']' || c == '%'
                || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+'
                || c == ',' || c == ';' || c == '=';
            if (!allowed)
                return false;
        }
        return true;
    }

    void failNow(TStatusCode status)
    {
        fail(status);
        m_failed = true;
    }

    QByteArray m_url;
    QByteArray m_field;
    QByteArray m_value;
    THeaderHash m_headers;
    int m_headerCount = 0;
    bool m_lastWasValue = false;
    bool m_atLineStart = false;
    bool m_headHasText = false;
    bool m_inHead = true;
    bool m_messageComplete = false;
    size_t m_headBytes = 0;
    bool m_failed = false;
    TStatusCode m_failStatus = 0;
    ParseEvent m_event = ParseEvent::NeedMore;
    int m_method = 0;
    int m_major = 0;
    int m_minor = 0;
};

} // namespace details
} // namespace vhttp

#endif // HTTPREQUESTPARSER_H
