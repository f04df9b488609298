/*
 * Fetches a document over HTTP and swaps it over the stored file once the reply has ended well.
 * start() queues the work to the application object's thread, where download() opens the
 * replacement, sends the request and arms a single-shot timer. Bytes are written as they arrive
 * and each arrival restarts the timer; a stall or a failed write aborts the reply, which brings
 * control to downloadFinished(). Success and failure both end in finish(), which drops what was
 * not committed and schedules the object's deletion.
 */
#include "documentsave.h"

#include "crcollector.h"
#include "rootresource.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace {

constexpr int kHttpOk = 200;

} // namespace

DocumentSave::DocumentSave(RootResource *host, QStringList names, QUrl source, int stallTimeout)
    : m_host(host)
    , m_names(std::move(names))
    , m_source(std::move(source))
    , m_stallTimeout(stallTimeout)
{
}

DocumentSave::~DocumentSave() = default;

void DocumentSave::start(RootResource *host, const QStringList &names, const QUrl &source, int stallTimeout)
{
    // The lambda holds copies of names and source, as the caller's may be gone when it runs. The
    // host is a bare pointer and must outlive the save.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [host, names, source, stallTimeout] { (new DocumentSave(host, names, source, stallTimeout))->download(); },
        Qt::QueuedConnection);
}

void DocumentSave::download()
{
    // Asked again now: what the path leads to may have changed since the callback.
    QString shareFolder;
    const QString localPath = m_host->getLocalPath(m_names, &shareFolder);
    // An empty path fails here too, before anything is requested, so finish() has to cope with a
    // null m_reply.
    if (!m_file.open(localPath, shareFolder)) {
        qCritical() << "Can not open" << m_names << "for write";
        finish(false, m_file.errorString());
        return;
    }
    m_network = new QNetworkAccessManager(this);
    QNetworkRequest request(m_source);
    // A redirect could lead anywhere; the editor's own address is the only one taken.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    m_reply = m_network->get(request);
    connect(m_reply, &QIODevice::readyRead, this, &DocumentSave::takeBytes);
    connect(m_reply, &QNetworkReply::finished, this, &DocumentSave::downloadFinished);

    m_stallTimer = new QTimer(this);
    m_stallTimer->setSingleShot(true);
    connect(m_stallTimer, &QTimer::timeout, this, &DocumentSave::stalled);
    m_stallTimer->start(m_stallTimeout);
}

int DocumentSave::statusCode() const
{
    // 0 stands for no reply or no status yet, so it can't pass for kHttpOk.
    return m_reply ? m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
}

void DocumentSave::takeBytes()
{
    if (m_finished || !m_reply)
        return;
    m_stallTimer->start(m_stallTimeout);
    // abort() makes the reply emit finished(), so cleaning up is left to downloadFinished().
    if (!writeAvailable())
        m_reply->abort();
}

bool DocumentSave::writeAvailable()
{
    // Read whatever the status is, so an error page doesn't pile up in the reply.
    const QByteArray bytes = m_reply->readAll();
    // The body of an error page is no document.
    if (statusCode() != kHttpOk)
        return true;
    if (m_file.write(bytes))
        return true;
    qCritical() << "Error writing" << m_names << m_file.errorString();
    return false;
}

void DocumentSave::stalled()
{
    qDebug() << "External request stalled:" << m_source.toString(QUrl::RemoveQuery);
    if (m_reply)
        m_reply->abort();
}

void DocumentSave::downloadFinished()
{
    if (m_finished)
        return;
    m_stallTimer->stop();
    const QNetworkReply::NetworkError error = m_reply->error();
    if (error != QNetworkReply::NoError) {
        qDebug() << "External request error:" << QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error)
                 << m_reply->errorString();
        qDebug() << "Response code:" << statusCode();
        finish(false, m_reply->errorString());
        return;
    }
    if (statusCode() != kHttpOk) {
        qDebug() << "Response code:" << statusCode();
        finish(false, QStringLiteral("the editor answered %1").arg(statusCode()));
        return;
    }
    // Bytes that came after the last readyRead are still in the reply and must be written before
    // the commit.
    if (!writeAvailable() || !m_file.commit()) {
        finish(false, m_file.errorString());
        return;
    }
    // The folder's listing shows the new size and date.
    CRCollector collector;
    CloudResource *node = m_host->getChildClone(m_names, QString(), true);
    collector.watchFor(node);
    if (node)
        node->SetParentOutdated();
    finish(true, QString());
}

void DocumentSave::finish(bool saved, const QString &why)
{
    // Set first: signals of the reply that still arrive before the deletion are then ignored.
    m_finished = true;
    m_file.discard();
    if (saved)
        qInfo() << "Document saved:" << m_names.join(QLatin1Char('/'));
    else
        qWarning() << "Document not saved:" << m_names.join(QLatin1Char('/')) << why;
    // Deleted later, not now: finish() can be running inside a signal of this very reply.
    if (m_reply)
        m_reply->deleteLater();
    deleteLater();
}
