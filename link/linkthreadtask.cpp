/*
 * Gives task subclasses an empty construction, destruction and a stop that does nothing.
 */
#include "linkthreadtask.h"

LinkThreadTask::LinkThreadTask(QObject *parent)
    : QObject(parent)
{
}

LinkThreadTask::~LinkThreadTask() = default;

void LinkThreadTask::stop()
{
}
