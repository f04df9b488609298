/*
 * Exercises LinkMessage as a plain value: what a fresh one holds, how its data map takes keys,
 * what a copy and a Clear keep, and which names its codes get. The tests share no state, as each
 * builds its own messages on the stack, so they can run singly or in another order. The name test
 * is table driven: its _data method fills the rows and the method of the same name runs once per
 * row.
 */
#include "linkmessage.h"

#include <QtTest>

class TestLinkMessage : public QObject
{
    Q_OBJECT

private slots:
    void newMessageIsEmpty();
    void insertingAPresentKeyReplacesIt();
    void copyKeepsParentAndFields();
    void clearKeepsSenderAndEmptiesErrorText();
    void enumeratorNamesForLogs_data();
    void enumeratorNamesForLogs();
};

void TestLinkMessage::newMessageIsEmpty()
{
    const LinkMessage message;
    QCOMPARE(message.getMessageType(), LinkMessage::Null);
    QCOMPARE(message.getResultCode(), LinkMessage::NotYethandled);
    QVERIFY(message.getData().isEmpty());
    QVERIFY(message.getEntryData().isEmpty());
    QVERIFY(message.getErrorMsg().isNull());
    QVERIFY(message.getSenderID().isNull());
    QVERIFY(message.getPayLoad().isNull());
}

void TestLinkMessage::insertingAPresentKeyReplacesIt()
{
    LinkMessage message;
    message.insertDataValue("path", "a");
    message.insertDataValue("path", "b");
    QCOMPARE(message.getData().size(), 1);
    QCOMPARE(message.getData().value("path"), QVariant("b"));
    // A returned map is a copy.
    LinkMessage::DataHash data = message.getData();
    data.insert("other", 1);
    QCOMPARE(message.getData().size(), 1);
}

void TestLinkMessage::copyKeepsParentAndFields()
{
    // Declared before the messages so that it is destroyed after them. Each child leaves its
    // parent as it goes; an owner destroyed first would delete objects that live on the stack.
    QObject owner;
    LinkMessage message(&owner);
    message.setMessageType(LinkMessage::FileRead);
    message.setResultCode(LinkMessage::CantHandle);
    message.setPayLoad("bytes");
    message.setErrorMsg("why");
    message.setSenderID("peer");
    message.insertDataValue("k", 1);
    message.setEntryData({{"e", {{"size", 3}}}});
    const LinkMessage copy(message);
    QCOMPARE(copy.parent(), &owner);
    QCOMPARE(copy.getMessageType(), LinkMessage::FileRead);
    QCOMPARE(copy.getResultCode(), LinkMessage::CantHandle);
    QCOMPARE(copy.getPayLoad(), QByteArray("bytes"));
    QCOMPARE(copy.getErrorMsg(), QString("why"));
    QCOMPARE(copy.getSenderID(), QString("peer"));
    QCOMPARE(copy.getData(), message.getData());
    QCOMPARE(copy.getEntryData(), message.getEntryData());
    // Without a parent to take over, the copy must have none either, rather than the message it
    // was copied from.
    const LinkMessage orphan;
    QCOMPARE(LinkMessage(orphan).parent(), nullptr);
}

void TestLinkMessage::clearKeepsSenderAndEmptiesErrorText()
{
    LinkMessage message;
    message.setMessageType(LinkMessage::Ping);
    message.setResultCode(LinkMessage::OK);
    message.setSenderID("peer");
    message.setPayLoad("x");
    message.insertDataValue("k", 1);
    message.Clear();
    QCOMPARE(message.getMessageType(), LinkMessage::Null);
    QCOMPARE(message.getResultCode(), LinkMessage::NotYethandled);
    QVERIFY(message.getData().isEmpty());
    QVERIFY(message.getPayLoad().isEmpty());
    QVERIFY(message.getErrorMsg().isEmpty());
    // A QString can be empty without being null, and isEmpty() is true for both. Clear leaves the
    // empty kind, unlike a new message, whose error text is null.
    QVERIFY(!message.getErrorMsg().isNull());
    QCOMPARE(message.getSenderID(), QString("peer"));
}

void TestLinkMessage::enumeratorNamesForLogs_data()
{
    QTest::addColumn<bool>("isType");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("name");
    QTest::newRow("Null") << true << -1 << "Null";
    QTest::newRow("PingReply") << true << 3 << "PingReply";
    QTest::newRow("Rename") << true << 24 << "Rename";
    // One past Rename, 24: a value without an enumerator comes back as its decimal digits, here
    // "25", and a negative one keeps its sign, as "-7" below.
    QTest::newRow("type out of range") << true << 25 << "25";
    QTest::newRow("NotYethandled") << false << -1 << "NotYethandled";
    QTest::newRow("LinkError") << false << 5 << "LinkError";
    QTest::newRow("result out of range") << false << -7 << "-7";
}

void TestLinkMessage::enumeratorNamesForLogs()
{
    QFETCH(bool, isType);
    QFETCH(int, value);
    QFETCH(QString, name);
    // Both functions are handed a plain int, which lets the rows pass values outside the enums.
    QCOMPARE(isType ? LinkMessage::typeName(value) : LinkMessage::resultName(value), name);
}

QTEST_GUILESS_MAIN(TestLinkMessage)
#include "tst_linkmessage.moc"
