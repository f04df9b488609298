// Random request queries: first through the option parser alone, then as
// the query of a node in a small share (a photo, a page, a folder), which
// runs every producer of derived content the query names.
#include "localresource.h"
#include "queryoptions.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

QString shareFolder()
{
    static QTemporaryDir dir;
    static const bool made = [] {
        QDir().mkpath(dir.path() + QStringLiteral("/album"));
        QImage photo(64, 48, QImage::Format_RGB32);
        photo.fill(Qt::darkCyan);
        photo.save(dir.path() + QStringLiteral("/album/photo.jpg"), "JPEG");
        photo.save(dir.path() + QStringLiteral("/album/folder.jpg"), "JPEG");
        QFile conf(dir.path() + QStringLiteral("/theme.conf"));
        if (conf.open(QIODevice::WriteOnly))
            conf.write("colour = #fff\nwidth=3\n");
        QFile readme(dir.path() + QStringLiteral("/album/Readme.md"));
        if (readme.open(QIODevice::WriteOnly))
            readme.write("Album\nPhotos\n");
        return true;
    }();
    Q_UNUSED(made)
    return dir.path();
}

void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_query";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});

    const QString query = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    const QHash<QString, QString> options = QueryOptions::parse(query);
    for (auto it = options.constBegin(); it != options.constEnd(); ++it) {
        check(!it.key().isEmpty() && !it.key().contains(QLatin1Char('&')) && !it.key().contains(QLatin1Char('=')));
        check(!it.value().isEmpty() && !it.value().contains(QLatin1Char('&')) && !it.value().contains(QLatin1Char('=')));
    }
    int picture = 0;
    if (QueryOptions::pictureSize(options.value(QStringLiteral("width")), &picture))
        check(picture >= 1 && picture <= QueryOptions::kMaxPictureSize);

    // Pictures are kept small by the share's content, not by the query.
    static LocalResource share(shareFolder(), QStringLiteral("share"), QString(), false, nullptr);
    for (const QStringList &path : {QStringList{"album", "photo.jpg"}, QStringList{"album"}, QStringList{"theme.conf"}}) {
        std::unique_ptr<CloudResource> node(share.getChildClone(path, query, false));
        check(node != nullptr);
        if (node->openResource(QIODevice::ReadOnly) >= 0) {
            node->read(qint64(1) << 20);
            node->close();
        }
        node->getData();
    }
    return 0;
}
