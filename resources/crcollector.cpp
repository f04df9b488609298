/*
 * Keeps each clone once, since a duplicate would be deleted twice, and empties the list on cleanup
 * or destruction.
 */
#include "crcollector.h"

#include "cloudresource.h"

CRCollector::CRCollector(QObject *parent)
    : QObject(parent)
{
}

CRCollector::~CRCollector()
{
    cleanup();
}

void CRCollector::watchFor(CloudResource *node)
{
    if (!node || !node->isCopy() || m_clones.contains(node))
        return;
    m_clones.append(node);
}

void CRCollector::cleanup()
{
    // Taking nodes out first leaves a second call nothing to delete.
    while (!m_clones.isEmpty()) {
        CloudResource *node = m_clones.takeFirst();
        if (!node)
            continue;
        node->removeAllChildren();
        delete node;
    }
}
