#include "httpnodefactory.h"

#include "vantrelhttpnode.h"

VantrelNode *HttpNodeFactory::createNode(const QString &configFile)
{
    return new VantrelHttpNode(configFile);
}

void HttpNodeFactory::closeNode(VantrelNode *node)
{
    static_cast<VantrelHttpNode *>(node)->close();
}
