#include "httpnodefactory.h"

#include "vantrelhttpnode.h"

#include "vantrelfileworker.h"

VantrelNode *HttpNodeFactory::createNode(const QString &configFile)
{
    // The link client, made with the node, serves the cloud's data
    // connections with the file service's workers.
    LinkDataWorker::installFactory([](HostResource *host) { return new VantrelFileWorker(host); });
    return new VantrelHttpNode(configFile);
}

void HttpNodeFactory::closeNode(VantrelNode *node)
{
    static_cast<VantrelHttpNode *>(node)->close();
}
