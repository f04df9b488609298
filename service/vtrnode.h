#ifndef VTRNODE_H
#define VTRNODE_H

#include "hostresource.h"

#include <QObject>
#include <QSettings>
#include <QString>

// Base of the web node: owns the configuration and the tree root that every
// other part of the service is handed, and relays the commands of the start
// options and the control socket.
class VantrelNode : public QObject
{
    Q_OBJECT

public:
    VantrelNode(QString configFile, QObject *parent = nullptr);
    ~VantrelNode() override;

signals:
    void addShare(QString share);
    void removeShare(QString share);
    void showShare(QString share);
    void connectCloud();
    void disconnectCloud();
    void showStorage();
    void showCloud();
    void linkStorage();
    void parseUrl(QString share);
    void quit();
    // The cloud link's state (a Vantrel::ConnectionState value) and its text,
    // for the control socket's clients.
    void linkStateChanged(qint32 state, QString message);

protected:
    // The codec must be in place before the first value is read.
    class Utf8Settings : public QSettings
    {
    public:
        explicit Utf8Settings(const QString &fileName)
            : QSettings(fileName, QSettings::IniFormat)
        {
            setIniCodec("UTF-8");
        }
    };

    // The folder of the web application's pages: "FileNode/docRoot", else the embedded one.
    QString docRoot() const;

    Utf8Settings settings;
    HostResource rootResource;
};

#endif // VTRNODE_H
