#ifndef DBCONNECTION_H
#define DBCONNECTION_H

#include <QJsonObject>
#include <QObject>
#include <QSqlDatabase>
#include <QString>

class DBConnectionFactory;

// One open connection to the account database of the server mode, with the
// account operations. A connection belongs to the thread that made it; the
// factory gives every caller a clone of its own.
class DBConnection : public QObject
{
    Q_OBJECT

public:
    // Where the account tables live. Only a prototype is made from this;
    // every other connection is a clone of one.
    struct Config
    {
        QString driver;
        QString databaseName;
        QString hostName;
        int port = -1;
        QString userName;
        QString password;
        QString connectOptions;
        QString usersTable = QStringLiteral("users");
        QString activationTable = QStringLiteral("activation");
        QString devicesTable = QStringLiteral("devices");
    };

    // A prototype: registers its database but does not open it. A driver
    // that is not there or a table name that is not a plain identifier
    // leaves it (and every clone of it) answering failure. Destroying it
    // takes it out of the factory.
    explicit DBConnection(const Config &config, QObject *parent = nullptr);
    // A clone of the prototype's database under connectionName, opened.
    DBConnection(const DBConnection &prototype, const QString &connectionName, QObject *parent = nullptr);
    ~DBConnection() override;

    // False when nothing usable stands behind this connection.
    bool isConfigured() const { return m_configured; }
    QString connectionName() const { return m_connectionName; }

    // Creates the three tables when missing: user and email are unique, so
    // the database itself settles two sign-ups for one name or address.
    bool createTables();

    QString getLoginByActivateString(QString guid, bool &ok);
    bool activateUser(QString user);
    bool deleteActivateString(QString guid);
    bool activate(QString guid);

    QString getBasicHash(QString user, bool &ok);
    QString createBasicHash(const QString &user, const QString &password);
    bool verifyBasicHash(const QString &user, const QString &password, const QString &stored);
    QString createDigestHash(const QString &user, const QString &password);
    // The password check of sign-in: an active user whose password matches.
    // A verifier in an older form is rewritten in the current one.
    bool checkUserPass(const QString &user, const QString &password);

    bool checkEmail(QString email);
    bool createUser(QString user, QString email, QString password, QString displayname, QString lang,
                    QString deviceId, QString &guid);

    bool deviceExists(QString deviceId);
    bool acquireDevice(QString deviceId, QString uid);

    QJsonObject getProfileData(QString user, bool &ok);
    QJsonObject setProfileData(QString user, QJsonObject data);

private:
    // Answers failure to everything (no prototype installed).
    DBConnection();

    void cloneFrom(const DBConnection &prototype, const QString &connectionName);
    void openClone();
    bool configured(const char *operation) const;
    bool ensureOpen();
    bool openOrLog();
    bool upgradeBasicHash(const QString &user, const QString &password, const QString &stored);

    QSqlDatabase m_db;
    QString usersTable;
    QString activationTable;
    QString devicesTable;
    QString m_connectionName; // registered with Qt SQL by this object; empty if none
    bool m_configured = false;
    bool m_isPrototype = false;

    friend class DBConnectionFactory;
};

#endif // DBCONNECTION_H
