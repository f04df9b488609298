#include "nodefactory.h"

namespace {

// Set and read in the main thread only.
NodeFactory *installedFactory = nullptr;

} // namespace

void NodeFactory::install(NodeFactory *factory)
{
    installedFactory = factory;
}

NodeFactory *NodeFactory::installed()
{
    return installedFactory;
}
