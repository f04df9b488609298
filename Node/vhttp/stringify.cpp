/*
 * Turns a numeric HTTP status into its reason phrase by a linear search of one constant table. The
 * header also exposes the table and its entry count to other code; toString() walks them from the
 * front and stops at the first match.
 */
#include "stringify.h"

namespace vhttp {

const TStatusText g_status_codes[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Time-out"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Large"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I\"m a teapot"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Unordered Collection"},
    {426, "Upgrade Required"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Time-out"},
    {505, "HTTP Version not supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {509, "Bandwidth Limit Exceeded"},
    {510, "Not Extended"},
};

// Computed here, where the array's size is known: the header declares it without a bound, so
// sizeof would not compile for its other users.
const int g_status_codes_count = int(sizeof(g_status_codes) / sizeof(g_status_codes[0]));

// 404 gives "Not Found", while 306 falls between the entries 305 and 307 and gives null, so a
// caller has to check before using the text. The result points to a string literal and must not be
// freed.
const char *Stringify::toString(TStatusCode code)
{
    for (int i = 0; i < g_status_codes_count; ++i) {
        if (g_status_codes[i].code == code)
            return g_status_codes[i].text;
    }
    return nullptr;
}

} // namespace vhttp
