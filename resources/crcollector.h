#ifndef CRCOLLECTOR_H
#define CRCOLLECTOR_H

#include <QList>
#include <QObject>

class CloudResource;

// Owns the node clones one request asked for and releases them, with all
// they hold, when the request ends. Nodes of the tree itself are never kept.
class CRCollector : public QObject
{
    Q_OBJECT

public:
    explicit CRCollector(QObject *parent = nullptr);
    ~CRCollector() override;

    void watchFor(CloudResource *node);
    void cleanup();

private:
    QList<CloudResource *> m_clones;
};

#endif // CRCOLLECTOR_H
