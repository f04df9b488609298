#ifndef NODEFACTORY_H
#define NODEFACTORY_H

#include <QString>

class VantrelNode;

// Builds the web node for the daemon. The node's class belongs to the web
// service, which builds on the service core, so the program installs a
// factory before it creates the daemon.
class NodeFactory
{
public:
    virtual ~NodeFactory() = default;

    // The whole service on the configuration file, without a Qt parent;
    // the caller owns the node.
    virtual VantrelNode *createNode(const QString &configFile) = 0;
    // Once the event loop has ended, before the node is deleted.
    virtual void closeNode(VantrelNode *node) = 0;

    // The factory is not owned; it must outlive the daemon.
    static void install(NodeFactory *factory);
    static NodeFactory *installed();
};

#endif // NODEFACTORY_H
