#include "localdb.h"
#include "tokencipher.h"
#include "plainlinkcreator.h"
#include "tokenreader.h"

#include <QFile>
#include <QMutex>
#include <QSettings>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

// Links are read back here through LocalDB (the creator's only receiver) and
// deciphered, which nothing in the product does.
namespace {

const QString kCheckConnection = QStringLiteral("tst_plainlinkcreator_check");
const QString kPrefix = QStringLiteral("/shared/");
const quint64 kDefaultKey = 0x1122334455667788ULL;
const QString kStorageId = QStringLiteral("c2VydmVyLWlk");

struct Opened
{
    bool ok = false; // version, flags and checksum as expected
    quint8 flags = 0;
    QString plainText;
};

Opened openLink(const QString &link, quint64 key)
{
    Opened opened;
    if (!link.startsWith(kPrefix))
        return opened;
    QByteArray base64 = link.mid(kPrefix.size()).toLatin1();
    while (base64.size() % 4)
        base64.append('=');
    const QByteArray token = QByteArray::fromBase64(base64);
    if (token.size() < 5 || token.at(0) != 0x03)
        return opened;
    const OpenedToken raw = openToken(token, key);
    opened.flags = raw.flags;
    if (opened.flags != 0x02 && opened.flags != 0x03)
        return opened;
    QByteArray data = raw.data;
    if (raw.checksum != qChecksum(data.constData(), uint(data.size())))
        return opened;
    if (opened.flags & 0x01)
        data = qUncompress(data);
    opened.plainText = QString::fromUtf8(data);
    opened.ok = true;
    return opened;
}

QString storedLink(const QString &itemPath)
{
    QSqlQuery query(QSqlDatabase::database(kCheckConnection));
    query.prepare(QStringLiteral("SELECT link FROM links WHERE linkid = :linkid"));
    query.bindValue(QStringLiteral(":linkid"), TokenCipher::stringToHash(itemPath));
    if (!query.exec() || !query.next())
        return QString();
    return query.value(0).toString();
}

// Every message of the test, to prove that no key ever reaches the log.
QMutex g_logMutex;
QStringList g_log;
QtMessageHandler g_previousHandler = nullptr;

void captureMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        QMutexLocker locker(&g_logMutex);
        g_log.append(message);
    }
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}

QStringList takeLog()
{
    QMutexLocker locker(&g_logMutex);
    QStringList log;
    log.swap(g_log);
    return log;
}

QFileDevice::Permissions modeBits(const QString &path)
{
    const QFileDevice::Permissions all = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
        | QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
        | QFileDevice::WriteOther | QFileDevice::ExeOther;
    return QFile::permissions(path) & all;
}

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Runs after the creator's own slot, still inside LocalDB's emission.
class EmissionProbe : public QObject
{
    Q_OBJECT

public:
    QString m_itemPath; // the item whose withdrawal is watched
    QStringList arguments;
    QList<bool> rowPresent;

public slots:
    void onAddLink(const QString &fileName, const QString &)
    {
        arguments.append(fileName);
        rowPresent.append(!storedLink(fileName).isEmpty());
    }

    void onRemoveLink(const QString &linkId)
    {
        arguments.append(linkId);
        rowPresent.append(!storedLink(m_itemPath).isEmpty());
    }
};

class TestPlainLinkCreator : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void linkCarriesStorageIdAndFileName_data();
    void linkCarriesStorageIdAndFileName();
    void tokenKey_data();
    void tokenKey();
    void sameKeyTextSameTokenKey();
    void emptyStorageId();
    void sameNameInManyFolders();
    void updateStorageId();
    void answersInsideTheEmission();
    void removeLinkForwardsInsideTheEmission();

    void defaultLinkKeyGenerated_data();
    void defaultLinkKeyGenerated();
    void defaultLinkKeyReused_data();
    void defaultLinkKeyReused();
    void generatedKeysDiffer();
    void keysAreNeverLogged();

private:
    QString publish(const QString &itemPath, const QVariantHash &linkData = QVariantHash());
    void makeCreator(const QString &storageId, quint64 defaultKey = kDefaultKey);

    QTemporaryDir m_dir;
    std::unique_ptr<PlainLinkCreator> m_creator;
    int m_files = 0;
};

void TestPlainLinkCreator::initTestCase()
{
    QVERIFY(m_dir.isValid());
    const QString dataDir = m_dir.filePath(QStringLiteral("data"));
    LocalDB::instance()->createDb(dataDir);
    QVERIFY(LocalDB::instance()->dbOpen);
    QSqlDatabase check = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), kCheckConnection);
    check.setDatabaseName(dataDir + QStringLiteral("/share.db"));
    QVERIFY(check.open());
    g_previousHandler = qInstallMessageHandler(captureMessage);
}

void TestPlainLinkCreator::cleanupTestCase()
{
    qInstallMessageHandler(g_previousHandler);
    QSqlDatabase::database(kCheckConnection, false).close();
}

void TestPlainLinkCreator::init()
{
    makeCreator(kStorageId);
    QSqlQuery query(QSqlDatabase::database(kCheckConnection));
    QVERIFY(query.exec(QStringLiteral("DELETE FROM links")));
}

void TestPlainLinkCreator::cleanup()
{
    m_creator.reset();
}

void TestPlainLinkCreator::makeCreator(const QString &storageId, quint64 defaultKey)
{
    m_creator.reset(); // one creator at a time answers
    m_creator = std::make_unique<PlainLinkCreator>(storageId, defaultKey);
}

// Through LocalDB from its own thread: the creator answers inside the emission.
QString TestPlainLinkCreator::publish(const QString &itemPath, const QVariantHash &linkData)
{
    const QString file = m_dir.filePath(QStringLiteral("file%1").arg(++m_files));
    QFile(file).open(QIODevice::WriteOnly); // the listings drop rows of missing files
    return LocalDB::instance()->addPublicLinkForFile(itemPath, file, linkData);
}

void TestPlainLinkCreator::linkCarriesStorageIdAndFileName_data()
{
    QTest::addColumn<QString>("itemPath");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<bool>("compressed");

    QTest::newRow("file") << "/Music/song.mp3" << "song.mp3" << false;
    QTest::newRow("folder with trailing slash") << "/Music/" << "Music" << false;
    QTest::newRow("folder without trailing slash") << "/Music" << "Music" << false;
    QTest::newRow("two trailing slashes") << "/Music//" << "" << false;
    QTest::newRow("single slash") << "/" << "" << false;
    QTest::newRow("no folder") << "song.mp3" << "song.mp3" << false;
    QTest::newRow("deep, non-ASCII") << "/a/b/c/Urlaub 2019 \u00e4.jpg" << "Urlaub 2019 \u00e4.jpg" << false;
    QTest::newRow("long name is compressed") << "/x/" + QString(300, 'n') + ".txt" << QString(300, 'n') + ".txt" << true;
}

void TestPlainLinkCreator::linkCarriesStorageIdAndFileName()
{
    QFETCH(QString, itemPath);
    QFETCH(QString, fileName);
    QFETCH(bool, compressed);

    QSignalSpy added(LocalDB::instance(), &LocalDB::publicLinkAdded);
    const QString link = publish(itemPath);

    QVERIFY(link.startsWith(kPrefix));
    const Opened opened = openLink(link, kDefaultKey);
    QVERIFY(opened.ok);
    QCOMPARE(opened.plainText, kStorageId + ':' + fileName);
    QCOMPARE(bool(opened.flags & 0x01), compressed);
    QCOMPARE(storedLink(itemPath), link);
    QCOMPARE(added.count(), 1);
    QCOMPARE(added.at(0).at(1).toString(), link);
}

void TestPlainLinkCreator::tokenKey_data()
{
    QTest::addColumn<QVariantHash>("linkData");
    QTest::addColumn<quint64>("tokenKey");

    QTest::newRow("no key") << QVariantHash{} << kDefaultKey;
    QTest::newRow("empty key") << QVariantHash{{"setKey", true}, {"key", ""}} << kDefaultKey;
    QTest::newRow("key not flagged") << QVariantHash{{"setKey", false}, {"key", "secret"}} << kDefaultKey;
    QTest::newRow("one space") << QVariantHash{{"setKey", true}, {"key", " "}}
                               << quint64(TokenCipher::stringToHash(QStringLiteral(" ")));
    QTest::newRow("text") << QVariantHash{{"setKey", true}, {"key", "Sommer 2019"}}
                          << quint64(TokenCipher::stringToHash(QStringLiteral("Sommer 2019")));
}

void TestPlainLinkCreator::tokenKey()
{
    QFETCH(QVariantHash, linkData);
    QFETCH(quint64, tokenKey);

    const QString link = publish(QStringLiteral("/Photos/beach.jpg"), linkData);
    const Opened opened = openLink(link, tokenKey);
    QVERIFY(opened.ok);
    QCOMPARE(opened.plainText, kStorageId + QStringLiteral(":beach.jpg"));
    if (tokenKey != kDefaultKey)
        QVERIFY(openLink(link, kDefaultKey).plainText != opened.plainText);
}

void TestPlainLinkCreator::sameKeyTextSameTokenKey()
{
    const QVariantHash linkData{{"setKey", true}, {"key", "k"}};
    const quint64 tokenKey = quint64(TokenCipher::stringToHash(QStringLiteral("k")));
    QSet<QString> links;
    for (int i = 0; i < 8; ++i) {
        const QString link = publish(QStringLiteral("/same.txt"), linkData);
        QCOMPARE(openLink(link, tokenKey).plainText, kStorageId + QStringLiteral(":same.txt"));
        links.insert(link);
    }
    // One random byte per token: eight equal links would take odds of 256^-7.
    QVERIFY(links.size() > 1);
}

// Tokens of one name and key differ only in one random byte; one that
// another item holds already is drawn again rather than refused.
void TestPlainLinkCreator::sameNameInManyFolders()
{
    QSet<QString> links;
    for (int i = 0; i < 100; ++i) {
        const QString itemPath = QStringLiteral("/docs/%1/report.txt").arg(i);
        const QString link = publish(itemPath);
        QVERIFY2(link.startsWith(kPrefix), qPrintable(itemPath));
        QCOMPARE(storedLink(itemPath), link);
        links.insert(link);
    }
    QCOMPARE(links.size(), 100);
}

void TestPlainLinkCreator::emptyStorageId()
{
    makeCreator(QString());
    const QString link = publish(QStringLiteral("/Music/song.mp3"));
    QCOMPARE(openLink(link, kDefaultKey).plainText, QStringLiteral(":song.mp3"));
}

void TestPlainLinkCreator::updateStorageId()
{
    makeCreator(QStringLiteral("old-id"));
    const QString before = publish(QStringLiteral("/a.txt"));
    m_creator->updateStorageId(QStringLiteral("new-id"), QStringLiteral("2030-01-01T00:00:00"));
    const QString after = publish(QStringLiteral("/b.txt"));

    QCOMPARE(openLink(after, kDefaultKey).plainText, QStringLiteral("new-id:b.txt"));
    QCOMPARE(storedLink(QStringLiteral("/a.txt")), before);
    QCOMPARE(openLink(storedLink(QStringLiteral("/a.txt")), kDefaultKey).plainText, QStringLiteral("old-id:a.txt"));
}

void TestPlainLinkCreator::answersInsideTheEmission()
{
    EmissionProbe probe;
    connect(LocalDB::instance(), &LocalDB::addLink, &probe, &EmissionProbe::onAddLink, Qt::DirectConnection);
    const QString link = publish(QStringLiteral("/inside.txt"));
    QCOMPARE(probe.arguments, QStringList{QStringLiteral("/inside.txt")});
    QCOMPARE(probe.rowPresent, QList<bool>{true});
    QCOMPARE(storedLink(QStringLiteral("/inside.txt")), link);
}

void TestPlainLinkCreator::removeLinkForwardsInsideTheEmission()
{
    const QString link = publish(QStringLiteral("/removed.txt"));
    QVERIFY(!link.isEmpty());
    EmissionProbe probe;
    probe.m_itemPath = QStringLiteral("/removed.txt");
    connect(LocalDB::instance(), &LocalDB::removeLink, &probe, &EmissionProbe::onRemoveLink, Qt::DirectConnection);

    LocalDB::instance()->removePublicLinkForFile(QStringLiteral("/removed.txt"));
    QCOMPARE(probe.arguments, QStringList{link});
    QCOMPARE(probe.rowPresent, QList<bool>{false});
    QCOMPARE(storedLink(QStringLiteral("/removed.txt")), QString());
}

void TestPlainLinkCreator::defaultLinkKeyGenerated_data()
{
    QTest::addColumn<bool>("fileExists");
    QTest::addColumn<QString>("storedText");

    QTest::newRow("no file") << false << QString();
    QTest::newRow("file without the key") << true << QString();
    QTest::newRow("empty") << true << "";
    QTest::newRow("not a number") << true << "abc";
    QTest::newRow("negative") << true << "-5";
    QTest::newRow("blank inside") << true << "12 34";
    QTest::newRow("hexadecimal") << true << "0x10";
    QTest::newRow("too large") << true << "18446744073709551616";
}

void TestPlainLinkCreator::defaultLinkKeyGenerated()
{
    QFETCH(bool, fileExists);
    QFETCH(QString, storedText);

    const QString path = m_dir.filePath(QStringLiteral("generated-%1.conf").arg(QTest::currentDataTag()));
    if (fileExists) {
        QSettings settings(path, QSettings::IniFormat);
        settings.setValue(QStringLiteral("Network/password"), QStringLiteral("pw"));
        if (!storedText.isNull())
            settings.setValue(QStringLiteral("Network/defaultLinkKey"), storedText);
        settings.sync();
        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                                | QFileDevice::ReadOther));
    }

    quint64 key = 0;
    {
        QSettings settings(path, QSettings::IniFormat);
        key = PlainLinkCreator::defaultLinkKey(settings);
    }
    QVERIFY(QString::number(key) != storedText);
    QCOMPARE(modeBits(path), QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    QSettings reread(path, QSettings::IniFormat);
    QCOMPARE(reread.value(QStringLiteral("Network/defaultLinkKey")).toString(), QString::number(key));
    if (fileExists)
        QCOMPARE(reread.value(QStringLiteral("Network/password")).toString(), QStringLiteral("pw"));

    // Drawn once: the next start reads it back.
    const QByteArray content = contentOf(path);
    QCOMPARE(PlainLinkCreator::defaultLinkKey(reread), key);
    QCOMPARE(contentOf(path), content);
}

void TestPlainLinkCreator::defaultLinkKeyReused_data()
{
    QTest::addColumn<QString>("storedText");
    QTest::addColumn<quint64>("key");

    QTest::newRow("small") << "12345" << quint64(12345);
    QTest::newRow("zero") << "0" << quint64(0);
    QTest::newRow("largest") << "18446744073709551615" << quint64(0xFFFFFFFFFFFFFFFFULL);
    QTest::newRow("top bit set") << "9223372036854775808" << quint64(0x8000000000000000ULL);
}

void TestPlainLinkCreator::defaultLinkKeyReused()
{
    QFETCH(QString, storedText);
    QFETCH(quint64, key);

    const QString path = m_dir.filePath(QStringLiteral("reused-%1.conf").arg(QTest::currentDataTag()));
    {
        QSettings settings(path, QSettings::IniFormat);
        settings.setValue(QStringLiteral("Network/defaultLinkKey"), storedText);
        settings.sync();
    }
    const QFileDevice::Permissions permissions = modeBits(path);
    const QByteArray content = contentOf(path);

    QSettings settings(path, QSettings::IniFormat);
    QCOMPARE(PlainLinkCreator::defaultLinkKey(settings), key);
    settings.sync();
    QCOMPARE(contentOf(path), content);
    QCOMPARE(modeBits(path), permissions);
}

void TestPlainLinkCreator::generatedKeysDiffer()
{
    QSettings first(m_dir.filePath(QStringLiteral("first.conf")), QSettings::IniFormat);
    QSettings second(m_dir.filePath(QStringLiteral("second.conf")), QSettings::IniFormat);
    QVERIFY(PlainLinkCreator::defaultLinkKey(first) != PlainLinkCreator::defaultLinkKey(second));
}

void TestPlainLinkCreator::keysAreNeverLogged()
{
    takeLog();
    QSettings settings(m_dir.filePath(QStringLiteral("logged.conf")), QSettings::IniFormat);
    const quint64 defaultKey = PlainLinkCreator::defaultLinkKey(settings);
    makeCreator(kStorageId, defaultKey);

    const QString keyText = QStringLiteral("my-private-link-key");
    const QString withDefault = publish(QStringLiteral("/Docs/plan.txt"));
    const QString withOwn = publish(QStringLiteral("/Docs/own.txt"), QVariantHash{{"setKey", true}, {"key", keyText}});
    QCOMPARE(openLink(withDefault, defaultKey).plainText, kStorageId + QStringLiteral(":plan.txt"));
    QCOMPARE(openLink(withOwn, quint64(TokenCipher::stringToHash(keyText))).plainText, kStorageId + QStringLiteral(":own.txt"));

    const quint64 ownKey = quint64(TokenCipher::stringToHash(keyText));
    const QStringList secrets{QString::number(defaultKey), QString::number(qint64(defaultKey)),
                              QString::number(defaultKey, 16), QString::number(ownKey),
                              QString::number(qint64(ownKey)), QString::number(ownKey, 16), keyText};
    const QStringList log = takeLog();
    QVERIFY(log.contains(QStringLiteral("Public link for \"%1:plan.txt\"").arg(kStorageId)));
    for (const QString &message : log) {
        for (const QString &secret : secrets)
            QVERIFY2(!message.contains(secret, Qt::CaseInsensitive), qPrintable(message));
    }
}

QTEST_GUILESS_MAIN(TestPlainLinkCreator)
#include "tst_plainlinkcreator.moc"
