/*
 * Relays two of the database's signals as its own, and nothing else of it.
 */
#include "consolelinks.h"

#include "localdb.h"

ConsoleLinks::ConsoleLinks(LocalDB *links, QObject *parent)
    : QObject(parent)
{
    connect(links, &LocalDB::publicLinkAdded, this, &ConsoleLinks::publicLinkAdded);
    connect(links, &LocalDB::error, this, &ConsoleLinks::error);
}
