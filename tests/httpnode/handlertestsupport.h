#ifndef HANDLERTESTSUPPORT_H
#define HANDLERTESTSUPPORT_H

#include "httphandler.h"
#include "iconcache.h"
#include "requestgate.h"
#include "templateparser.h"
#include "sessionauth.h"
#include "hostresource.h"
#include "publicnames.h"
#include "testfiles.h"
#include "vhttp/httptestsupport.h"

#include <QBuffer>
#include <QImage>
#include <QSettings>
#include <QTemporaryDir>

#include <atomic>
#include <functional>
#include <memory>

// The web node's texts and sizes, as the gate passes them.
const QString kServerText = QStringLiteral("Vantrel Server Node (2.0)");
constexpr quint64 kChunkSize = 2097152;

inline QByteArray jpegBytes(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return bytes;
}

// A device tree in a temporary folder: the web application's pages and
// icons as the document root, one share "files", and a session of the
// user "alice" made straight through the session authority.
class HandlerTree
{
public:
    HandlerTree()
        : auth(nullptr, QStringLiteral("Vantrel 2.0"))
    {
        const QString docs = docRoot();
        writeFile(docs + "/router.html", "<title>{APPTITLE}</title><p>{USER}</p>\n");
        writeFile(docs + "/register-client.html", "register here\n");
        writeFile(docs + "/login.html", "sign in\n");
        writeFile(docs + "/login-key.html", "sign in with a key\n");
        writeFile(docs + "/confirm.html", "confirmed\n");
        writeFile(docs + "/server.html", "profile\n");
        writeFile(docs + "/jitsimeet.html", "meeting\n");
        writeFile(docs + "/activated.html", "activated\n");
        writeFile(docs + "/shared.html", "shared item\n");
        writeFile(docs + "/mimetypes/48/application-blank.png", "blank icon 48");
        writeFile(docs + "/mimetypes/48/image-png.png", "png icon 48");
        writeFile(docs + "/mimetypes/96/image-png.png", "png icon 96");
        writeFile(dir.path() + "/theme/logo.css", "body {}\n");
        writeFile(dir.path() + "/secret.txt", "outside every share\n");

        const QString files = shareFolder();
        writeFile(files + "/data.bin", patternBytes(1000));
        writeFile(files + "/empty.bin", QByteArray());
        writeFile(files + "/a b.txt", "spaced name\n");
        writeFile(files + "/sub/inner.txt", "inner\n");

        host = std::make_unique<HostResource>(QStringLiteral("box"), docs, dir.path() + "/theme");
        host->addLocalResource(QStringLiteral("files"), files);

        IconCache::Instance()->setIconDirPath(docs + "/mimetypes");
        TemplateParser::instance()->setStaticVar(QStringLiteral("APPTITLE"), QStringLiteral("Vantrel"));
        TemplateParser::instance()->setSessionAuth(&auth);
        // As the web node does: the tree fills its pages through the parser.
        PageFiller::install(TemplateParser::instance());
        sessionId = auth.addSessionFor(QStringLiteral("alice"), 600000, QString());
        auth.setSessionVariable(sessionId, QStringLiteral("Owner"), QStringLiteral("alice"));
    }

    ~HandlerTree()
    {
        TemplateParser::instance()->setSessionAuth(nullptr);
        host.reset();
    }

    QString docRoot() const { return dir.path() + "/docs"; }
    QString shareFolder() const { return dir.path() + "/files"; }
    QByteArray cookie() const { return "Cookie: VTR_CLIENT_ID=" + sessionId.toUtf8() + "\r\n"; }

    QTemporaryDir dir;
    SessionAuth auth;
    std::unique_ptr<HostResource> host;
    QString sessionId;
};

// How the test's gate makes each handler.
struct HandlerSetup
{
    QList<QString> indexPages{QStringLiteral("router.html")};
    quint64 chunkSize = kChunkSize;
    bool dirListing = false;
    int opTimeout = HttpHandler::kOpTimeout;
    // The configuration the handlers read; none by default.
    QSettings *config = nullptr;
    // Runs in the connection's thread, before the handler is served.
    std::function<void(HttpHandler *, QHttpRequest *, QHttpResponse *)> prepare;
    // Runs once with the gate the requests will pass.
    std::function<void(RequestGate *)> gateMade;
    // Replaces serve(): the test drives the handler itself. The handler is
    // still deleted when its connection closes.
    std::function<void(HttpHandler *, QHttpRequest *, QHttpResponse *)> drive;
    // Counts the handlers deleted: once a request's handler is gone,
    // nothing more can come of that request.
    std::shared_ptr<std::atomic<int>> handlersGone;
};

// Waits until count handlers of the setup are gone.
inline bool handlersEnded(const HandlerSetup &setup, int count = 1)
{
    return QTest::qWaitFor([&] { return setup.handlersGone->load() >= count; }, 60000);
}

// What the test's gate does with each request: the web node's gate, given
// the tree's session authority and pages, and each handler it lets in is
// served like the web node does. Runs in the request's connection thread.
inline Handler gatedHandler(HandlerTree *tree, HandlerSetup setup)
{
    RequestGate::Config config;
    config.settings = setup.config;
    config.indexPages = setup.indexPages;
    config.linkIndexPages = QStringList{QStringLiteral("shared.html")};
    config.serverText = kServerText;
    config.chunkSize = setup.chunkSize;
    config.dirListing = setup.dirListing;
    config.loginPagePath = tree->docRoot() + QStringLiteral("/login.html");
    config.publicPaths = PublicNames::firstNames();
    auto gate = std::make_shared<RequestGate>(&tree->auth, tree->host.get(), config);
    if (setup.gateMade)
        setup.gateMade(gate.get());
    return [gate, setup](QHttpRequest *request, QHttpResponse *response) {
        HttpHandler *handler = gate->admit(request, response);
        if (!handler)
            return;
        handler->setOpTimeout(setup.opTimeout);
        if (setup.handlersGone)
            QObject::connect(handler, &QObject::destroyed, [gone = setup.handlersGone] { ++*gone; });
        if (setup.prepare)
            setup.prepare(handler, request, response);
        if (!setup.drive) {
            handler->serve();
            return;
        }
        QObject::connect(request->connection(), &QHttpConnection::disconnected, handler,
                         [handler] { delete handler; });
        setup.drive(handler, request, response);
    };
}

// A server whose requests go through the test's gate.
inline std::unique_ptr<TestServer> handlerServer(HandlerTree *tree, HandlerSetup setup)
{
    return std::make_unique<TestServer>(gatedHandler(tree, std::move(setup)));
}

// Where one response ends in the bytes: after its head for a HEAD request
// and bodiless statuses, after Content-Length bytes, after the last chunk
// of a chunked body; -1 while it is not complete. A response with neither
// length nor chunking ends when the server closes.
inline int responseEnd(const QByteArray &bytes, bool headRequest)
{
    const int headEnd = bytes.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return -1;
    const int bodyStart = headEnd + 4;
    const QByteArray head = bytes.left(headEnd).toLower();
    const QByteArray status = bytes.mid(9, 3);
    if (headRequest || status == "204" || status == "304")
        return bodyStart;
    if (head.contains("\r\ntransfer-encoding: chunked")) {
        int pos = bodyStart;
        for (;;) {
            const int lineEnd = bytes.indexOf("\r\n", pos);
            if (lineEnd < 0)
                return -1;
            bool ok = false;
            const int size = bytes.mid(pos, lineEnd - pos).toInt(&ok, 16);
            if (!ok)
                return -1;
            pos = lineEnd + 2 + size + 2;
            if (pos > bytes.size())
                return -1;
            if (size == 0)
                return pos;
        }
    }
    const int lengthAt = head.indexOf("\r\ncontent-length: ");
    if (lengthAt < 0)
        return -1;
    const int lengthEnd = head.indexOf("\r\n", lengthAt + 2);
    const int length = head.mid(lengthAt + 18, lengthEnd < 0 ? -1 : lengthEnd - lengthAt - 18).toInt();
    return bodyStart + length <= bytes.size() ? bodyStart + length : -1;
}

// Reads one whole response (the server may keep the connection open after
// it), going on from what was received before; stops early when the server
// closes.
inline QByteArray readResponse(QTcpSocket &socket, bool headRequest = false, QByteArray received = QByteArray())
{
    const bool done = QTest::qWaitFor([&] {
        received += socket.readAll();
        return responseEnd(received, headRequest) >= 0 || socket.state() == QAbstractSocket::UnconnectedState;
    }, 60000);
    Q_UNUSED(done)
    received += socket.readAll();
    return received;
}

inline QByteArray request(quint16 port, const QByteArray &text, bool headRequest = false)
{
    QTcpSocket socket;
    if (!connectTo(socket, port))
        return QByteArray("<no connection>");
    socket.write(text);
    return readResponse(socket, headRequest);
}

inline QByteArray getRequest(const QByteArray &target, const QByteArray &extraHeaders = QByteArray(),
                             const QByteArray &method = "GET")
{
    return method + ' ' + target + " HTTP/1.1\r\nHost: box\r\n" + extraHeaders + "\r\n";
}

inline QByteArray postRequest(const QByteArray &target, const QByteArray &body,
                              const QByteArray &extraHeaders = QByteArray(),
                              const QByteArray &contentType = "application/json")
{
    return "POST " + target + " HTTP/1.1\r\nHost: box\r\nContent-Type: " + contentType
           + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
}

// The payload of a chunked body and its chunk sizes; ok is false when the
// framing is broken or the last chunk is missing.
struct Chunks
{
    QByteArray payload;
    QList<int> sizes;
    bool ok = false;
};

inline Chunks dechunk(const QByteArray &body)
{
    Chunks chunks;
    int pos = 0;
    for (;;) {
        const int lineEnd = body.indexOf("\r\n", pos);
        if (lineEnd < 0)
            return chunks;
        bool ok = false;
        const int size = body.mid(pos, lineEnd - pos).toInt(&ok, 16);
        if (!ok || lineEnd + 2 + size + 2 > body.size() || body.mid(lineEnd + 2 + size, 2) != "\r\n")
            return chunks;
        if (size == 0) {
            chunks.ok = lineEnd + 4 == body.size();
            return chunks;
        }
        chunks.sizes.append(size);
        chunks.payload += body.mid(lineEnd + 2, size);
        pos = lineEnd + 2 + size + 2;
    }
}

// The response split into its head (Date made "*") and body.
struct Reply
{
    QByteArray head;
    QByteArray body;
    ParsedResponse parsed;
};

inline Reply splitReply(const QByteArray &bytes)
{
    Reply reply;
    const int headEnd = bytes.indexOf("\r\n\r\n");
    if (headEnd < 0) {
        reply.head = bytes;
        return reply;
    }
    bool ok = false;
    reply.head = maskDates(bytes.left(headEnd + 4), &ok);
    if (!ok)
        reply.head = "bad date in: " + reply.head;
    reply.body = bytes.mid(headEnd + 4);
    const QList<ParsedResponse> parsed = parseResponses(bytes.left(headEnd + 4));
    if (!parsed.isEmpty())
        reply.parsed = parsed.first();
    return reply;
}

// The parts of a multipart/byteranges reply, each its head and its data,
// found by the boundary the reply names. Comparing a part's data with the
// expected bytes is linear, where searching the body for them is not.
struct BodyPart
{
    QByteArray head;
    QByteArray data;
};

inline QList<BodyPart> byteRangeParts(const Reply &reply)
{
    const QByteArray type = reply.parsed.header("Content-Type");
    const int at = type.indexOf("boundary=");
    if (at < 0)
        return {};
    QByteArray boundary = type.mid(at + 9);
    if (boundary.startsWith('"'))
        boundary = boundary.mid(1, boundary.indexOf('"', 1) - 1);
    const QByteArray delimiter = "\r\n--" + boundary;
    QList<BodyPart> parts;
    int pos = reply.body.indexOf(delimiter);
    while (pos >= 0) {
        pos += delimiter.size();
        if (reply.body.mid(pos, 2) == "--")
            break;
        const int headEnd = reply.body.indexOf("\r\n\r\n", pos);
        if (headEnd < 0)
            break;
        const int next = reply.body.indexOf(delimiter, headEnd + 4);
        if (next < 0)
            break;
        parts.append({reply.body.mid(pos, headEnd - pos), reply.body.mid(headEnd + 4, next - headEnd - 4)});
        pos = next;
    }
    return parts;
}

#endif // HANDLERTESTSUPPORT_H
