#ifndef HTTPREQUESTBASE_H
#define HTTPREQUESTBASE_H

#include "httpbase.h"

#include <QStringList>
#include <QUrl>

namespace vhttp {
namespace details {

// The head of a request beyond version and headers.
class HttpRequestBase : public HttpBase
{
public:
    QUrl m_url;
    // The fully decoded URL path split at "/", without empty parts.
    QStringList m_path;
    // http-parser's method number.
    int m_method = 0;
};

} // namespace details
} // namespace vhttp

#endif // HTTPREQUESTBASE_H
