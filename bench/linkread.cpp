// Plays the cloud's relay for one data connection of the device's file
// worker, for bench/linkread.sh, and times one file read through it:
// FileOpen, then FileRead requests of one chunk each at explicit positions,
// a few in flight as a cloud keeps them, the payloads' digest compared with
// the file's afterwards. The time runs from FileOpen to the last byte.
//   bench_linkread <file> <ca.crt> <relay.crt> <relay.key> [requests in flight]
// The relay is plain OpenSSL in blocking calls: a server-side QSslSocket
// spent about four times its CPU per byte in a trial, enough to make the
// relay the limit instead of the device.
#include "cloudresource.h"
#include "hostresource.h"
#include "linkframe.h"
#include "linkmessage.h"
#include "vantrelfileworker.h"
#include "vantrellinkclient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr int kConnectWaitMs = 10000;
// Long enough for a loaded machine, short enough that a stuck worker ends the run.
constexpr int kReplyWaitS = 30;
constexpr int kDefaultInFlight = 4;
const QString kHostName = QStringLiteral("box");
const QString kShareName = QStringLiteral("bench");
const QString kHandleId = QStringLiteral("bench-read");

// The relay's end of one TLS connection on 127.0.0.1, in blocking calls.
class RelayConnection
{
public:
    RelayConnection() = default;
    RelayConnection(const RelayConnection &) = delete;
    RelayConnection &operator=(const RelayConnection &) = delete;
    ~RelayConnection()
    {
        if (m_ssl) {
            SSL_shutdown(m_ssl);
            SSL_free(m_ssl);
        }
        if (m_connection >= 0)
            ::close(m_connection);
        if (m_listener >= 0)
            ::close(m_listener);
        SSL_CTX_free(m_context);
    }

    // Each of these: empty on success, else what failed.
    QString listen(const QString &certificate, const QString &key)
    {
        m_context = SSL_CTX_new(TLS_server_method());
        if (!m_context || SSL_CTX_use_certificate_chain_file(m_context, qPrintable(certificate)) != 1
            || SSL_CTX_use_PrivateKey_file(m_context, qPrintable(key), SSL_FILETYPE_PEM) != 1)
            return QStringLiteral("cannot load the relay's certificate and key");
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), length) != 0
            || ::listen(m_listener, 1) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return QStringLiteral("cannot listen on 127.0.0.1");
        m_port = ntohs(address.sin_port);
        return QString();
    }

    quint16 port() const { return m_port; }

    QString accept(int waitMs)
    {
        pollfd waiting{m_listener, POLLIN, 0};
        if (::poll(&waiting, 1, waitMs) != 1)
            return QStringLiteral("the worker does not connect");
        m_connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        const timeval limit{kReplyWaitS, 0};
        if (m_connection < 0 || ::setsockopt(m_connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0)
            return QStringLiteral("cannot accept the worker's connection");
        // As the worker's own socket: requests are small and must not wait.
        const int on = 1;
        ::setsockopt(m_connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        m_ssl = SSL_new(m_context);
        if (!m_ssl || SSL_set_fd(m_ssl, m_connection) != 1 || SSL_accept(m_ssl) != 1)
            return QStringLiteral("the TLS handshake failed");
        return QString();
    }

    QString protocol() const
    {
        return QStringLiteral("%1 %2").arg(QString::fromLatin1(SSL_get_version(m_ssl)),
                                           QString::fromLatin1(SSL_get_cipher_name(m_ssl)));
    }

    bool writeFrame(const QByteArray &frame)
    {
        return !frame.isEmpty() && SSL_write(m_ssl, frame.constData(), frame.size()) == frame.size();
    }

    // The next whole frame, its length field included; false when the
    // connection ends, breaks or sends a length the link would refuse.
    bool readFrame(QByteArray *frame)
    {
        char head[LinkFrame::kLengthSize];
        if (!readExactly(head, sizeof head))
            return false;
        const qint64 length = qFromBigEndian<qint64>(head);
        if (!LinkFrame::lengthAccepted(length, LinkFrame::maxIncomingLength()))
            return false;
        frame->resize(int(length));
        std::memcpy(frame->data(), head, sizeof head);
        return readExactly(frame->data() + sizeof head, length - qint64(sizeof head));
    }

private:
    bool readExactly(char *to, qint64 size)
    {
        while (size > 0) {
            const int got = SSL_read(m_ssl, to, int(qMin<qint64>(size, INT_MAX)));
            if (got <= 0)
                return false;
            to += got;
            size -= got;
        }
        return true;
    }

    SSL_CTX *m_context = nullptr;
    SSL *m_ssl = nullptr;
    int m_listener = -1;
    int m_connection = -1;
    quint16 m_port = 0;
};

// An order-sensitive digest of bytes fed in pieces, cheap enough to run on
// every payload inside the timed part: four lanes of xor-multiply over
// 64-bit words. Equal digests need the same bytes cut into the same pieces.
class Digest
{
public:
    void add(const QByteArray &piece)
    {
        const char *bytes = piece.constData();
        const qint64 words = piece.size() / qint64(sizeof(quint64));
        qint64 i = 0;
        for (; i + kLanes <= words; i += kLanes)
            for (int lane = 0; lane < kLanes; ++lane)
                mix(&m_lanes[lane], wordAt(bytes, i + lane));
        for (; i < words; ++i)
            mix(&m_lanes[0], wordAt(bytes, i));
        for (qint64 at = words * qint64(sizeof(quint64)); at < piece.size(); ++at)
            mix(&m_lanes[1], quint8(bytes[at]));
        mix(&m_lanes[2], quint64(piece.size()));
    }

    bool operator==(const Digest &other) const { return std::memcmp(m_lanes, other.m_lanes, sizeof m_lanes) == 0; }

private:
    static constexpr int kLanes = 4;
    static constexpr quint64 kPrime = 0x100000001b3ULL;

    static quint64 wordAt(const char *bytes, qint64 index)
    {
        quint64 word;
        std::memcpy(&word, bytes + index * qint64(sizeof word), sizeof word);
        return word;
    }
    static void mix(quint64 *lane, quint64 word) { *lane = (*lane ^ word) * kPrime; }

    quint64 m_lanes[kLanes] = {0xcbf29ce484222325ULL, 0x84222325cbf29ce4ULL, 0x9ce484222325cbf2ULL,
                               0x2325cbf29ce48422ULL};
};

// The file read in the same pieces as the worker sends them.
bool digestOfFile(const QString &path, qint64 chunk, Digest *digest)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    while (!file.atEnd()) {
        const QByteArray piece = file.read(chunk);
        if (piece.isEmpty())
            return false;
        digest->add(piece);
    }
    return true;
}

// The worker in a thread of its own, started and stopped as the link
// client does it. The worker is deleted here once its thread has finished.
class WorkerThread
{
public:
    explicit WorkerThread(HostResource *host)
        : m_worker(std::make_unique<VantrelFileWorker>(host))
    {
        m_thread.setObjectName(QStringLiteral("DataThread"));
        m_worker->moveToThread(&m_thread);
        QObject::connect(&m_thread, &QThread::started, m_worker.get(), &LinkDataWorker::threadStarted,
                         Qt::QueuedConnection);
        QObject::connect(&m_thread, &QThread::finished, m_worker.get(), &LinkDataWorker::threadCompleted);
        m_thread.start();
    }
    WorkerThread(const WorkerThread &) = delete;
    WorkerThread &operator=(const WorkerThread &) = delete;
    ~WorkerThread()
    {
        m_worker->stop();
        m_thread.wait();
    }

private:
    QThread m_thread;
    std::unique_ptr<VantrelFileWorker> m_worker;
};

QByteArray request(LinkMessage::LinkMessageType type, const LinkMessage::DataHash &data)
{
    LinkMessage message;
    message.setMessageType(type);
    message.setData(data);
    return LinkFrame::encode(message);
}

QByteArray readRequest(qint64 pos)
{
    return request(LinkMessage::FileRead, {{QStringLiteral("ID"), kHandleId},
                                           {QStringLiteral("pos"), pos},
                                           {QStringLiteral("maxReadSize"), CloudResource::m_maxFileSize}});
}

// The next frame as an OK reply of that type; empty on success, else what failed.
QString takeReply(RelayConnection *relay, LinkMessage::LinkMessageType type, QByteArray *frame, LinkMessage *reply)
{
    if (!relay->readFrame(frame))
        return QStringLiteral("the connection ended before the %1 reply").arg(LinkMessage::typeName(type));
    if (!LinkFrame::decode(*frame, reply))
        return QStringLiteral("a reply that does not decode");
    if (reply->getMessageType() != type || reply->getResultCode() != LinkMessage::OK)
        return QStringLiteral("%1 answered %2 %3 \"%4\"")
            .arg(LinkMessage::typeName(type), LinkMessage::typeName(reply->getMessageType()),
                 LinkMessage::resultName(reply->getResultCode()), reply->getErrorMsg());
    return QString();
}

// Reads the whole file through the worker; empty on success, else what
// failed. digest gets the payloads.
QString readThrough(RelayConnection *relay, const QString &devicePath, qint64 size, int inFlight, Digest *digest,
                    qint64 *elapsedNs)
{
    QByteArray frame;
    LinkMessage reply;
    QElapsedTimer timer;
    timer.start();
    relay->writeFrame(request(LinkMessage::FileOpen, {{QStringLiteral("filePath"), devicePath},
                                                      {QStringLiteral("ID"), kHandleId},
                                                      {QStringLiteral("read"), true}}));
    QString failed = takeReply(relay, LinkMessage::FileOpen, &frame, &reply);
    if (!failed.isEmpty())
        return failed;
    if (reply.getData().value(QStringLiteral("size")).toLongLong() != size)
        return QStringLiteral("FileOpen gave another size");

    const qint64 chunk = CloudResource::m_maxFileSize;
    qint64 asked = 0;
    qint64 received = 0;
    int pending = 0;
    const auto ask = [&] {
        ++pending;
        const bool written = relay->writeFrame(readRequest(asked));
        asked += chunk;
        return written;
    };
    while (pending < inFlight && asked < size)
        if (!ask())
            return QStringLiteral("cannot write a request");
    bool atEnd = false;
    while (pending > 0) {
        failed = takeReply(relay, LinkMessage::FileRead, &frame, &reply);
        if (!failed.isEmpty())
            return failed;
        --pending;
        const QByteArray payload = reply.getPayLoad();
        // The requests in flight asked for whole chunks at fixed positions.
        if (payload.size() != qMin(chunk, size - received))
            return QStringLiteral("a short chunk at %1").arg(received);
        digest->add(payload);
        received += payload.size();
        const LinkMessage::DataHash data = reply.getData();
        if (data.value(QStringLiteral("pos")).toLongLong() != received)
            return QStringLiteral("wrong position after %1").arg(received);
        atEnd = data.value(QStringLiteral("atEnd")).toBool();
        if (asked < size && !ask())
            return QStringLiteral("cannot write a request");
    }
    *elapsedNs = timer.nsecsElapsed();
    if (!atEnd)
        return QStringLiteral("the last chunk is not marked as the end");
    relay->writeFrame(request(LinkMessage::FileClose, {{QStringLiteral("ID"), kHandleId}}));
    return takeReply(relay, LinkMessage::FileClose, &frame, &reply);
}

QSslConfiguration trusting(const QString &authority)
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates(QSslCertificate::fromPath(authority));
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return configuration;
}

int fail(const QString &what)
{
    std::fprintf(stderr, "bench_linkread: %s\n", qPrintable(what));
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 5)
        return fail(QStringLiteral("usage: bench_linkread <file> <ca.crt> <relay.crt> <relay.key> [in flight]"));
    const QFileInfo file(args.at(1));
    const int inFlight = args.size() > 5 ? args.at(5).toInt() : kDefaultInFlight;
    if (inFlight < 1)
        return fail(QStringLiteral("at least one request in flight"));
    const qint64 size = file.size();
    if (size <= 0)
        return fail(QStringLiteral("no bytes to read in ") + file.absoluteFilePath());

    RelayConnection relay;
    QString failed = relay.listen(args.at(3), args.at(4));
    if (!failed.isEmpty())
        return fail(failed);
    VantrelLinkClient::cloudHost.set(QStringLiteral("127.0.0.1"));
    VantrelLinkClient::cloudPort.set(relay.port());
    VantrelLinkClient::sslConfiguration.set(trusting(args.at(2)));

    // The tree's own folders are not read; only the share is.
    QTemporaryDir scratch;
    HostResource host(kHostName, scratch.filePath(QStringLiteral("docroot")), scratch.filePath(QStringLiteral("theme")));
    host.addLocalResource(kShareName, file.absolutePath());
    qint64 elapsedNs = 0;
    Digest received;
    {
        WorkerThread worker(&host);
        failed = relay.accept(kConnectWaitMs);
        if (failed.isEmpty())
            failed = readThrough(&relay, kHostName + '/' + kShareName + '/' + file.fileName(), size, inFlight,
                                 &received, &elapsedNs);
    }
    if (!failed.isEmpty())
        return fail(failed);
    Digest stored;
    if (!digestOfFile(file.absoluteFilePath(), CloudResource::m_maxFileSize, &stored))
        return fail(QStringLiteral("cannot read ") + file.absoluteFilePath());
    if (!(received == stored))
        return fail(QStringLiteral("the bytes read differ from the file's"));
    const double seconds = double(elapsedNs) / 1e9;
    std::printf("tls %s\n", qPrintable(relay.protocol()));
    std::printf("read %lld bytes in %.3f s, %d requests of %lld bytes in flight: %.1f MiB/s\n", size, seconds,
                inFlight, CloudResource::m_maxFileSize, double(size) / (1024.0 * 1024.0) / seconds);
    return 0;
}
