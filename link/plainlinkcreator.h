#ifndef PLAINLINKCREATOR_H
#define PLAINLINKCREATOR_H

#include <QObject>
#include <QString>

class QSettings;

// Makes the text of public links for LocalDB: "/shared/" and a token of
// "storage id:file name". It answers inside LocalDB's own emission, in the
// main thread, so it needs no lock.
class PlainLinkCreator : public QObject
{
    Q_OBJECT

public:
    PlainLinkCreator(const QString &storageId, quint64 defaultKey, QObject *parent = nullptr);
    ~PlainLinkCreator() override;

    // The key of links made without a key of their own, from "Network/defaultLinkKey";
    // drawn and stored on first use.
    static quint64 defaultLinkKey(QSettings &settings);

public slots:
    void addLink(const QString &itemPath, const QString &key);
    void removeLink(const QString &linkId);
    void updateStorageId(QString storageId, QString validTo);

private:
    QString m_storageId;
    quint64 m_defaultKey;
};

#endif // PLAINLINKCREATOR_H
