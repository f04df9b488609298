/*
 * Hands the parent to QIODevice; a non-null parent deletes the backend.
 */
#include "iresourcebackend.h"

IResourceBackend::IResourceBackend(QObject *parent)
    : QIODevice(parent)
{
}
