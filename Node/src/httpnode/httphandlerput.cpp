// PUT: an upload is written as it arrives, in steps of the chunk size, to a
// replacement of its target that takes the target's place only once every
// announced byte is written.
#include "httphandler.h"

#include "filereplacement.h"
#include "jsonenvelope.h"

#include "qhttprequest.h"
#include "qhttpresponse.h"
#include "cloudresource.h"
#include "rootresource.h"

#include <QDebug>
#include <QTimer>

#include <algorithm>

using vhttp::server::QHttpRequest;

namespace {

const QString kTransferMark = QStringLiteral("ocTransfer");

// Sync clients upload under a temporary name such as
// report.pdf.ocTransfer123.part: the file keeps the name before the mark.
QString withoutTransferSuffix(QString name)
{
    // In the example above the mark is found at 11, and cutting at 10 also drops the dot before
    // it, leaving "report.pdf". A name that begins with the mark is left alone.
    const int at = name.indexOf(kTransferMark);
    if (at >= 1)
        name.truncate(at - 1);
    return name;
}

} // namespace

void HttpHandler::beginHandlePut()
{
    const bool hasLength = contentLength(&m_bytesTotal);
    // m_bytesReceived grows as data arrives, but m_bytesToReceive falls only when a chunk has been
    // written. The difference between the two views is what waits in m_putData.
    m_bytesToReceive = m_bytesTotal;
    m_bytesReceived = 0;
    // The text only has to occur in the query; a value given to it is not looked at.
    m_jsonResponse = m_request->url().query(QUrl::FullyDecoded).contains(QLatin1String("jsonResponse"));
    m_putNames = m_request->urlPath();
    if (!m_putNames.isEmpty())
        m_putNames.last() = withoutTransferSuffix(m_putNames.last());

    // The body is written as it comes against the length it announced.
    if (!hasLength) {
        m_request->stopCollectData();
        replyText(411, QStringLiteral("411 Length Required"), QStringLiteral("No content-length header"));
        return;
    }
    const QString urlPath = m_request->url().path();
    m_putTarget = lookUpNames(m_putNames, false);
    if (!m_putTarget || !isInsideShare(m_putNames)) {
        qCritical() << "Can not create" << m_putNames;
        replyInternalServerError(QStringLiteral("Can't create %1").arg(urlPath));
        return;
    }
    auto upload = std::make_unique<FileReplacement>();
    QString shareFolder;
    const QString localPath = m_host->getLocalPath(m_putNames, &shareFolder);
    if (m_putTarget->isDir() || !upload->open(localPath, shareFolder)) {
        qCritical() << "Can not open" << m_putNames << "for write" << upload->errorString();
        if (upload->outOfSpace())
            replyInsufficientStorage();
        else
            replyInternalServerError(QStringLiteral("Can't open %1 for write").arg(urlPath));
        return;
    }
    // From here on a non-null m_upload means an upload is running. receivePutData and endHandlePut
    // do nothing without it, so it is set only after the open succeeded.
    m_upload = std::move(upload);
    m_transferPending = true;
    if (m_request->headers().contains(QByteArrayLiteral("expect")) && m_response)
        m_response->send100Continue();
    // Nothing more will arrive: an empty file is complete now.
    if (m_bytesToReceive == 0) {
        endHandlePut();
        return;
    }
    connect(m_request.data(), &QHttpRequest::data, this, &HttpHandler::receivePutData);
    // Started before the collected data is handled, because that call may already finish the
    // upload and must then find a timer to stop.
    startOpTimer();
    const QByteArray collected = m_request->getCollectedData();
    if (!collected.isEmpty())
        receivePutData(collected);
}

void HttpHandler::receivePutData(const QByteArray &data)
{
    if (!m_upload || data.isEmpty())
        return;
    // Bytes beyond the announced length are dropped: with 100 announced and 90 received, only 10
    // of a 25-byte piece are kept.
    const quint64 announced = m_bytesTotal - m_bytesReceived;
    const int size = int(std::min<quint64>(quint64(data.size()), announced));
    m_putData.append(data.constData(), size);
    m_bytesReceived += quint64(size);
    // Receiving covers the second half of the progress range and stops at 0.99 until the last
    // write: 50 of 100 bytes give 0.74. The total can't be 0, since an empty upload ends before
    // the signal is connected.
    emit progress(float(m_bytesReceived) / float(m_bytesTotal) * 0.5f + 0.5f - 0.01f);

    // Waits for a full chunk, or for the rest if that is smaller. With a chunk size of 1000 and
    // 2500 bytes in pieces of 600, writes happen at 1200 and 1200, and the last 100 bytes go out
    // at once.
    if (quint64(m_putData.size()) < std::min(m_bytesToReceive, m_chunkSize))
        return;
    // Restarted only when a chunk is ready, so the time limit spans the gathering of a whole
    // chunk.
    restartOpTimer();
    if (!m_upload->write(m_putData)) {
        qCritical() << "Error writing remote file" << m_putTarget->fileName() << m_upload->errorString();
        emit progress(1.0f);
        failUpload(QStringLiteral("Can't write %1").arg(m_putTarget->fileName()));
        return;
    }
    m_bytesToReceive -= quint64(m_putData.size());
    m_putData.clear();
    if (m_bytesToReceive == 0) {
        emit progress(1.0f);
        endHandlePut();
    }
}

// The target is replaced only by the commit below, so an upload with bytes still outstanding is
// turned into a failure first.
void HttpHandler::endHandlePut()
{
    if (!m_upload)
        return;
    if (m_bytesToReceive > 0) {
        failUpload(QStringLiteral("Upload incomplete: %1 of %2 bytes").arg(m_bytesReceived).arg(m_bytesTotal));
        return;
    }
    if (!m_upload->commit()) {
        qCritical() << "Can not save" << m_putNames << m_upload->errorString();
        failUpload(QStringLiteral("Can't save %1").arg(m_putTarget->fileName()));
        return;
    }
    stopUpload();
    // Done after the commit, so that a fresh listing of the parent can find the new file.
    m_putTarget->SetParentOutdated();
    if (m_jsonResponse)
        replyJsonSuccess();
    else
        replyCreated();
}

// Used after success and failure alike. Each step copes with being already done, and dropping the
// connection keeps late data from reaching a finished upload.
void HttpHandler::stopUpload()
{
    // Uncommitted, the replacement goes and the target keeps its old content.
    m_upload.reset();
    m_putData.clear();
    if (m_opTimer)
        m_opTimer->stop();
    if (m_request)
        disconnect(m_request.data(), &QHttpRequest::data, this, &HttpHandler::receivePutData);
    m_transferPending = false;
}

void HttpHandler::failUpload(const QString &message)
{
    // Has to be read before stopUpload, which destroys the replacement that knows the reason.
    const bool full = m_upload && m_upload->outOfSpace();
    stopUpload();
    if (full)
        replyInsufficientStorage();
    else if (m_jsonResponse)
        replyJsonError(message);
    else
        replyInternalServerError(message);
}

void HttpHandler::replyInsufficientStorage()
{
    // A person reads this one: the upload's page shows it as it is.
    const QString sentence = CloudResource::kNoSpaceError;
    if (m_jsonResponse)
        endJsonReply(JsonEnvelope::compact(JsonEnvelope::error(sentence)), 507);
    else
        replyText(507, QStringLiteral("507 Insufficient Storage"), sentence);
}

void HttpHandler::replyCreated()
{
    // If the reply can't be claimed, nothing is sent.
    if (!claimReply())
        return;
    // The reply has no body, and the zero length tells the client so without waiting for the
    // connection to close.
    m_response->addHeader(QByteArrayLiteral("Content-Length"), QByteArrayLiteral("0"));
    setServerString();
    m_response->setStatusCode(201);
    // Set before end(), so that code run from within that call already sees the reply as complete.
    m_replyComplete = true;
    m_response->end();
}
