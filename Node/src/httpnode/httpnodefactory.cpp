#include "httpnodefactory.h"

#include "iconcache.h"
#include "vantrelhttpnode.h"

#include "linkbackend.h"
#include "vantrelfileworker.h"

VantrelNode *HttpNodeFactory::createNode(const QString &configFile)
{
    // The link client, made with the node, serves the cloud's data
    // connections with the file service's workers.
    LinkDataWorker::installFactory([](HostResource *host) { return new VantrelFileWorker(host); });
    // Remote nodes reach other devices through link backends, with this
    // node's icons.
    LinkBackend::install([](const QString &mimeType, bool isFolder, bool open, int size) {
        const CloudIcon icon = IconCache::Instance()->getIconFor(mimeType, isFolder, open, size);
        return LinkBackend::Icon{icon.bytes(), icon.contentType()};
    });
    return new VantrelHttpNode(configFile);
}

void HttpNodeFactory::closeNode(VantrelNode *node)
{
    static_cast<VantrelHttpNode *>(node)->close();
}
