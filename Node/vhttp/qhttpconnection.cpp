/*
 * Runs one server connection over plain TCP or TLS, from the accepted descriptor to the end of its
 * socket. onReadyRead() feeds the parser; a complete head becomes a request and response pair that
 * goes out through newRequest, and the next request is read only when the message is complete and
 * its response is done. A close passes through Closing, where queued output drains, and where
 * needed Lingering, where input is discarded, to Closed. m_state decides what each socket signal
 * and timer may still do, and disconnected() is emitted once, from the event loop.
 */
#include "qhttpconnection.h"
#include "qhttpconnectionprivate.h"
#include "qhttprequestprivate.h"
#include "qhttpresponseprivate.h"

#include <QDebug>
#include <QDeadlineTimer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

namespace vhttp {
namespace server {

// The timers are children of q and single-shot: each start() begins a new wait, and every phase
// that ends has to stop its own timer.
QHttpConnectionPrivate::QHttpConnectionPrivate(QHttpConnection *connection)
    : q(connection)
{
    m_headTimeout = QHttpConnection::kDefaultHeadTimeout;

    m_headTimer = new QTimer(q);
    m_headTimer->setSingleShot(true);
    QObject::connect(m_headTimer, &QTimer::timeout, q, [this] { onHeadTimeout(); });
    m_flushTimer = new QTimer(q);
    m_flushTimer->setSingleShot(true);
    QObject::connect(m_flushTimer, &QTimer::timeout, q, [this] { onFlushTimeout(); });
    m_lingerTimer = new QTimer(q);
    m_lingerTimer->setSingleShot(true);
    QObject::connect(m_lingerTimer, &QTimer::timeout, q, [this] { closeSocket(true); });
    m_bodyTimer = new QTimer(q);
    m_bodyTimer->setSingleShot(true);
    QObject::connect(m_bodyTimer, &QTimer::timeout, q, [this] { onBodyStalled(); });
}

QTcpSocket *QHttpConnectionPrivate::socket() const
{
    if (m_backend == SslBackend)
        return m_sslSocket;
    return m_tcpSocket;
}

qint64 QHttpConnectionPrivate::queuedBytes() const
{
    if (m_backend == SslBackend)
        return m_sslSocket ? m_sslSocket->bytesToWrite() + m_sslSocket->encryptedBytesToWrite() : 0;
    return m_tcpSocket ? m_tcpSocket->bytesToWrite() : 0;
}

void QHttpConnectionPrivate::wireSocket()
{
    QTcpSocket *s = socket();
    QObject::connect(s, &QIODevice::readyRead, q, [this] { onReadyRead(); });
    // With TLS, bytesWritten counts plain text as it is encrypted; encryptedBytesWritten counts
    // what really went to the network, which m_bytesTaken needs.
    if (m_backend == SslBackend)
        QObject::connect(m_sslSocket, &QSslSocket::encryptedBytesWritten, q, [this](qint64 n) { onBytesWritten(n); });
    else
        QObject::connect(s, &QIODevice::bytesWritten, q, [this](qint64 n) { onBytesWritten(n); });
    // Queued, so the clean-up that socketGone() sets off does not run inside a socket call that is
    // still on the stack.
    QObject::connect(s, &QAbstractSocket::disconnected, q, [this] { socketGone(); }, Qt::QueuedConnection);
}

bool QHttpConnectionPrivate::requestBody(const char *at, size_t length)
{
    if (!m_lastRequest) {
        qCritical() << "oops, request is lost";
        return false;
    }
    // fail() keeps the first status it gets, so the 400 that body() sets after a false return does
    // not replace this 413.
    if (!m_lastRequest->append(at, length)) {
        fail(413);
        return false;
    }
    // Restarted with each piece: the limit is on the silence between two pieces, not on the time
    // the whole body takes.
    m_bodyTimer->start(m_headTimeout);
    return true;
}

void QHttpConnectionPrivate::onReadyRead()
{
    // Recursive, because reinit() already holds the lock when it calls this on the same thread.
    std::lock_guard<std::recursive_mutex> locker(m_mutex);
    // The handler runs inside this loop; a call back into it from there
    // leaves the work to the loop that is already running.
    if (m_inReadStep)
        return;
    m_inReadStep = true;
    for (;;) {
        QTcpSocket *s = socket();
        if (!s)
            break;
        // The input is read only to be thrown away, which keeps unread bytes from piling up before
        // the close.
        if (m_state == State::Lingering) {
            while (s->bytesAvailable() > 0 && s->read(readBuffer(), kReadSize) > 0) {
            }
            break;
        }
        // In Waiting, bytes of a following request stay in the buffer between m_bufferPos and
        // m_bufferLength until nextMessage() returns to Reading.
        if (m_state != State::Reading)
            break;
        // Refilled only when used up. If 300 bytes were read and the parser stopped after 120, the
        // next round parses the other 180 without touching the socket.
        if (m_bufferPos == m_bufferLength) {
            if (s->bytesAvailable() <= 0)
                break;
            const qint64 got = s->read(readBuffer(), kReadSize);
            if (got <= 0)
                break;
            m_bufferPos = 0;
            m_bufferLength = int(got);
        }
        ParseEvent event = ParseEvent::NeedMore;
        const size_t used = parse(m_readBuffer + m_bufferPos, size_t(m_bufferLength - m_bufferPos), &event);
        m_bufferPos += int(used);
        switch (event) {
        case ParseEvent::Head:
            // On a refusal this only leaves the switch; the loop then sees the state that
            // failRequest() has set.
            if (!startRequest())
                break;
            // A request without a body gives no separate Message event, so its Head event has to
            // finish it too.
            if (isMessageComplete())
                finishMessage();
            break;
        case ParseEvent::Message:
            finishMessage();
            break;
        case ParseEvent::Error:
            failRequest(failStatus());
            break;
        case ParseEvent::NeedMore:
            break;
        }
    }
    m_inReadStep = false;
}

void QHttpConnectionPrivate::onBytesWritten(qint64 written)
{
    m_bytesTaken += quint64(std::max<qint64>(written, 0));
    const qint64 queued = queuedBytes();
    if (QHttpResponse *response = m_lastResponse.data()) {
        emit response->bytesWritten();
        // A receiver of bytesWritten() may have deleted the response, so the pointer is read
        // again.
        if (queued == 0 && m_lastResponse)
            emit m_lastResponse->allBytesWritten();
    }
    // Asked again instead of using queued: the receivers above may have written more, and the
    // close has to wait for that.
    if (m_state == State::Closing && queuedBytes() == 0)
        finishClose();
}

void QHttpConnectionPrivate::onEncrypted()
{
    if (m_state != State::Handshake)
        return;
    // The head timer keeps running from the moment the socket was taken over, so the handshake and
    // the first head share one time limit.
    m_state = State::Reading;
    onReadyRead();
}

// Acts only on a failed handshake; for a socket in use, the end arrives through its disconnected
// signal.
void QHttpConnectionPrivate::onSocketError(QAbstractSocket::SocketError error)
{
    Q_UNUSED(error)
    if (m_state == State::Handshake) {
        qCritical() << m_sslSocket->errorString();
        // Not inside the socket's own signal.
        QMetaObject::invokeMethod(q, [this] { closeSocket(true); }, Qt::QueuedConnection);
    }
}

void QHttpConnectionPrivate::onHeadTimeout()
{
    if (m_state == State::Handshake) {
        closeSocket(true);
        return;
    }
    if (m_state != State::Reading || !isReadingHead())
        return;
    // An idle connection between requests is just closed; a client in the
    // middle of a head is told why.
    if (hasPartialHead())
        failRequest(408);
    else
        closeSocket(false);
}

void QHttpConnectionPrivate::onFlushTimeout()
{
    // A slow reader is still reading: the close waits for it.
    const quint64 delivered = bytesDelivered();
    // If 40000 bytes were delivered at the last check and 52000 are now, the client gets another
    // kFlushTimeout; if it is still 40000, the connection is aborted.
    if (delivered > m_deliveredAtFlushCheck) {
        m_deliveredAtFlushCheck = delivered;
        m_flushTimer->start(kFlushTimeout);
        return;
    }
    closeSocket(true);
}

void QHttpConnectionPrivate::onBodyStalled()
{
    if ((m_state != State::Reading && m_state != State::Waiting) || m_messageComplete)
        return;
    qDebug() << "Request body stalled";
    failRequest(408);
}

quint64 QHttpConnectionPrivate::bytesDelivered() const
{
    QTcpSocket *s = socket();
    if (!s)
        return m_bytesTaken;
    // What the kernel took and still holds (sent but not acknowledged, or
    // not sent yet) has not reached the client.
    int unsent = 0;
    // If the kernel cannot say, everything it took counts as delivered.
    if (::ioctl(int(s->socketDescriptor()), SIOCOUTQ, &unsent) != 0 || unsent < 0)
        unsent = 0;
    // With 10000 bytes taken and 4000 still held, 6000 were delivered. The minimum keeps the
    // unsigned difference from wrapping: 1000 taken and 1500 held give 0.
    return m_bytesTaken - std::min<quint64>(m_bytesTaken, quint64(unsent));
}

// Turns the parser's last head into a request and response and announces them. It returns false
// only for a path with too many names; the refusal is then already under way and no new pair
// exists.
bool QHttpConnectionPrivate::startRequest()
{
    m_headTimer->stop();
    m_waitingSince = -1;
    QByteArray text;
    // Read before takeHeaders() below, which leaves the parser's header table empty.
    const QByteArray host = headers().value(QByteArrayLiteral("host"));
    if (!host.isEmpty() && target().startsWith('/')) {
        text.reserve(8 + host.size() + target().size());
        text.append(m_backend == SslBackend ? "https://" : "http://");
        text.append(host);
        text.append(target());
    } else {
        text = target();
    }
    const int nul = text.indexOf('\0');
    if (nul >= 0)
        text.truncate(nul);
    QUrl url(QString::fromUtf8(text), QUrl::TolerantMode);
    // "/a//b%20c/" gives "a" and "b c". Decoding comes before the split, so an escaped slash
    // separates names as well.
    QStringList path = url.path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // Refused before any walk of the tree.
    if (path.size() > QHttpConnection::kMaxPathNames) {
        failRequest(414);
        return false;
    }

    // The previous exchange is over; its holders keep QPointers.
    if (m_lastRequest)
        m_lastRequest->deleteLater();
    if (m_lastResponse)
        m_lastResponse->deleteLater();

    auto *request = new QHttpRequest(q, QHttpConnection::kCollectCapacity);
    QHttpRequestPrivate *r = request->d;
    r->m_method = method();
    r->m_version = QStringLiteral("%1.%2").arg(httpMajor()).arg(httpMinor());
    r->m_headers = takeHeaders();
    r->m_url = std::move(url);
    r->m_path = std::move(path);

    auto *response = new QHttpResponse(q);
    QPointer<QHttpResponse> guard(response);
    QObject::connect(response, &QHttpResponse::done, q, [this, guard](bool last) { onResponseDone(guard.data(), last); });

    // All of this is set before newRequest is emitted: a handler may end the response inside the
    // signal, and onResponseDone() then compares it with m_lastResponse and reads
    // m_messageComplete.
    m_lastRequest = request;
    m_lastResponse = response;
    m_messageComplete = isMessageComplete();
    m_responseDone = false;
    if (!m_messageComplete)
        m_bodyTimer->start(m_headTimeout);
    emit q->newRequest(request, response);
    return true;
}

void QHttpConnectionPrivate::finishMessage()
{
    // Set before complete(), so that a response ended by a receiver of end() finds the message
    // whole and onResponseDone() can move on.
    m_messageComplete = true;
    m_bodyTimer->stop();
    // Receivers of end() may end the response, which moves on by itself.
    if (m_lastRequest)
        m_lastRequest->complete();
    // A receiver may have started a close, which must not be turned back into Waiting.
    if (m_state != State::Reading)
        return;
    // The response can be done already, for example when the handler answered before the body had
    // arrived. If onResponseDone() has moved on too, a second nextMessage() just restarts the
    // wait.
    if (m_responseDone)
        nextMessage();
    else
        m_state = State::Waiting;
}

// An exchange ends when the message is complete and the response is done, in either order;
// whichever comes second calls nextMessage(). If the response is first, the state stays Reading
// and the rest of the body is still parsed.
void QHttpConnectionPrivate::onResponseDone(QHttpResponse *response, bool last)
{
    // A late done from an earlier response must not end the current exchange.
    if (!response || response != m_lastResponse)
        return;
    if (m_state != State::Reading && m_state != State::Waiting)
        return;
    m_responseDone = true;
    if (last)
        beginClose(false);
    else if (m_messageComplete)
        nextMessage();
}

// Ends the connection over a bad or stalled request. An open response with no head written yet
// carries the status; one whose head is out can only be cut off; without an open response a bare
// error head goes straight to the socket.
void QHttpConnectionPrivate::failRequest(TStatusCode status)
{
    qDebug() << "Bad request:" << status << parserError();
    m_headTimer->stop();
    QHttpResponse *response = m_lastResponse.data();
    if (response && !m_responseDone && !response->d->m_finished) {
        if (!response->d->m_headWritten) {
            // The handler's answer is not on the wire yet: this one goes
            // instead, and the handler finds its response finished.
            QHttpResponsePrivate *w = response->d;
            w->m_headers.clear();
            w->m_order.clear();
            w->m_status = status;
            w->m_headers.insert(QByteArrayLiteral("Content-Length"), QByteArrayLiteral("0"));
            w->m_order.append(QByteArrayLiteral("Content-Length"));
            // Set before end(): if that leads through onResponseDone() to beginClose(false), the
            // flag survives, because beginClose() only adds to it.
            m_linger = true;
            response->end();
            return;
        }
        // Half a response is out: all that is left is to close.
        response->d->m_finished = true;
    } else if (QTcpSocket *s = socket()) {
        if (s->state() == QAbstractSocket::ConnectedState) {
            s->write(QHttpResponsePrivate::errorHead(status));
            // Pushes out what the kernel will take now, so beginClose() may find nothing left to
            // wait for.
            s->flush();
        }
    }
    beginClose(true);
}

void QHttpConnectionPrivate::nextMessage()
{
    m_state = State::Reading;
    // Marks the start of the wait for the next head; startRequest() sets it back to -1.
    m_waitingSince = QDeadlineTimer::current().deadlineNSecs();
    m_headTimer->start(m_headTimeout);
    // A loop that is already running sees the new state by itself. Otherwise a read has to be
    // queued, since bytes already buffered cause no new readyRead.
    if (!m_inReadStep)
        scheduleRead();
}

void QHttpConnectionPrivate::scheduleRead()
{
    // Several calls before the event loop runs lead to one read.
    if (m_readScheduled)
        return;
    m_readScheduled = true;
    QMetaObject::invokeMethod(q, [this] {
        // Cleared before the read, so that the read itself can schedule another one.
        m_readScheduled = false;
        onReadyRead();
    }, Qt::QueuedConnection);
}

// Starts an orderly close once; later calls change nothing. Output still queued is given time to
// leave before finishClose() decides between disconnecting and lingering.
void QHttpConnectionPrivate::beginClose(bool linger)
{
    if (m_state == State::Closing || m_state == State::Lingering || m_state == State::Closed)
        return;
    m_state = State::Closing;
    m_linger = m_linger || linger;
    m_headTimer->stop();
    m_bodyTimer->stop();
    // With nothing queued, no bytesWritten signal would come to finish the close, so it is done
    // here.
    if (queuedBytes() == 0) {
        finishClose();
    } else {
        m_deliveredAtFlushCheck = bytesDelivered();
        m_flushTimer->start(kFlushTimeout);
    }
}

void QHttpConnectionPrivate::finishClose()
{
    m_flushTimer->stop();
    QTcpSocket *s = socket();
    if (!s) {
        closeSocket(true);
        return;
    }
    // Closing with unread bytes makes the system send a reset, which can
    // destroy the answer before the client has read it.
    const bool unread = m_linger || !m_messageComplete || m_bufferPos < m_bufferLength || s->bytesAvailable() > 0;
    if (!unread) {
        closeSocket(false);
        return;
    }
    m_state = State::Lingering;
    // What the parser has not taken is given up; from here on onReadyRead() only discards.
    m_bufferPos = m_bufferLength = 0;
    // Plain TCP can say "no more from here" and still read; TLS cannot
    // without its own close, so it only waits for the client.
    if (m_backend == TcpBackend)
        ::shutdown(int(s->socketDescriptor()), SHUT_WR);
    // Lingering ends when the client disconnects or, at the latest, with this timer.
    m_lingerTimer->start(kLingerTimeout);
    // Bytes that arrived earlier may cause no further readyRead, so the first discarding pass is
    // queued here.
    scheduleRead();
}

// With abort the socket drops what is still queued; without it, disconnectFromHost() sends pending
// data first. Both ways lead to disconnected() later, from the event loop.
void QHttpConnectionPrivate::closeSocket(bool abort)
{
    if (m_state == State::Closed)
        return;
    // Set first, so a nested call that the socket's own signals lead to returns at once.
    m_state = State::Closed;
    m_headTimer->stop();
    m_flushTimer->stop();
    m_lingerTimer->stop();
    m_bodyTimer->stop();
    if (QTcpSocket *s = socket()) {
        // disconnectFromHost, unlike close, ends TLS with its close alert.
        if (abort)
            s->abort();
        else
            s->disconnectFromHost();
    }
    // A socket that was not connected any more says nothing itself.
    QMetaObject::invokeMethod(q, [this] { socketGone(); }, Qt::QueuedConnection);
}

void QHttpConnectionPrivate::socketGone()
{
    // Both the socket's disconnected signal and the queued call of closeSocket() arrive here; the
    // flag lets only the first through.
    if (m_disconnectSignalled)
        return;
    m_disconnectSignalled = true;
    emit q->disconnected();
}

void QHttpConnectionPrivate::cleanUp()
{
    m_state = State::Closed;
    m_headTimer->stop();
    m_flushTimer->stop();
    m_lingerTimer->stop();
    m_bodyTimer->stop();
    if (QTcpSocket *s = socket()) {
        // Cut off before close(), so that the signals it emits do not come back into this
        // connection.
        QObject::disconnect(s, nullptr, q, nullptr);
        s->close();
        s->deleteLater();
    }
    // From here socket() returns null and queuedBytes() 0, which late calls check for.
    m_tcpSocket = nullptr;
    m_sslSocket = nullptr;
    delete m_lastRequest.data();
    delete m_lastResponse.data();
}

QHttpConnection::QHttpConnection(QObject *parent)
    : QObject(parent)
    , d(new QHttpConnectionPrivate(this))
{
    // The first receiver: the clean-up runs before anyone else hears of it.
    connect(this, &QHttpConnection::disconnected, this, [this] { d->cleanUp(); });
}

// The socket is a child of this object and would otherwise be deleted after d; its connections are
// cut and it is deleted while d still exists, since the lambdas use d.
QHttpConnection::~QHttpConnection()
{
    if (QTcpSocket *s = d->socket()) {
        QObject::disconnect(s, nullptr, this, nullptr);
        delete s;
    }
    delete d->m_lastRequest.data();
    delete d->m_lastResponse.data();
    delete d;
}

// Memory of its own is allocated at the first read, and only if useReadBuffer() has given none.
char *QHttpConnectionPrivate::readBuffer()
{
    if (!m_readBuffer) {
        m_buffer.resize(kReadSize);
        m_readBuffer = m_buffer.data();
    }
    return m_readBuffer;
}

// Works only before the first read; later calls are ignored. The buffer stays the caller's, must
// hold kReadSize bytes and outlive its use here, and can keep unparsed bytes between two reads.
void QHttpConnection::useReadBuffer(char *buffer)
{
    if (!d->m_readBuffer)
        d->m_readBuffer = buffer;
}

// Takes over the descriptor in any case: each false return has closed it, so the caller must not
// close it again. A negative acceptedAt means the wait counts from now.
bool QHttpConnection::setSocketDescriptor(qintptr handle, TBackend backend, quint64 readBufferSize,
                                          const QSslConfiguration &config, qint64 acceptedAt)
{
    d->m_backend = backend;
    d->m_waitingSince = acceptedAt >= 0 ? acceptedAt : QDeadlineTimer::current().deadlineNSecs();
    // Zero selects the default, and a value beyond the signed range is cut to its maximum instead
    // of turning negative. A bounded buffer makes Qt stop reading when it is full, so TCP holds
    // the sender back.
    const qint64 bufferSize = readBufferSize > 0
        ? qint64(std::min<quint64>(readBufferSize, quint64(std::numeric_limits<qint64>::max())))
        : QHttpConnectionPrivate::kSocketReadBuffer;

    if (backend == SslBackend) {
        if (!QSslSocket::supportsSsl()) {
            ::close(int(handle));
            return false;
        }
        auto *socket = new QSslSocket(this);
        socket->setProtocol(QSsl::SecureProtocols);
        if (!socket->setSocketDescriptor(handle)) {
            delete socket;
            ::close(int(handle));
            return false;
        }
        socket->setSslConfiguration(config);
        socket->setReadBufferSize(bufferSize);
        d->m_sslSocket = socket;
        // Nothing is parsed in this state; onEncrypted() changes it to Reading.
        d->m_state = QHttpConnectionPrivate::State::Handshake;
        connect(socket, &QSslSocket::encrypted, this, [this] { d->onEncrypted(); });
        connect(socket, &QAbstractSocket::errorOccurred, this,
                [this](QAbstractSocket::SocketError error) { d->onSocketError(error); });
    } else {
        auto *socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(handle)) {
            qCritical() << "Cannot connect to socket";
            delete socket;
            ::close(int(handle));
            return false;
        }
        socket->setReadBufferSize(bufferSize);
        d->m_tcpSocket = socket;
        d->m_state = QHttpConnectionPrivate::State::Reading;
    }
    QTcpSocket *socket = d->socket();
    // Turns off the delay that collects small writes, so short pieces of an answer leave at once.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    // Wired before encryption starts or a read is queued, so that no signal is missed. The first
    // read is queued, not run here, so newRequest cannot be emitted before this method returns.
    d->wireSocket();
    d->m_headTimer->start(d->m_headTimeout);
    if (backend == SslBackend)
        d->m_sslSocket->startServerEncryption();
    else if (socket->bytesAvailable() > 0)
        d->scheduleRead();
    return true;
}

TBackend QHttpConnection::backendType() const
{
    return d->m_backend;
}

QTcpSocket *QHttpConnection::tcpSocket() const
{
    return d->m_tcpSocket;
}

QSslSocket *QHttpConnection::sslSocket() const
{
    return d->m_sslSocket;
}

// Runs a read pass by hand for bytes that are already there. In any state but Reading it does
// nothing, and inside a running loop onReadyRead() returns at once.
void QHttpConnection::reinit()
{
    std::lock_guard<std::recursive_mutex> locker(d->m_mutex);
    if (d->m_state == QHttpConnectionPrivate::State::Reading)
        d->onReadyRead();
}

// A head wait that is running starts again from now with the new length; a body wait takes it over
// with its next piece.
void QHttpConnection::setHeadTimeout(int msecs)
{
    d->m_headTimeout = msecs;
    if (d->m_headTimer->isActive())
        d->m_headTimer->start(msecs);
}

int QHttpConnection::headTimeout() const
{
    return d->m_headTimeout;
}

// Drops unsent output. disconnected() follows from the event loop, not inside this call.
void QHttpConnection::close()
{
    d->closeSocket(true);
}

quint64 QHttpConnection::bytesDelivered() const
{
    return d->bytesDelivered();
}

// Nanoseconds on the clock of QDeadlineTimer at which the wait for a head began, or -1 from the
// arrival of a head until its exchange is over.
qint64 QHttpConnection::waitingSince() const
{
    return d->m_waitingSince;
}

} // namespace server
} // namespace vhttp
