// Copies Qt's own WebChannel client script out of the WebChannel library's
// resources, so that the page speaks exactly the protocol of the Qt the
// service links. The file is rewritten only when its bytes change, to keep
// its time stamp (kept in the resource collection) as it was.
//
// Usage: webchannelscript OUTFILE

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QWebChannel>

#include <cstdio>

namespace {

const char kScript[] = ":/qtwebchannel/qwebchannel.js";

bool fail(const QString &message)
{
    std::fprintf(stderr, "webchannelscript: %s\n", qPrintable(message));
    return false;
}

bool writeIfChanged(const QString &path, const QByteArray &bytes)
{
    QFile old(path);
    if (old.open(QIODevice::ReadOnly) && old.readAll() == bytes)
        return true;
    if (!QDir().mkpath(QFileInfo(path).path()))
        return fail(QStringLiteral("cannot make the folder of %1").arg(path));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        return fail(QStringLiteral("cannot write %1").arg(path));
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: webchannelscript OUTFILE\n");
        return 2;
    }
    // The script is a resource of the library: using the library keeps it
    // linked, and with it the resource's registration.
    const QWebChannel channel;
    Q_UNUSED(channel);
    QFile script(QString::fromLatin1(kScript));
    if (!script.open(QIODevice::ReadOnly)) {
        fail(QStringLiteral("Qt's WebChannel library carries no %1").arg(QString::fromLatin1(kScript)));
        return 1;
    }
    const QByteArray bytes = script.readAll();
    if (bytes.isEmpty()) {
        fail(QStringLiteral("%1 is empty").arg(QString::fromLatin1(kScript)));
        return 1;
    }
    return writeIfChanged(args.at(1), bytes) ? 0 : 1;
}
