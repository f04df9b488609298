#ifndef HTTPRESPONSEBASE_H
#define HTTPRESPONSEBASE_H

#include "httpbase.h"
#include "vhttptypes.h"

namespace vhttp {
namespace details {

// The head of a response beyond version and headers.
class HttpResponseBase : public HttpBase
{
public:
    TStatusCode m_status = 400;
};

} // namespace details
} // namespace vhttp

#endif // HTTPRESPONSEBASE_H
