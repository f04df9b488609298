/*
 * Checks the type checker for resource records and the calculation of used space. A record with
 * every field filled and correctly typed is the baseline. The table test changes one entry in a
 * fresh copy of it and compares the reported keys with the expected list, so a wrong report about
 * an untouched field fails a row too.
 */
#include "resourcedata.h"

#include <QDateTime>
#include <QtTest>

class TestResourceData : public QObject
{
    Q_OBJECT

private slots:
    void fullRecordHasWireTypes();
    void violations_data();
    void violations();
    void bytesUsed();
};

namespace {

// The exact variant type of each value counts here, not just its number: size is a qlonglong while
// blockSize and nlink are plain ints. Dropping a cast changes what the checker sees.
ResourceData fullRecord()
{
    const QDateTime when = QDateTime::currentDateTimeUtc();
    return ResourceData{
        {"size", qlonglong(3)}, {"lastModDate", when}, {"createdDate", when}, {"lastReadDate", when},
        {"contentType", QString("text/plain")}, {"exists", true}, {"isReadable", true},
        {"isWritable", true}, {"parentExists", true}, {"isDir", false}, {"isFile", true},
        {"isExecutable", false}, {"blockSize", 4096}, {"bytesAvailable", qlonglong(1)},
        {"bytesFree", qlonglong(2)}, {"bytesTotal", qlonglong(3)}, {"bytesUsed", qlonglong(2)},
        {"nlink", 1}, {"storageID", QString("id")},
        {"customAttributes", QVariantHash{{"customtitle", false}, {"customdescr", false},
                                          {"longdescr", false}, {"title", QString("t")},
                                          {"description", QString("d")}, {"preview", true},
                                          {"cover", true}, {"coverImage", QString("c.jpg")},
                                          {"itemPath", QString("/s/t")}}},
        {"link", QString("/shared/x")}, {"linkData", QVariantHash{{"expires", 0}}},
        {"etag", QString("\"e\"")}, {"bytesToCache", QByteArray("b")},
    };
}

} // namespace

void TestResourceData::fullRecordHasWireTypes()
{
    const ResourceData record = fullRecord();
    QCOMPARE(record.size(), 24);
    QVERIFY(ResourceRecord::wireTypeViolations(record).isEmpty());
}

void TestResourceData::violations_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QStringList>("flagged");
    QTest::newRow("size as int") << "size" << QVariant(3) << QStringList{"size"};
    QTest::newRow("blockSize as qlonglong") << "blockSize" << QVariant(qlonglong(4096)) << QStringList{"blockSize"};
    QTest::newRow("date as text") << "lastModDate" << QVariant(QString("Mon")) << QStringList{"lastModDate"};
    // nlink may have either integer width: the baseline holds an int, and this row expects a
    // qlonglong to pass as well.
    QTest::newRow("nlink of the links folder") << "nlink" << QVariant(qlonglong(0)) << QStringList{};
    QTest::newRow("unknown key") << "colour" << QVariant(QString("red")) << QStringList{"colour"};
    // The row replaces the whole nested hash by one holding just cover. The single expected key
    // shows that absent attributes are not reported, and that a nested one is named as
    // parent/child.
    QTest::newRow("attribute of wrong type") << "customAttributes"
                                             << QVariant(QVariantHash{{"cover", QString("yes")}})
                                             << QStringList{"customAttributes/cover"};
}

void TestResourceData::violations()
{
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    QFETCH(QStringList, flagged);
    ResourceData record = fullRecord();
    // Replaces the baseline's value when the key is already there; "colour" is added as a further
    // entry.
    record.insert(key, value);
    QCOMPARE(ResourceRecord::wireTypeViolations(record), flagged);
}

void TestResourceData::bytesUsed()
{
    QCOMPARE(ResourceRecord::bytesUsed(100, 30), qint64(70));
    QCOMPARE(ResourceRecord::bytesUsed(30, 30), qint64(0));
    // More free than total space would give 10 - 30 = -20; the result stops at 0.
    QCOMPARE(ResourceRecord::bytesUsed(10, 30), qint64(0));
}

QTEST_GUILESS_MAIN(TestResourceData)
#include "tst_resourcedata.moc"
