#ifndef HTTPBASE_H
#define HTTPBASE_H

#include "theaderhash.h"

#include <QString>

namespace vhttp {
namespace details {

// What requests and responses both have: a version text and headers.
class HttpBase
{
public:
    QString m_version;
    THeaderHash m_headers;
};

} // namespace details
} // namespace vhttp

#endif // HTTPBASE_H
