#ifndef QHTTPRESPONSEPRIVATE_H
#define QHTTPRESPONSEPRIVATE_H

#include "httpresponsebase.h"
#include "httpwriter.h"

#include <QByteArray>
#include <QList>
#include <QString>

class QSocketNotifier;

namespace vhttp {
namespace server {

class QHttpResponsePrivate : public details::HttpWriter<details::HttpResponseBase, QHttpResponsePrivate>
{
public:
    // The head for the given fields; adds "Connection: close" unless the
    // headers ask for keep-alive or already say close, and "Date" unless
    // they carry one. Header
    // lines go out in the order their names were first added (order), then
    // names put straight into the table.
    static QByteArray makeHead(const QString &version, TStatusCode status, THeaderHash &headers,
                               QList<QByteArray> &order, bool *keepAlive);
    // A complete bodiless answer of the engine's own, which closes the
    // connection.
    static QByteArray errorHead(TStatusCode status);
    // The current time as an HTTP date.
    static QByteArray httpDate();

    void addToOrder(const QByteArray &name)
    {
        if (!m_order.contains(name))
            m_order.append(name);
    }

    QList<QByteArray> m_order;

    // Tells when a full socket has room again while bytes bypass the
    // socket's own queue; on a duplicate of its descriptor, so the socket's
    // own notifiers stay as they are.
    QSocketNotifier *m_roomNotifier = nullptr;
    int m_roomDescriptor = -1;
};

} // namespace server
} // namespace vhttp

#endif // QHTTPRESPONSEPRIVATE_H
