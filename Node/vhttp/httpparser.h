/*
 * Connects the C callbacks of http-parser to the members of a C++ class without virtual calls. A
 * derived class hands m_parser and settings() to http_parser_execute(), which calls the static
 * functions here; they find the object through m_parser.data and give its result back to
 * http-parser.
 */
#ifndef HTTPPARSER_H
#define HTTPPARSER_H

#include <http_parser.h>

#include <cstddef>

namespace vhttp {
namespace details {

// Holds an http-parser in request mode and its callbacks; each callback
// forwards to the member of the same role of TImpl, found through the
// parser's user-data pointer.
template <class TImpl>
class HttpParser
{
public:
    HttpParser()
    {
        http_parser_init(&m_parser, HTTP_REQUEST);
        m_parser.data = this;
    }
    // The parser points back at this object.
    HttpParser(const HttpParser &) = delete;
    HttpParser &operator=(const HttpParser &) = delete;

protected:
    static const http_parser_settings &settings()
    {
        static const http_parser_settings made = [] {
            // Value-initialised, so callbacks not set below stay null and http-parser skips them.
            http_parser_settings s{};
            s.on_message_begin = &HttpParser::onMessageBegin;
            s.on_url = &HttpParser::onUrl;
            s.on_status = &HttpParser::onStatus;
            s.on_header_field = &HttpParser::onHeaderField;
            s.on_header_value = &HttpParser::onHeaderValue;
            s.on_headers_complete = &HttpParser::onHeadersComplete;
            s.on_body = &HttpParser::onBody;
            s.on_message_complete = &HttpParser::onMessageComplete;
            return s;
        }();
        return made;
    }

    http_parser m_parser;

private:
    static TImpl *impl(http_parser *parser)
    {
        // The void pointer was made from an HttpParser pointer, so it goes back to that type
        // first; only then may the cast go down to TImpl.
        return static_cast<TImpl *>(static_cast<HttpParser *>(parser->data));
    }

    static int onMessageBegin(http_parser *parser) { return impl(parser)->messageBegin(); }
    static int onUrl(http_parser *parser, const char *at, size_t length) { return impl(parser)->url(at, length); }
    static int onStatus(http_parser *, const char *, size_t) { return 0; }
    static int onHeaderField(http_parser *parser, const char *at, size_t length)
    {
        return impl(parser)->headerField(at, length);
    }
    static int onHeaderValue(http_parser *parser, const char *at, size_t length)
    {
        return impl(parser)->headerValue(at, length);
    }
    // A result of 1 would tell http-parser that no body follows, not stop it, so a refusing
    // headersComplete() returns -1.
    static int onHeadersComplete(http_parser *parser) { return impl(parser)->headersComplete(); }
    static int onBody(http_parser *parser, const char *at, size_t length) { return impl(parser)->body(at, length); }
    static int onMessageComplete(http_parser *parser) { return impl(parser)->messageComplete(); }
};

} // namespace details
} // namespace vhttp

#endif // HTTPPARSER_H
