#ifndef LOCALRESOURCELEDGER_H
#define LOCALRESOURCELEDGER_H

#include "localresource.h"

#include <mutex>

// The tree's least recently walked cached nodes come first. Unprotected
// cached nodes of one tree top are in it; clones and nodes below them never.
struct LocalResource::Ledger
{
    std::mutex mutex;
    LocalResource *oldest = nullptr;
    LocalResource *newest = nullptr;
    int count = 0;

    void append(LocalResource *node)
    {
        node->m_older = newest;
        node->m_newer = nullptr;
        if (newest)
            newest->m_newer = node;
        else
            oldest = node;
        newest = node;
        node->m_inLedger = true;
        ++count;
    }

    void unlink(LocalResource *node)
    {
        if (node->m_older)
            node->m_older->m_newer = node->m_newer;
        else
            oldest = node->m_newer;
        if (node->m_newer)
            node->m_newer->m_older = node->m_older;
        else
            newest = node->m_older;
        node->m_older = nullptr;
        node->m_newer = nullptr;
        node->m_inLedger = false;
        --count;
    }
};

#endif // LOCALRESOURCELEDGER_H
