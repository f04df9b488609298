/*
 * Tests how VantrelSettings takes its defaults, converts to and from JSON, is stored in an ini
 * group, and is copied. The JSON and ini paths differ on purpose in the tests: JSON carries 19
 * values with both passwords blanked, while the ini group holds 14, the proxy password among them.
 * In both directions of reading, a value of the wrong kind leaves the member as it was. The ini
 * tests open the "Settings" group themselves, because readSettings() and writeSettings() work in
 * whatever group is current.
 */
#include "vtrsettings.h"

#include "vantrellinkclient.h"

#include <QHostInfo>
#include <QJsonDocument>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

class TestVantrelSettings : public QObject
{
    Q_OBJECT

private slots:
    void defaults();
    void fromJson_data();
    void fromJson();
    void jsonOut();
    void passwordsNeverLeave();
    void iniRoundTrip();
    void iniTextConversion();
    void emptyGroupChangesNothing();
    void copiesHaveNoParent();
    void travelsThroughQueuedSignals();
};

void TestVantrelSettings::defaults()
{
    // The host is static state that the constructor reads, so it has to be set before the object
    // is made.
    VantrelLinkClient::cloudHost.set(QStringLiteral("relay.example.org"));
    const VantrelSettings settings;
    QCOMPARE(settings.server, QStringLiteral("relay.example.org"));
    QCOMPARE(settings.hostname, QHostInfo::localHostName());
    QCOMPARE(settings.proxyPort, 1080);
    QCOMPARE(settings.scaleTo, 960);
    QCOMPARE(settings.language, QStringLiteral("en"));
    QVERIFY(!settings.resetId && !settings.useProxy);
    QVERIFY(settings.generateThumbs && settings.downscaleImages && settings.automount);
    QVERIFY(settings.updateSamba && settings.updateDlna);
    // Set back so that later tests in this process see the usual host.
    VantrelLinkClient::cloudHost.set(VantrelLinkClient::kDefaultCloudHost);
}

void TestVantrelSettings::fromJson_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("property");
    QTest::addColumn<QVariant>("expected");

    // Each row names one property and the value it must have after the JSON is read. The expected
    // QVariant also fixes the type, int for a port and not text.
    QTest::newRow("missing port keeps default") << QByteArray("{}") << "proxyPort" << QVariant(1080);
    QTest::newRow("port as number") << QByteArray(R"({"proxyPort":3128})") << "proxyPort" << QVariant(3128);
    // The text would convert to 3128, so getting 1080 shows that the JSON type decides and nothing
    // is converted.
    QTest::newRow("port as text keeps default") << QByteArray(R"({"proxyPort":"3128"})") << "proxyPort"
                                                 << QVariant(1080);
    QTest::newRow("flag as text is no flag") << QByteArray(R"({"useProxy":"true"})") << "useProxy"
                                              << QVariant(false);
    // The default here is true, so this row can tell an ignored text from one converted to false;
    // the useProxy row above ends in false either way.
    QTest::newRow("flag as text keeps a true default") << QByteArray(R"({"updateDlna":"false"})")
                                                        << "updateDlna" << QVariant(true);
    QTest::newRow("flag") << QByteArray(R"({"generateThumbs":false})") << "generateThumbs" << QVariant(false);
    // Null is not treated like a wrong type: it clears the text, where a number would leave the
    // local host name in place.
    QTest::newRow("null host name is empty") << QByteArray(R"({"hostname":null})") << "hostname"
                                              << QVariant(QString());
    QTest::newRow("text") << QByteArray(R"({"user":"anna@example.org"})") << "user"
                          << QVariant(QStringLiteral("anna@example.org"));
    QTest::newRow("number for text keeps default") << QByteArray(R"({"language":5})") << "language"
                                                    << QVariant(QStringLiteral("en"));
    QTest::newRow("password comes in") << QByteArray(R"({"proxyPassword":"s3cret"})") << "proxyPassword"
                                       << QVariant(QStringLiteral("s3cret"));
    // objectName is a property every QObject has, so code that walks the properties has to leave
    // it out.
    QTest::newRow("object name is not a setting") << QByteArray(R"({"objectName":"x"})") << "objectName"
                                                   << QVariant(QString());
}

void TestVantrelSettings::fromJson()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, property);
    QFETCH(QVariant, expected);
    const VantrelSettings settings(QJsonDocument::fromJson(json).object());
    // Reading through the property system lets one test body serve members of different types.
    QCOMPARE(settings.property(property.toLatin1()), expected);
}

void TestVantrelSettings::jsonOut()
{
    const QJsonObject json = VantrelSettings();
    // 19 is the 14 values kept in the ini file plus resetId, storageId, validTo, password and
    // hostname. A new setting changes this count.
    QCOMPARE(json.size(), 19);
    QVERIFY(!json.contains("objectName"));
    QCOMPARE(json.value("proxyPort"), QJsonValue(1080));
    QCOMPARE(json.value("updateSamba"), QJsonValue(true));
    QCOMPARE(json.value("language"), QJsonValue("en"));
    QCOMPARE(json.value("resetId"), QJsonValue(false));
}

void TestVantrelSettings::passwordsNeverLeave()
{
    VantrelSettings settings;
    settings.password = QStringLiteral("account secret");
    settings.proxyPassword = QStringLiteral("proxy secret");
    const QJsonObject json = settings;
    // The keys stay in the object with empty text, so a reader still finds all the fields.
    QCOMPARE(json.value("password"), QJsonValue(""));
    QCOMPARE(json.value("proxyPassword"), QJsonValue(""));
    // Reading the object back therefore yields empty passwords; whoever takes settings from such
    // JSON has to supply them anew.
    const VantrelSettings back(json);
    QVERIFY(back.proxyPassword.isEmpty());
    QVERIFY(back.password.isEmpty());
}

void TestVantrelSettings::iniRoundTrip()
{
    QTemporaryDir dir;
    const QString file = dir.filePath("vantrel.conf");
    {
        // The values differ from the defaults, for example port 3128 against 1080 and scaleTo 640
        // against 960, so a key that is not read back shows up.
        VantrelSettings settings;
        settings.server = QStringLiteral("relay.example.org");
        settings.user = QStringLiteral("anna");
        settings.useProxy = true;
        settings.proxyHost = QStringLiteral("proxy.lan");
        settings.proxyPort = 3128;
        settings.proxyUser = QStringLiteral("pu");
        settings.proxyPassword = QStringLiteral("pp");
        settings.language = QStringLiteral("de");
        settings.generateThumbs = false;
        settings.downscaleImages = false;
        settings.scaleTo = 640;
        settings.automount = false;
        settings.updateSamba = false;
        settings.updateDlna = false;
        // Not stored:
        settings.resetId = true;
        settings.storageId = QStringLiteral("id");
        settings.validTo = QStringLiteral("2030");
        settings.password = QStringLiteral("pw");
        settings.hostname = QStringLiteral("renamed");
        // Leaving the block destroys this QSettings, which writes its pending changes to the file
        // before the second one is opened.
        QSettings ini(file, QSettings::IniFormat);
        ini.beginGroup("Settings");
        settings.writeSettings(&ini);
        ini.endGroup();
    }
    QSettings ini(file, QSettings::IniFormat);
    ini.beginGroup("Settings");
    // Fourteen keys means that none of the five members set under "Not stored" was written.
    QCOMPARE(ini.childKeys().size(), 14);
    // Compared as text, since an ini file has no types and a flag is spelled out as a word.
    QCOMPARE(ini.value("useProxy").toString(), QStringLiteral("true"));
    QCOMPARE(ini.value("scaleTo").toString(), QStringLiteral("640"));

    VantrelSettings fresh;
    fresh.readSettings(&ini);
    QCOMPARE(fresh.server, QStringLiteral("relay.example.org"));
    QCOMPARE(fresh.user, QStringLiteral("anna"));
    QVERIFY(fresh.useProxy);
    QCOMPARE(fresh.proxyPort, 3128);
    QCOMPARE(fresh.proxyPassword, QStringLiteral("pp"));
    QCOMPARE(fresh.language, QStringLiteral("de"));
    QVERIFY(!fresh.generateThumbs && !fresh.downscaleImages && !fresh.automount);
    QVERIFY(!fresh.updateSamba && !fresh.updateDlna);
    QCOMPARE(fresh.scaleTo, 640);
    // The members that are not stored keep the defaults of the fresh object, not the values set
    // before writing.
    QVERIFY(!fresh.resetId);
    QVERIFY(fresh.storageId.isEmpty() && fresh.validTo.isEmpty() && fresh.password.isEmpty());
    QCOMPARE(fresh.hostname, QHostInfo::localHostName());
}

void TestVantrelSettings::iniTextConversion()
{
    QTemporaryDir dir;
    const QString file = dir.filePath("vantrel.conf");
    QFile raw(file);
    QVERIFY(raw.open(QIODevice::WriteOnly));
    // Written by hand so the values arrive as plain text, two of them unfit for their type.
    raw.write("[Settings]\nproxyPort=oops\nscaleTo=1200\nupdateSamba=false\nuseProxy=maybe\n");
    raw.close();
    QSettings ini(file, QSettings::IniFormat);
    ini.beginGroup("Settings");
    VantrelSettings settings;
    // 9050 differs from the default 1080, which lets the check below tell a kept value from a
    // reset one.
    settings.proxyPort = 9050;
    settings.readSettings(&ini);
    // What cannot be read keeps the value held before, not the default.
    QCOMPARE(settings.proxyPort, 9050);
    QCOMPARE(settings.scaleTo, 1200);
    QVERIFY(!settings.updateSamba);
    // QVariant would turn the text "maybe" into true, so the reader must accept flags more
    // strictly than that.
    QVERIFY(!settings.useProxy);
}

void TestVantrelSettings::emptyGroupChangesNothing()
{
    QTemporaryDir dir;
    // The file does not exist, which gives a group without keys.
    QSettings ini(dir.filePath("empty.conf"), QSettings::IniFormat);
    ini.beginGroup("Settings");
    VantrelSettings settings;
    settings.user = QStringLiteral("kept");
    settings.scaleTo = 123;
    // The JSON form serves as a snapshot, so one comparison covers the settings together.
    const QJsonObject before = settings;
    settings.readSettings(&ini);
    QCOMPARE(QJsonObject(settings), before);
}

void TestVantrelSettings::copiesHaveNoParent()
{
    // Declared before its child so that it is destroyed after it; the other way round, the owner
    // would delete an object on the stack.
    QObject owner;
    VantrelSettings original(&owner);
    original.user = QStringLiteral("anna");
    original.proxyPassword = QStringLiteral("pp");
    original.setObjectName("original");

    const VantrelSettings copy(original);
    // A copy with the same parent would be deleted by that parent, so a copy starts without one,
    // and without the name.
    QCOMPARE(copy.parent(), nullptr);
    QCOMPARE(copy.user, QStringLiteral("anna"));
    QCOMPARE(copy.proxyPassword, QStringLiteral("pp"));
    QVERIFY(copy.objectName().isEmpty());

    QObject other;
    VantrelSettings assigned(&other);
    assigned.setObjectName("assigned");
    // Assignment moves over the settings only: the target keeps its own parent and object name.
    assigned = original;
    QCOMPARE(assigned.parent(), &other);
    QCOMPARE(assigned.objectName(), QStringLiteral("assigned"));
    QCOMPARE(assigned.user, QStringLiteral("anna"));
}

// Stands at file level because moc does not accept Q_OBJECT in a class local to a function.
class SettingsSender : public QObject
{
    Q_OBJECT
signals:
    void settingsSaved(VantrelSettings settings);
};

void TestVantrelSettings::travelsThroughQueuedSignals()
{
    // A queued connection stores its arguments by type name, so the type has to be registered
    // before connect().
    qRegisterMetaType<VantrelSettings>("VantrelSettings");
    SettingsSender sender;
    QString received;
    // Queued even within one thread, so the lambda runs from the event loop and not inside the
    // emit.
    connect(&sender, &SettingsSender::settingsSaved, this,
            [&](VantrelSettings settings) { received = settings.user; }, Qt::QueuedConnection);
    {
        VantrelSettings settings;
        settings.user = QStringLiteral("queued");
        emit sender.settingsSaved(settings);
    }
    // The sent object is gone by now, so the text can only come from the copy held in the event.
    // The macro runs the event loop until it is delivered.
    QTRY_COMPARE(received, QStringLiteral("queued"));
}

QTEST_GUILESS_MAIN(TestVantrelSettings)
#include "tst_vtrsettings.moc"
