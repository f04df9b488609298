#ifndef VTRSETTINGS_H
#define VTRSETTINGS_H

#include <QJsonObject>
#include <QMetaType>
#include <QObject>
#include <QString>

class QSettings;

// The device settings the web console shows and edits. Every operation walks
// the meta-properties, so a new setting needs only its declaration; those
// marked STORED false never reach the configuration file.
class VantrelSettings : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString server MEMBER server)
    Q_PROPERTY(bool resetId MEMBER resetId STORED false)
    Q_PROPERTY(QString storageId MEMBER storageId STORED false)
    Q_PROPERTY(QString validTo MEMBER validTo STORED false)
    Q_PROPERTY(QString user MEMBER user)
    Q_PROPERTY(QString password MEMBER password STORED false)
    Q_PROPERTY(bool useProxy MEMBER useProxy)
    Q_PROPERTY(QString proxyHost MEMBER proxyHost)
    Q_PROPERTY(int proxyPort MEMBER proxyPort)
    Q_PROPERTY(QString proxyUser MEMBER proxyUser)
    Q_PROPERTY(QString proxyPassword MEMBER proxyPassword)
    Q_PROPERTY(QString language MEMBER language)
    Q_PROPERTY(bool generateThumbs MEMBER generateThumbs)
    Q_PROPERTY(bool downscaleImages MEMBER downscaleImages)
    Q_PROPERTY(int scaleTo MEMBER scaleTo)
    Q_PROPERTY(QString hostname MEMBER hostname STORED false)
    Q_PROPERTY(bool automount MEMBER automount)
    Q_PROPERTY(bool updateSamba MEMBER updateSamba)
    Q_PROPERTY(bool updateDlna MEMBER updateDlna)

public:
    explicit VantrelSettings(QObject *parent = nullptr);
    explicit VantrelSettings(const QJsonObject &json, QObject *parent = nullptr);
    // A copy is a value: it belongs to no Qt parent.
    VantrelSettings(const VantrelSettings &other);
    VantrelSettings &operator=(const VantrelSettings &other);

    // Read and write the stored settings in the group the caller has opened.
    void readSettings(QSettings *settings);
    void writeSettings(QSettings *settings);

    // All settings; the passwords always leave empty.
    virtual operator QJsonObject() const;

    QString server;
    bool resetId = false;
    QString user;
    QString password;
    QString storageId;
    QString validTo;
    bool useProxy = false;
    QString proxyHost;
    int proxyPort = 1080;
    QString proxyUser;
    QString proxyPassword;
    QString language = QStringLiteral("en");
    bool generateThumbs = true;
    bool downscaleImages = true;
    int scaleTo = 960;
    QString hostname;
    bool automount = true;
    bool updateSamba = true;
    bool updateDlna = true;

private:
    void copyFrom(const VantrelSettings &other);
};

Q_DECLARE_METATYPE(VantrelSettings)

#endif // VTRSETTINGS_H
