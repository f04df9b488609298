// The owner's trusted browsers as the box keeps them: hashes with their
// expiry in a file of their own, a bounded number, emptied on demand.
#include "trusteddevices.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

// Qt Test calls init() before each test function, so every test starts with an empty directory and
// the same time.
class TestTrustedDevices : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void keptAsHashesInTheirFile();
    void expireAfterThirtyDays();
    void oldestGoesWhenFull();
    void clearEmptiesTheFile();

private:
    QString path() const { return m_dir->filePath(TrustedDevices::kFileName); }
    // Gives empty bytes for a file that cannot be opened as well as for an empty one, so a test
    // that needs the difference checks for existence too.
    QByteArray stored() const
    {
        QFile file(path());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Replacing the pointer deletes the previous directory together with its file.
    std::unique_ptr<QTemporaryDir> m_dir;
    // The clock lambdas read this member through this, so changing it moves the time of a running
    // instance.
    qint64 m_now = 1700000000;
};

void TestTrustedDevices::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_now = 1700000000;
}

void TestTrustedDevices::keptAsHashesInTheirFile()
{
    TrustedDevices devices(path());
    const QString cookie = devices.add();
    QCOMPARE(cookie.size(), 64);
    // This check also adds the second device that the count after the restart expects.
    QVERIFY(cookie != devices.add());
    const QByteArray hash = QCryptographicHash::hash(cookie.toLatin1(), QCryptographicHash::Sha256).toHex();
    QCOMPARE(devices.recordOf(cookie), QString::fromLatin1(hash));
    // One character short is already an unknown cookie, and unknown cookies give an empty record.
    QVERIFY(devices.recordOf(cookie.left(63)).isEmpty());
    QVERIFY(devices.recordOf(QString()).isEmpty());
    // The cookie itself is nowhere on the disk; its hash is, for its owner only.
    QVERIFY(stored().contains(hash));
    QVERIFY(!stored().contains(cookie.toLatin1()));
    struct stat info;
    QCOMPARE(::stat(QFile::encodeName(path()).constData(), &info), 0);
    // The mask drops the file type bits, leaving read and write for the owner alone.
    QCOMPARE(int(info.st_mode & 0777), 0600);
    // A restart knows it.
    TrustedDevices again(path());
    QCOMPARE(again.recordOf(cookie), QString::fromLatin1(hash));
    QCOMPARE(again.count(), 2);
}

void TestTrustedDevices::expireAfterThirtyDays()
{
    TrustedDevices devices(path());
    // The clock is set before add(), so the expiry is reckoned from m_now.
    devices.setClock([this] { return m_now; });
    const QString cookie = devices.add();
    // The lifetime is exclusive at its end: the cookie holds at 1700000000 + lifetime - 1 and is
    // gone one second later.
    m_now += TrustedDevices::kLifetimeSeconds - 1;
    QVERIFY(!devices.recordOf(cookie).isEmpty());
    m_now += 1;
    QVERIFY(devices.recordOf(cookie).isEmpty());
}

void TestTrustedDevices::oldestGoesWhenFull()
{
    TrustedDevices devices(path());
    devices.setClock([this] { return m_now; });
    const QString first = devices.add();
    // The step makes the first device strictly older than the rest, so which one must go is
    // unambiguous.
    ++m_now;
    const QString second = devices.add();
    // Starts at 2 because two devices are already stored, and so fills the list exactly.
    for (int i = 2; i < TrustedDevices::kMostDevices; ++i)
        devices.add();
    QCOMPARE(devices.count(), TrustedDevices::kMostDevices);
    ++m_now;
    const QString newest = devices.add();
    QCOMPARE(devices.count(), TrustedDevices::kMostDevices);
    QVERIFY(devices.recordOf(first).isEmpty());
    // Only one place is needed, so the second oldest must survive.
    QVERIFY(!devices.recordOf(second).isEmpty());
    QVERIFY(!devices.recordOf(newest).isEmpty());
    // A new instance reads the file, which shows that the bound holds on disk as well.
    QCOMPARE(TrustedDevices(path()).count(), TrustedDevices::kMostDevices);
}

void TestTrustedDevices::clearEmptiesTheFile()
{
    TrustedDevices devices(path());
    const QString cookie = devices.add();
    devices.clear();
    QVERIFY(devices.recordOf(cookie).isEmpty());
    QCOMPARE(devices.count(), 0);
    // Existence is checked first, because stored() would be empty for a missing file too.
    QVERIFY(QFile::exists(path()));
    QVERIFY(stored().isEmpty());
    QVERIFY(TrustedDevices(path()).recordOf(cookie).isEmpty());
}

QTEST_GUILESS_MAIN(TestTrustedDevices)
#include "tst_trusteddevices.moc"
