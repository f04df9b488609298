/*
 * Checks a table that holds at most a fixed number of keyed values and drops the key put in first
 * when one more arrives. The tests fill a BoundedTable<int> with keys from keyOf(), most with ten
 * times the index as value, and read back through found() which keys are left. They share no
 * state, as each builds a table of its own.
 */
#include "boundedtable.h"

#include <QtTest>

class TestBoundedTable : public QObject
{
    Q_OBJECT

private slots:
    void pastItsBoundTheOldestGoes_data();
    void pastItsBoundTheOldestGoes();
    void aKeyTakenAgainKeepsItsPlace();
    void emptyKeysAreNeverKept();
};

namespace {

QByteArray keyOf(int i)
{
    return QByteArray("key") + QByteArray::number(i);
}

// The keys of 0 .. inserted-1 still found, each with its own value.
QList<int> found(const BoundedTable<int> &table, int inserted)
{
    QList<int> kept;
    for (int i = 0; i < inserted; ++i) {
        int value = -1;
        if (table.find(keyOf(i), &value)) {
            // A key found with a wrong value gives {-1}, which no expected list holds, so the
            // comparison fails.
            if (value != i * 10)
                return {-1};
            kept.append(i);
        }
    }
    return kept;
}

} // namespace

void TestBoundedTable::pastItsBoundTheOldestGoes_data()
{
    QTest::addColumn<int>("bound");
    QTest::addColumn<int>("inserted");
    QTest::addColumn<QList<int>>("kept");
    QTest::newRow("one, at its bound") << 1 << 1 << QList<int>{0};
    QTest::newRow("one, one past") << 1 << 2 << QList<int>{1};
    QTest::newRow("four, at its bound") << 4 << 4 << QList<int>{0, 1, 2, 3};
    QTest::newRow("four, one past") << 4 << 5 << QList<int>{1, 2, 3, 4};
    // Eight inserts into four places push out 0 to 3 and leave 4 to 7.
    QTest::newRow("four, twice over") << 4 << 8 << QList<int>{4, 5, 6, 7};
}

void TestBoundedTable::pastItsBoundTheOldestGoes()
{
    QFETCH(int, bound);
    QFETCH(int, inserted);
    QFETCH(QList<int>, kept);
    BoundedTable<int> table(bound);
    for (int i = 0; i < inserted; ++i)
        table.insert(keyOf(i), i * 10);
    QCOMPARE(found(table, inserted), kept);
}

void TestBoundedTable::aKeyTakenAgainKeepsItsPlace()
{
    BoundedTable<int> table(3);
    for (int i = 0; i < 3; ++i)
        table.insert(keyOf(i), i * 10);
    // A new value for a key there takes no second place.
    table.insert(keyOf(1), 10);
    table.insert(keyOf(1), 10);
    QCOMPARE(found(table, 3), (QList<int>{0, 1, 2}));
    // The table is full with three keys, and the repeats of key1 pushed none out; this fourth key
    // drops key0 alone.
    table.insert(keyOf(3), 30);
    QCOMPARE(found(table, 4), (QList<int>{1, 2, 3}));
    int value = 0;
    table.insert(keyOf(2), 99);
    QVERIFY(table.find(keyOf(2), &value));
    QCOMPARE(value, 99);
}

void TestBoundedTable::emptyKeysAreNeverKept()
{
    BoundedTable<int> table(2);
    table.insert(QByteArray(), 1);
    int value = 0;
    QVERIFY(!table.find(QByteArray(), &value));
    // Both places of the table of two are still free, so the empty key used none up.
    table.insert(keyOf(0), 0);
    table.insert(keyOf(1), 10);
    QCOMPARE(found(table, 2), (QList<int>{0, 1}));
}

QTEST_GUILESS_MAIN(TestBoundedTable)
#include "tst_boundedtable.moc"
