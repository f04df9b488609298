/*
 * Keeps one factory for the process in a function-local static, which installing replaces and
 * creating calls.
 */
#include "linkdataworker.h"

namespace {

// Set and read in the main thread only.
LinkDataWorker::Factory &installedFactory()
{
    static LinkDataWorker::Factory factory;
    return factory;
}

} // namespace

LinkDataWorker::LinkDataWorker(QObject *parent)
    : QObject(parent)
{
}

LinkDataWorker::~LinkDataWorker() = default;

void LinkDataWorker::installFactory(Factory factory)
{
    installedFactory() = std::move(factory);
}

LinkDataWorker *LinkDataWorker::create(HostResource *host)
{
    const Factory &factory = installedFactory();
    // An empty std::function tests false; calling it would throw std::bad_function_call.
    return factory ? factory(host) : nullptr;
}
