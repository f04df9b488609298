/*
 * Checks that a VantrelNode built on a settings file serves the theme items and pages, takes a
 * UTF-8 document root from that file and narrows the access to it. The tests share one path:
 * init() makes a folder, the test writes a config into it or leaves it out, then builds a
 * ProbeNode on that file name. Resources are asked for by path from the node's root and read whole
 * through readNode(). A config is written before its node is built, so the node starts from its
 * values.
 */
#include "vtrnode.h"

#include "testfiles.h"

#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <sys/stat.h>

namespace {

// The node's members are the service's own; a test reaches them as the web
// node does.
class ProbeNode : public VantrelNode
{
public:
    using VantrelNode::VantrelNode;
    HostResource &root() { return rootResource; }
    QSettings &config() { return settings; }
};

// A null node, a failed open and an empty resource all give an empty array, so callers compare
// with content that is not empty.
QByteArray readNode(CloudResource *node)
{
    if (!node || node->openResource(QIODevice::ReadOnly) < 0)
        return QByteArray();
    QByteArray bytes;
    while (!node->atEnd()) {
        // An empty piece ends the loop even while atEnd() is still false, so a failing read cannot
        // hang the test.
        const QByteArray piece = node->read(4096);
        if (piece.isEmpty())
            break;
        bytes += piece;
    }
    node->close();
    return bytes;
}

// 0xFFFF lies outside the 07777 mask, so a failed stat() cannot pass for a real mode.
unsigned modeOf(const QString &path)
{
    struct stat info = {};
    return stat(path.toLocal8Bit().constData(), &info) == 0 ? unsigned(info.st_mode & 07777) : 0xFFFFu;
}

} // namespace

class TestVantrelNode : public QObject
{
    Q_OBJECT

private slots:
    // A fresh folder each time: Qt shares parsed settings files by path.
    void init()
    {
        // The new folder exists before reset() removes the old one, so two runs in a row cannot
        // get the same path.
        m_dir.reset(new QTemporaryDir);
        QVERIFY(m_dir->isValid());
    }
    void themeItems_data();
    void themeItems();
    void defaultDocumentRoot();
    void utf8Values();
    void configStaysPrivate();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestVantrelNode::themeItems_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("colors") << "colors" << QByteArray("test colors\n");
    QTest::newRow("mainlogo") << "mainlogo" << QByteArray("<svg>main</svg>\n");
    QTest::newRow("loginbackground") << "loginbackground" << QByteArray("test background\n");
    QTest::newRow("logo") << "logo" << QByteArray("<svg>logo</svg>\n");
    QTest::newRow("logo.css") << "logo.css" << QByteArray(".logo {}\n");
    QTest::newRow("favicon.ico") << "favicon.ico" << QByteArray("test icon\n");
}

void TestVantrelNode::themeItems()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    ProbeNode node(m_dir->filePath("vantrel.conf"));
    // The unique_ptr takes over the clone; the path is given as one list entry per level.
    std::unique_ptr<CloudResource> item(
        node.root().getChildClone({QStringLiteral("customtheme"), name}, QString(), false));
    QVERIFY(item);
    QCOMPARE(readNode(item.get()), content);
}

void TestVantrelNode::defaultDocumentRoot()
{
    // No file exists under this name, so docRoot is unset and the page comes from the default
    // root.
    ProbeNode node(m_dir->filePath("vantrel.conf"));
    std::unique_ptr<CloudResource> page(node.root().getChildClone({QStringLiteral("index.html")}, QString(), false));
    QVERIFY(page);
    QVERIFY(readNode(page.get()).contains("test document root"));
    // Only the six items make up the theme.
    std::unique_ptr<CloudResource> other(
        node.root().getChildClone({QStringLiteral("customtheme"), QStringLiteral("index.html")}, QString(), false));
    QVERIFY(!other || !other->exists());
}

void TestVantrelNode::utf8Values()
{
    const QString docRoot = m_dir->filePath(QStringLiteral("Dokumente für Ärzte"));
    QVERIFY(QDir().mkpath(docRoot));
    writeFile(docRoot + "/page.txt", "from disk");
    const QString config = m_dir->filePath("vantrel.conf");
    // Written as raw bytes, not through QSettings, so the node's own decoding of the umlauts is
    // what gets tested.
    writeFile(config, "[FileNode]\ndocRoot=" + docRoot.toUtf8() + "\n");

    ProbeNode node(config);
    QCOMPARE(node.config().value("FileNode/docRoot").toString(), docRoot);
    std::unique_ptr<CloudResource> page(node.root().getChildClone({QStringLiteral("page.txt")}, QString(), false));
    QCOMPARE(readNode(page.get()), QByteArray("from disk"));
}

void TestVantrelNode::configStaysPrivate()
{
    const QString config = m_dir->filePath("vantrel.conf");
    writeFile(config, "[Network]\nconnect=false\n");
    // These flags add up to 0644, so the 0600 found below must come from building the node.
    QVERIFY(QFile::setPermissions(config, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                              | QFileDevice::ReadOther | QFileDevice::ReadGroup));
    {
        ProbeNode node(config);
        QCOMPARE(modeOf(config), 0600u);
        node.config().setValue("Settings/proxyPassword", "secret");
        node.config().sync();
    }
    // A rewrite replaces the file; the new one keeps the narrow access.
    QCOMPARE(modeOf(config), 0600u);
    QSettings back(config, QSettings::IniFormat);
    QCOMPARE(back.value("Settings/proxyPassword").toString(), QStringLiteral("secret"));
}

QTEST_GUILESS_MAIN(TestVantrelNode)
#include "tst_vtrnode.moc"
