/*
 * Adds the owning connection and the collect limit to the state that the reader base keeps for a
 * request.
 */
#ifndef QHTTPREQUESTPRIVATE_H
#define QHTTPREQUESTPRIVATE_H

#include "httpreader.h"
#include "httprequestbase.h"

namespace vhttp {
namespace server {

class QHttpConnection;

class QHttpRequestPrivate : public details::HttpReader<details::HttpRequestBase>
{
public:
    QHttpConnection *m_connection = nullptr;
    // Zero until QHttpRequest's constructor raises it to kMaxCollectedBody.
    int m_collectLimit = 0;
};

} // namespace server
} // namespace vhttp

#endif // QHTTPREQUESTPRIVATE_H
