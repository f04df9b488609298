// The file API's rename and move when the disk will not confirm them: the
// folders' syncs fail (EIO, as a dying disk's) after the names have moved.
// The item and its side files are in their new place, and the reply says
// done, and that the disk did not confirm it; with syncs that work it is the
// plain success it always was.
#include "handlertestsupport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <cerrno>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

static std::atomic<bool> g_folderSyncsFail{false};

// Called by the code under test in place of libc's.
extern "C" int fsync(int fd)
{
    struct stat st;
    if (g_folderSyncsFail && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EIO;
        return -1;
    }
    using Real = int (*)(int);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fsync"));
    return real(fd);
}

class TestFileMoveSync : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void answerSaysWhatHappened_data();
    void answerSaysWhatHappened();

private:
    std::unique_ptr<HandlerTree> m_tree;
    std::unique_ptr<TestServer> m_server;
};

void TestFileMoveSync::init()
{
    m_tree = std::make_unique<HandlerTree>();
    m_server = handlerServer(m_tree.get(), HandlerSetup());
    QVERIFY(m_server->isListening());
}

void TestFileMoveSync::cleanup()
{
    g_folderSyncsFail = false;
    m_server.reset();
    m_tree.reset();
}

void TestFileMoveSync::answerSaysWhatHappened_data()
{
    QTest::addColumn<QByteArray>("call");
    QTest::addColumn<QStringList>("after"); // present once the call is done
    QTest::addColumn<QStringList>("gone");
    QTest::addColumn<bool>("failing");
    const QByteArray rename = R"({"action":"rename","item":"/files/song.mp3","newItemPath":"/files/tune.mp3"})";
    const QByteArray move = R"({"action":"move","items":["/files/song.mp3"],"newPath":"/files/sub"})";
    const QStringList renamed{"tune.mp3", "tune.Readme.md", "tune.cover.jpg"};
    const QStringList moved{"sub/song.mp3", "sub/song.Readme.md", "sub/song.cover.jpg"};
    for (bool failing : {false, true}) {
        const char *how = failing ? "the folders' syncs fail" : "the syncs work";
        QTest::addRow("rename, %s", how) << rename << renamed << QStringList{"song.mp3"} << failing;
        QTest::addRow("move, %s", how) << move << moved << QStringList{"song.mp3", "song.Readme.md", "song.cover.jpg"}
                                       << failing;
    }
}

void TestFileMoveSync::answerSaysWhatHappened()
{
    QFETCH(QByteArray, call);
    QFETCH(QStringList, after);
    QFETCH(QStringList, gone);
    QFETCH(bool, failing);
    const QString share = m_tree->shareFolder();
    writeFile(share + "/song.mp3", "sound");
    writeFile(share + "/song.Readme.md", "# Song");
    writeFile(share + "/song.cover.jpg", "cover");

    g_folderSyncsFail = failing;
    const Reply reply = splitReply(request(m_server->port(), postRequest("/files/", call, m_tree->cookie())));
    g_folderSyncsFail = false;

    QCOMPARE(reply.parsed.status(), 200);
    const QJsonObject result = QJsonDocument::fromJson(reply.body).object().value("result").toObject();
    QVERIFY2(result.value("success").toBool(), reply.body.constData());
    QVERIFY2(!QJsonDocument::fromJson(reply.body).object().contains("error"), reply.body.constData());
    if (failing) {
        QCOMPARE(result.value("synced").toBool(true), false);
        QCOMPARE(result.value("message").toString(), QString("Done, but the disk did not confirm it: song.mp3"));
    } else {
        QCOMPARE(reply.body, QByteArray("{\"result\":{\"success\":true}}\n"));
    }
    for (const QString &name : after)
        QVERIFY2(QFileInfo::exists(share + '/' + name), qPrintable(name));
    for (const QString &name : gone)
        QVERIFY2(!QFileInfo::exists(share + '/' + name), qPrintable(name));
}

QTEST_GUILESS_MAIN(TestFileMoveSync)
#include "tst_filemovesync.moc"
