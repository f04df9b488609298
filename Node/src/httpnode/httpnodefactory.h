#ifndef HTTPNODEFACTORY_H
#define HTTPNODEFACTORY_H

#include "nodefactory.h"

// Makes the daemon's node a VantrelHttpNode.
class HttpNodeFactory : public NodeFactory
{
public:
    VantrelNode *createNode(const QString &configFile) override;
    // Takes only nodes this factory made.
    void closeNode(VantrelNode *node) override;
};

#endif // HTTPNODEFACTORY_H
