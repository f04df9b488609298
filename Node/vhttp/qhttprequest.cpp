/*
 * Keeps one request's parsed fields and decides what becomes of its body. append() takes each body
 * piece: while collecting is on, the piece joins a buffer up to the collect limit, otherwise it
 * goes out through data(). collectData(), stopCollectData() and getCollectedData() switch between
 * the two under the same recursive mutex, and complete() closes the message with a single end().
 * The getters read the private object without taking that mutex.
 */
#include "qhttprequest.h"
#include "qhttprequestprivate.h"

#include <http_parser.h>

#include <algorithm>

namespace vhttp {
namespace server {

namespace {

// Room for small bodies at once, but never more than may be collected.
void reserveFor(QByteArray &body, int capacity)
{
    // Taking the minimum before adding one keeps a capacity near the int maximum from overflowing.
    // Zero or a negative capacity reserves nothing.
    if (capacity > 0)
        body.reserve(std::min(capacity, QHttpRequest::kMaxCollectedBody) + 1);
}

} // namespace

QHttpRequest::QHttpRequest(QHttpConnection *connection, int collectCapacity)
    : QHttpAbstractInput(nullptr)
    , d(new QHttpRequestPrivate)
{
    d->m_connection = connection;
    d->m_version = QStringLiteral("1.1");
    d->m_collecting = true;
    d->m_collectCapacity = collectCapacity;
    d->m_collectLimit = kMaxCollectedBody;
}

QHttpRequest::~QHttpRequest()
{
    delete d;
}

int QHttpRequest::method() const
{
    return d->m_method;
}

QString QHttpRequest::methodString() const
{
    // A negative value is no http_method, so it is caught before the cast.
    if (d->m_method < 0)
        return QStringLiteral("<unknown>");
    return QString::fromLatin1(http_method_str(static_cast<http_method>(d->m_method)));
}

const QUrl &QHttpRequest::url() const
{
    return d->m_url;
}

const QStringList &QHttpRequest::urlPath() const
{
    return d->m_path;
}

const QString &QHttpRequest::httpVersion() const
{
    return d->m_version;
}

const THeaderHash &QHttpRequest::headers() const
{
    return d->m_headers;
}

bool QHttpRequest::isSuccessful() const
{
    return d->m_successful;
}

void QHttpRequest::collectData(int capacity)
{
    std::lock_guard<std::recursive_mutex> locker(m_mutex);
    d->m_collecting = true;
    d->m_collectCapacity = capacity;
    reserveFor(d->m_collectedData, capacity);
}

void QHttpRequest::stopCollectData()
{
    std::lock_guard<std::recursive_mutex> locker(m_mutex);
    d->m_collecting = false;
    d->m_collectCapacity = 0;
    // Pieces collected so far are dropped here, whereas getCollectedData() leaves them in place.
    d->m_collectedData.clear();
}

const QByteArray &QHttpRequest::collectedData() const
{
    return d->m_collectedData;
}

QByteArray QHttpRequest::getCollectedData()
{
    std::lock_guard<std::recursive_mutex> locker(m_mutex);
    d->m_collecting = false;
    d->m_collectCapacity = 0;
    return d->m_collectedData;
}

bool QHttpRequest::append(const char *data, size_t size)
{
    std::lock_guard<std::recursive_mutex> locker(m_mutex);
    d->m_readState = QHttpRequestPrivate::ReadingBody;
    if (d->m_collecting) {
        // The room left is compared, not the sum, so a huge size cannot overflow. With a limit of
        // 100 and 90 bytes held, 10 more are taken and 11 are refused whole. The max() covers a
        // limit lowered below what is already held.
        if (size > size_t(std::max(0, d->m_collectLimit - d->m_collectedData.size())))
            return false;
        // The reservation is made on the first piece: most requests have none.
        if (d->m_collectedData.isEmpty())
            reserveFor(d->m_collectedData, d->m_collectCapacity);
        d->m_collectedData.append(data, int(size));
        return true;
    }
    emit this->data(QByteArray(data, int(size)));
    return true;
}

void QHttpRequest::setCollectLimit(int bytes)
{
    std::lock_guard<std::recursive_mutex> locker(m_mutex);
    // Clamps to 0 up to kMaxCollectedBody. With 0, a piece that is not empty is refused while
    // collecting.
    d->m_collectLimit = std::min(std::max(bytes, 0), int(kMaxCollectedBody));
}

int QHttpRequest::collectLimit() const
{
    return d->m_collectLimit;
}

QHttpConnection *QHttpRequest::connection() const
{
    return d->m_connection;
}

bool QHttpRequest::isDropped() const
{
    return d->m_dropped;
}

void QHttpRequest::complete()
{
    if (d->m_readState == QHttpRequestPrivate::Complete)
        return;
    // Set before end() is emitted, so a receiver that leads back here returns at the check above.
    d->m_readState = QHttpRequestPrivate::Complete;
    d->m_successful = true;
    emit end();
}

} // namespace server
} // namespace vhttp
