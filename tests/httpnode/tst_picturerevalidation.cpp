#include "handlertestsupport.h"

#include "decodebudget.h"

#include "httpdate.h"
#include "openatstandin.h"

#include <QCryptographicHash>
#include <QFileInfo>

#include <atomic>
#include <cstring>
#include <sys/stat.h>
#include <utime.h>

// Opens of a picture file (a name ending in ".jpg") by any thread that can
// read it: every read of a source's content begins with one. A path
// descriptor reads nothing.
static std::atomic<int> g_pictureOpens{0};

void openatSeen(const char *name, int flags)
{
    const size_t length = std::strlen(name);
    if (!(flags & O_PATH) && length >= 4 && std::strcmp(name + length - 4, ".jpg") == 0)
        ++g_pictureOpens;
}

namespace {

QByteArray jpegOf(const QSize &size, const QColor &colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return bytes;
}

// A red picture whose shading makes its encoded size unlike a plain one's.
QByteArray shadedRedJpeg(const QSize &size)
{
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x)
            image.setPixel(x, y, qRgb(230, (x * 7 + y * 3) % 40, (x * y) % 50));
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return bytes;
}

void setModified(const QString &path, time_t when)
{
    struct utimbuf times{when, when};
    QCOMPARE(::utime(QFile::encodeName(path).constData(), &times), 0);
}

QList<QByteArray> headerNames(const Reply &reply)
{
    QList<QByteArray> names;
    for (const auto &header : reply.parsed.headers)
        names.append(header.first);
    return names;
}

QByteArray payloadOf(const Reply &reply)
{
    if (reply.parsed.header("Transfer-Encoding") != "chunked")
        return reply.body;
    const Chunks chunks = dechunk(reply.body);
    return chunks.ok ? chunks.payload : QByteArray("<broken chunks>");
}

// The tag of a picture derived from a file: made of the file's path and the
// query, its time and the picture's size.
QByteArray expectedTag(const QString &path, const QString &query, int pictureSize)
{
    QString text = QFileInfo(path).absoluteFilePath() + query + QFileInfo(path).lastModified().toString(Qt::TextDate);
    text.append(QChar(ushort(pictureSize & 0xFF)));
    return '"' + QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex() + '"';
}

} // namespace

class TestPictureRevalidation : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void revalidationDecodesNothing_data();
    void revalidationDecodesNothing();
    void changedSourceGetsItsNewPicture_data();
    void changedSourceGetsItsNewPicture();
    void busyRefusalIsNotKept_data();
    void busyRefusalIsNotKept();

private:
    void addPictureRows();
    Reply get(const QByteArray &target, const QByteArray &headers = QByteArray());
    // The file a row's picture is made of.
    QString sourceOf(const QString &item) const;

    std::unique_ptr<HandlerTree> m_tree;
};

void TestPictureRevalidation::init()
{
    m_tree = std::make_unique<HandlerTree>();
    writeFile(m_tree->shareFolder() + "/photo.jpg", jpegOf({600, 400}, Qt::darkGreen));
    writeFile(m_tree->shareFolder() + "/album/folder.jpg", jpegOf({600, 400}, Qt::darkGreen));
}

void TestPictureRevalidation::cleanup()
{
    m_tree.reset();
    DecodeBudget::pictures().setMaxWait(DecodeBudget::kMaxWait);
}

Reply TestPictureRevalidation::get(const QByteArray &target, const QByteArray &headers)
{
    const auto server = handlerServer(m_tree.get(), HandlerSetup());
    if (!server->isListening())
        return Reply();
    return splitReply(request(server->port(), getRequest(target, m_tree->cookie() + headers)));
}

QString TestPictureRevalidation::sourceOf(const QString &item) const
{
    return m_tree->shareFolder() + "/" + (item == "album" ? QStringLiteral("album/folder.jpg") : item);
}

void TestPictureRevalidation::addPictureRows()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QByteArray>("type");

    QTest::newRow("icon") << "photo.jpg" << "getIcon=64" << QByteArray("image/png");
    QTest::newRow("resized") << "photo.jpg" << "resize=true&width=300&height=300" << QByteArray("image/jpg");
    QTest::newRow("preview") << "photo.jpg" << "preview" << QByteArray("image/jpeg");
    QTest::newRow("poster") << "photo.jpg" << "poster" << QByteArray("image/jpeg");
    QTest::newRow("folder cover") << "album" << "cover" << QByteArray("image/jpeg");
}

void TestPictureRevalidation::revalidationDecodesNothing_data()
{
    addPictureRows();
}

// The answers are those of a picture made afresh, headers and tag alike;
// only the revalidation's cost differs.
void TestPictureRevalidation::revalidationDecodesNothing()
{
    QFETCH(QString, item);
    QFETCH(QString, query);
    QFETCH(QByteArray, type);
    const QByteArray target = "/files/" + item.toUtf8() + "?" + query.toUtf8();

    g_pictureOpens = 0;
    const Reply first = get(target);
    QCOMPARE(first.parsed.status(), 200);
    QVERIFY2(g_pictureOpens > 0, "the stand-in sees the source read");
    const QByteArray picture = payloadOf(first);
    QVERIFY(!QImage::fromData(picture).isNull());
    QCOMPARE(headerNames(first), (QList<QByteArray>{"Accept-Ranges", "Server", "ETag", "Last-Modified",
                                                    "X-Content-Type-Options", "Content-Length", "Content-Type",
                                                    "Connection", "Date"}));
    QCOMPARE(first.parsed.header("Content-Type"), type);
    const QByteArray etag = first.parsed.header("ETag");
    const QString path = m_tree->shareFolder() + "/" + item;
    QCOMPARE(etag, expectedTag(path, query, picture.size()));
    const QByteArray date = first.parsed.header("Last-Modified");
    QCOMPARE(date, HttpDate::toText(QFileInfo(path).lastModified()).toLatin1());

    const QList<QByteArray> conditions{"If-None-Match: " + etag + "\r\n", "If-Modified-Since: " + date + "\r\n",
                                       "If-None-Match: " + etag + "\r\nIf-Modified-Since: " + date + "\r\n"};
    for (const QByteArray &condition : conditions) {
        g_pictureOpens = 0;
        const Reply again = get(target, condition);
        QCOMPARE(again.parsed.status(), 304);
        QCOMPARE(g_pictureOpens.load(), 0);
        QCOMPARE(headerNames(again), (QList<QByteArray>{"ETag", "Last-Modified", "Server", "Connection", "Date"}));
        QCOMPARE(again.parsed.header("ETag"), etag);
        QCOMPARE(again.parsed.header("Last-Modified"), date);
        QVERIFY(again.body.isEmpty());
    }

    // Another tag is no revalidation: the picture comes whole.
    const Reply other = get(target, "If-None-Match: \"other\"\r\n");
    QCOMPARE(other.parsed.status(), 200);
    QCOMPARE(payloadOf(other), picture);
}

void TestPictureRevalidation::changedSourceGetsItsNewPicture_data()
{
    addPictureRows();
}

void TestPictureRevalidation::changedSourceGetsItsNewPicture()
{
    QFETCH(QString, item);
    QFETCH(QString, query);
    const QByteArray target = "/files/" + item.toUtf8() + "?" + query.toUtf8();
    const QString source = sourceOf(item);
    const QString folder = QFileInfo(source).absolutePath();
    setModified(source, 1700000000);
    setModified(folder, 1700000000);

    const Reply first = get(target);
    QCOMPARE(first.parsed.status(), 200);
    const QByteArray etag = first.parsed.header("ETag");
    QCOMPARE(get(target, "If-None-Match: " + etag + "\r\n").parsed.status(), 304);

    // Rewritten in place, at a time of its own; the folder is left as it
    // is, so a folder's cover has only its picture file to tell the change.
    writeFile(source, shadedRedJpeg({600, 400}));
    setModified(source, 1700000100);

    const Reply changed = get(target, "If-None-Match: " + etag + "\r\n");
    QCOMPARE(changed.parsed.status(), 200);
    const QImage picture = QImage::fromData(payloadOf(changed));
    QVERIFY(!picture.isNull());
    const QColor middle = picture.pixelColor(picture.width() / 2, picture.height() / 2);
    QVERIFY2(middle.red() > 200 && middle.green() < 60, qPrintable(middle.name()));
    QVERIFY(changed.parsed.header("ETag") != etag);
    // The new picture's own tag revalidates.
    QCOMPARE(get(target, "If-None-Match: " + changed.parsed.header("ETag") + "\r\n").parsed.status(), 304);
}

void TestPictureRevalidation::busyRefusalIsNotKept_data()
{
    addPictureRows();
}

// With every decode's share taken, a picture asked for answers its type's
// picture for this time only: nothing keeps it, neither the client nor the
// table of tags, and once the budget is free the real picture comes.
void TestPictureRevalidation::busyRefusalIsNotKept()
{
    QFETCH(QString, item);
    QFETCH(QString, query);
    QFETCH(QByteArray, type);
    const QByteArray target = "/files/" + item.toUtf8() + "?" + query.toUtf8();
    const QString path = m_tree->shareFolder() + "/" + item;
    DecodeBudget &budget = DecodeBudget::pictures();
    // The wait ends at once: the queue's time-out is the budget's own affair.
    budget.setMaxWait(std::chrono::milliseconds(1));
    auto held = std::make_unique<DecodeBudget::Reservation>();
    QCOMPARE(held->take(budget, budget.capacity()), DecodeBudget::Granted);

    const Reply busy = get(target);
    QCOMPARE(busy.parsed.status(), 200);
    QCOMPARE(busy.parsed.header("Content-Type"), QByteArray("image/png"));
    const QByteArray standIn = payloadOf(busy);
    QCOMPARE(QImage::fromData(standIn).size(), QSize(240, 240));
    QVERIFY(busy.parsed.header("Cache-Control").contains("no-store"));
    QVERIFY(!headerNames(busy).contains("ETag"));
    QVERIFY(!headerNames(busy).contains("Last-Modified"));
    // The tag the stand-in would have had does not revalidate it.
    const QByteArray standInTag = expectedTag(path, query, standIn.size());
    QCOMPARE(get(target, "If-None-Match: " + standInTag + "\r\n").parsed.status(), 200);

    held.reset();
    const Reply real = get(target, "If-None-Match: " + standInTag + "\r\n");
    QCOMPARE(real.parsed.status(), 200);
    QCOMPARE(real.parsed.header("Content-Type"), type);
    const QByteArray picture = payloadOf(real);
    QVERIFY(!QImage::fromData(picture).isNull());
    QCOMPARE(real.parsed.header("ETag"), expectedTag(path, query, picture.size()));
    QVERIFY(!real.parsed.header("Cache-Control").contains("no-store"));
}

QTEST_GUILESS_MAIN(TestPictureRevalidation)
#include "tst_picturerevalidation.moc"
