// The data connections of VantrelLinkClient, each served by a worker in a
// thread of its own, and the notices the device sends the cloud.

#include "vantrellinkclient.h"

#include "hostresource.h"
#include "linkdataworker.h"
#include "linkmessage.h"
#include "linkmessagecommunicator.h"
#include "linksocket.h"
#include "localresource.h"

#include <QDebug>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace {

const QString kMaxConnectionsKey = QStringLiteral("maxConnections");
const QString kShareNameKey = QStringLiteral("sharename");
const QString kVersionKey = QStringLiteral("version");
const QString kVersion = QStringLiteral(VANTREL_VERSION);
const QString kCollectionPathKey = QStringLiteral("collectionPath");
const QString kItemPathKey = QStringLiteral("itemPath");
const QString kLinkKey = QStringLiteral("link");
const QString kLinkDataKey = QStringLiteral("linkData");
// A worker ends once its current request is answered, and a reply's write
// waits this long at most.
constexpr unsigned long kWorkerStopWaitMs = LinkMessageCommunicator::kWriteTimeoutMs + 5000;

} // namespace

bool VantrelLinkClient::integerFrom(const QVariant &value, qlonglong *number)
{
    switch (int(value.type())) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        *number = value.toLongLong();
        return true;
    case QMetaType::ULongLong:
        // Beyond the signed range it is no count or port of ours.
        if (value.toULongLong() > qulonglong(std::numeric_limits<qlonglong>::max()))
            return false;
        *number = value.toLongLong();
        return true;
    default:
        return false;
    }
}

void VantrelLinkClient::handleConnectDataSockets(const LinkMessage &message)
{
    const LinkMessage::DataHash data = message.getData();
    if (data.contains(kMaxConnectionsKey)) {
        qlonglong count = 0;
        if (!integerFrom(data.value(kMaxConnectionsKey), &count) || count < 1) {
            qWarning().noquote() << "Refusing" << kMaxConnectionsKey << data.value(kMaxConnectionsKey).toString();
            DisconnectFromCloud();
            return;
        }
        // Each data connection costs a thread and a TLS connection.
        if (count > kMostDataConnections) {
            qWarning() << "Opening" << kMostDataConnections << "data connections of" << count << "asked for";
            count = kMostDataConnections;
        }
        maxConnections = int(count);
    }
    // One connection at a time: a worker still connecting starts the next.
    if (connectedWorkers == workers.size())
        runWorker();
}

void VantrelLinkClient::runWorker()
{
    if (workers.size() >= maxConnections)
        return;
    LinkDataWorker *worker = LinkDataWorker::create(host);
    if (!worker) {
        qCritical() << "No worker for data connections";
        return;
    }
    const quint64 id = ++lastWorkerId;
    auto *thread = new QThread(this);
    thread->setObjectName(QStringLiteral("DataThread"));
    worker->moveToThread(thread);
    connect(worker, &LinkDataWorker::linkConnected, this, [this, id] { workerConnected(id); }, Qt::QueuedConnection);
    connect(worker, &LinkDataWorker::linkDropped, this, [this, id] { workerDropped(id); }, Qt::QueuedConnection);
    connect(thread, &QThread::started, worker, &LinkDataWorker::threadStarted, Qt::QueuedConnection);
    // Both run in the ending thread itself, the deletion as it finishes.
    connect(thread, &QThread::finished, worker, &LinkDataWorker::threadCompleted);
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    workers.append(DataConnection{id, thread, false});
    // A relay that holds the handshake would hold up every later connection.
    QTimer::singleShot(connectTimeoutMs, this, [this, id] { workerOverdue(id); });
    thread->start(QThread::InheritPriority);
}

void VantrelLinkClient::workerOverdue(quint64 workerId)
{
    {
        QMutexLocker locker(&workersMutex);
        const auto it = dataConnection(workerId);
        if (it == workers.end() || it->connected)
            return;
    }
    qWarning() << "Data connection" << workerId << "not up in" << connectTimeoutMs << "ms, replacing it";
    workerDropped(workerId);
}

QList<VantrelLinkClient::DataConnection>::iterator VantrelLinkClient::dataConnection(quint64 workerId)
{
    return std::find_if(workers.begin(), workers.end(),
                        [workerId](const DataConnection &connection) { return connection.id == workerId; });
}

void VantrelLinkClient::workerConnected(quint64 workerId)
{
    QMutexLocker locker(&workersMutex);
    const auto it = dataConnection(workerId);
    // A worker of an earlier command connection, stopped since.
    if (it == workers.end() || it->connected)
        return;
    it->connected = true;
    ++connectedWorkers;
    if (connectedWorkers < maxConnections) {
        runWorker();
        return;
    }
    // Replacements and added connections do not announce the link again.
    if (linkState != Ready)
        dataConnectionsUp();
}

void VantrelLinkClient::dataConnectionsUp()
{
    linkState = Ready;
    SendUpdateHostRoot();
    // Ended during that write: its close handling has reported it.
    if (!commandSocket || linkState != Ready)
        return;
    emit linkConnected();
    resetTimer();
}

void VantrelLinkClient::workerDropped(quint64 workerId)
{
    QMutexLocker locker(&workersMutex);
    const auto it = dataConnection(workerId);
    if (it == workers.end())
        return;
    qDebug() << "Data connection" << workerId << "dropped";
    if (it->connected)
        --connectedWorkers;
    if (it->thread)
        it->thread->quit();
    workers.erase(it);
    // Later, so that a relay refusing data connections is not hammered.
    if (!refill.isActive())
        refill.start(replaceWorkerMs);
}

void VantrelLinkClient::refillWorkers()
{
    if (!commandSocket || !commandSocket->isEncrypted())
        return;
    if (connectedWorkers == workers.size())
        runWorker();
}

void VantrelLinkClient::stopWorkers()
{
    refill.stop();
    // Through the thread, which lives here: the worker may be freed by now.
    for (const DataConnection &connection : qAsConst(workers)) {
        if (connection.thread)
            connection.thread->quit();
    }
    workers.clear();
    connectedWorkers = 0;
}

void VantrelLinkClient::waitForWorkers()
{
    stopWorkers();
    const QList<QThread *> threads = findChildren<QThread *>(QString(), Qt::FindDirectChildrenOnly);
    for (QThread *thread : threads) {
        thread->quit();
        if (thread->wait(kWorkerStopWaitMs))
            continue;
        // Deleting a running thread aborts the process; this one is left.
        qCritical() << "A data connection does not end";
        thread->setParent(nullptr);
    }
}

// Notices

void VantrelLinkClient::SendUpdateHostRoot()
{
    if (!commandSocket)
        return;
    host->refresh();
    ResourceData data = host->getData();
    data.insert(kShareNameKey, host->getHostName());
    data.insert(kVersionKey, kVersion);
    LinkMessage notice;
    notice.setMessageType(LinkMessage::UpdateShare);
    notice.setData(data);
    notice.setEntryData(host->getEntryData());
    if (commandSocket)
        commandSocket->writeMessage(notice, LinkMessageCommunicator::kWriteTimeoutMs);
}

void VantrelLinkClient::collectionChanged(QString collectionPath, QString localPath)
{
    if (!commandSocket)
        return;
    LocalResource folder(localPath, collectionPath, QString(), false, nullptr);
    ResourceData data = folder.getData();
    data.insert(kCollectionPathKey, collectionPath);
    LinkMessage notice;
    notice.setMessageType(LinkMessage::CollectionChanged);
    notice.setData(data);
    notice.setEntryData(folder.getEntryData());
    commandSocket->writeMessage(notice, LinkMessageCommunicator::kWriteTimeoutMs);
}

void VantrelLinkClient::publicLinkAdded(QString itemPath, QString link, QVariantHash linkData)
{
    if (!commandSocket)
        return;
    LinkMessage notice;
    notice.setMessageType(LinkMessage::GetPublicLink);
    notice.setResultCode(LinkMessage::OK);
    notice.insertDataValue(kItemPathKey, itemPath);
    notice.insertDataValue(kLinkKey, link);
    notice.insertDataValue(kLinkDataKey, linkData);
    commandSocket->writeMessage(notice, LinkMessageCommunicator::kWriteTimeoutMs);
}
