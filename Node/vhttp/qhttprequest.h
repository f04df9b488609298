#ifndef QHTTPREQUEST_H
#define QHTTPREQUEST_H

#include "qhttpabstractinput.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstddef>
#include <mutex>

namespace vhttp {
namespace server {

class QHttpConnection;
class QHttpConnectionPrivate;
class QHttpRequestPrivate;

// One parsed request: method, URL, path, version and headers, filled in
// before the connection hands it out, and a body that is either collected
// or handed on piece by piece through data(). Lives in its connection's
// thread and belongs to the connection.
class QHttpRequest : public QHttpAbstractInput
{
    Q_OBJECT

public:
    // Bodies collected in memory stop here: the request is answered 413.
    // Bodies taken over through data() are not bounded by it.
    static constexpr int kMaxCollectedBody = 16 * 1024 * 1024;

    QHttpRequest(QHttpConnection *connection, int collectCapacity);
    ~QHttpRequest() override;

    int method() const;
    // The method's name as http-parser spells it, "<unknown>" beyond them.
    QString methodString() const;
    // Scheme and host (from the host header) ahead of the request target.
    const QUrl &url() const;
    const QStringList &urlPath() const;

    const QString &httpVersion() const override;
    const THeaderHash &headers() const override;
    bool isSuccessful() const override;

    void collectData(int capacity) override;
    void stopCollectData() override;
    // Read in the request's own thread only.
    const QByteArray &collectedData() const override;
    // Stops collecting and returns what was collected so far.
    QByteArray getCollectedData();

    // One piece of the body: collected, or emitted through data(). False
    // when collecting it would pass the collect limit (nothing is kept).
    bool append(const char *data, size_t size);
    // The most a collected body may hold, kMaxCollectedBody unless lowered
    // (a request without a session may bring less).
    void setCollectLimit(int bytes);
    int collectLimit() const;

    QHttpConnection *connection() const;
    bool isDropped() const;

    // The id of the session that authenticated the request.
    QString sessionId;
    // A resource path used in place of the URL path when not empty.
    QString pathOverride;

private:
    friend class QHttpConnectionPrivate;
    // Marks the message complete and emits end(), once.
    void complete();

    // Held while a piece is appended or emitted and while collecting is
    // switched; receivers of data() may switch collecting again.
    std::recursive_mutex m_mutex;
    QHttpRequestPrivate *d;
};

} // namespace server
} // namespace vhttp

#endif // QHTTPREQUEST_H
