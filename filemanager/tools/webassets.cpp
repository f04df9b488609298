// Renders the raster images of the web application at build time: the type
// icons from the icon theme, and the theme, page and console pictures from
// the SVG files of ours in tools/art. A file whose bytes did not change is
// left untouched, so that its time stamp (kept in the resource collection)
// and the later copies stay as they were.
//
// Usage: webassets MIMEDIR THEMEDIR ARTDIR OUTDIR
//   writes OUTDIR/filemanager/... (the web folder's rendered files) and
//   OUTDIR/console/... (the console collection's images and its .qrc).

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QSet>
#include <QSvgRenderer>
#include <QTextStream>
#include <QtEndian>

#include <algorithm>
#include <cstdio>

namespace {

const int kIconSizes[] = {24, 64, 128};
// Source folders of the theme, by pixel size; the @2x copies are the same files.
const int kThemeSizes[] = {16, 22, 24, 32, 48, 64, 96, 128};
const char kBlankIcon[] = "unknown";
const char kBlankName[] = "application-blank";
const int kFaviconSizes[] = {16, 32, 48, 64};
const int kStateSize = 32;
const int kWaitFrames = 4;
const int kConsoleLogoSize = 128;
const int kJpegQuality = 85;
const int kIcoHeaderSize = 6;
const int kIcoEntrySize = 16;

struct Picture {
    const char *source;
    const char *target;
    int width;
    int height;
};

const Picture kPictures[] = {
    {"background.svg", "filemanager/customtheme/loginbackground.jpg", 1920, 1080},
    {"logo-og.svg", "filemanager/customtheme/logo-og.jpg", 1200, 630},
    {"whitebackground.svg", "filemanager/customtheme/whitebackground.png", 64, 64},
    {"home-back-b.svg", "filemanager/img/home-back-b.jpg", 1920, 600},
    {"vantrel.svg", "console/vantrel.png", kConsoleLogoSize, kConsoleLogoSize},
    {"state-online.svg", "console/states/icon_online.png", kStateSize, kStateSize},
    {"state-disconnected.svg", "console/states/icon_disconnected.png", kStateSize, kStateSize},
};

const char kConsoleFolder[] = "console/";
const char kConsolePrefix[] = "/icons";

int g_written = 0;
QSet<QString> g_current; // every file this run wrote or found unchanged
QStringList g_consoleFiles;

bool fail(const QString &message)
{
    std::fprintf(stderr, "webassets: %s\n", qPrintable(message));
    return false;
}

bool writeIfChanged(const QString &path, const QByteArray &bytes)
{
    g_current.insert(path);
    QFile old(path);
    if (old.open(QIODevice::ReadOnly) && old.size() == bytes.size() && old.readAll() == bytes)
        return true;
    old.close();
    if (!QDir().mkpath(QFileInfo(path).path()))
        return fail(QStringLiteral("cannot make the folder of %1").arg(path));
    // No QSaveFile: its sync to disk per file is most of the run, and a file
    // cut short is written again on the next run, its bytes being compared.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return fail(QStringLiteral("cannot write %1").arg(path));
    ++g_written;
    return true;
}

// The SVG drawn into width x height, its aspect kept and centred, turned by
// the given angle about the centre.
QImage render(const QString &svgPath, int width, int height, qreal angle = 0)
{
    QSvgRenderer renderer(svgPath);
    if (!renderer.isValid())
        return QImage();
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QSizeF fitted = renderer.viewBoxF().size();
    if (fitted.isEmpty())
        fitted = renderer.defaultSize();
    fitted.scale(width, height, Qt::KeepAspectRatio);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.translate(width / 2.0, height / 2.0);
    painter.rotate(angle);
    renderer.render(&painter, QRectF(-fitted.width() / 2, -fitted.height() / 2, fitted.width(), fitted.height()));
    painter.end();
    return image;
}

QByteArray encode(const QImage &image, const QByteArray &format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (format == "jpg")
        writer.setQuality(kJpegQuality);
    // JPEG has no alpha: flatten on white rather than on black.
    QImage flat = image;
    if (format == "jpg") {
        flat = QImage(image.size(), QImage::Format_RGB32);
        flat.fill(Qt::white);
        QPainter painter(&flat);
        painter.drawImage(0, 0, image);
    }
    if (!writer.write(flat))
        return QByteArray();
    return bytes;
}

bool writeImage(const QImage &image, const QString &path)
{
    if (image.isNull())
        return fail(QStringLiteral("nothing drawn for %1").arg(path));
    const QByteArray bytes = encode(image, QFileInfo(path).suffix().toLatin1());
    if (bytes.isEmpty())
        return fail(QStringLiteral("cannot encode %1").arg(path));
    return writeIfChanged(path, bytes);
}

// The console collection lists exactly the pictures written for it.
bool writeConsoleCollection(const QString &out)
{
    QByteArray qrc = QByteArray("<RCC>\n    <qresource prefix=\"") + kConsolePrefix + "\">\n";
    for (const QString &file : qAsConst(g_consoleFiles))
        qrc += "        <file>" + file.toUtf8() + "</file>\n";
    qrc += "    </qresource>\n</RCC>\n";
    return writeIfChanged(out + '/' + kConsoleFolder + "console.qrc", qrc);
}

bool writePicture(const QImage &image, const QString &out, const QString &target)
{
    if (target.startsWith(QLatin1String(kConsoleFolder)))
        g_consoleFiles.append(target.mid(int(qstrlen(kConsoleFolder))));
    return writeImage(image, out + '/' + target);
}

// The writer leaves the padding at the end of each row of the transparency
// mask (the image's last bytes) unset: zero it, so that equal pictures give
// equal files.
void clearMaskPadding(QByteArray *image, int size)
{
    const int rowBytes = (size + 31) / 32 * 4;
    const int usedBytes = (size + 7) / 8;
    char *mask = image->data() + image->size() - rowBytes * size;
    for (int row = 0; row < size; ++row)
        std::fill(mask + row * rowBytes + usedBytes, mask + (row + 1) * rowBytes, '\0');
}

// Qt's ico writer stores one image a file: the single-image files of each
// size are joined into one directory of images.
QByteArray multiSizeIco(const QString &svgPath)
{
    QByteArray entries;
    QList<QByteArray> images;
    for (int size : kFaviconSizes) {
        const QByteArray single = encode(render(svgPath, size, size), "ico");
        if (single.size() <= kIcoHeaderSize + kIcoEntrySize)
            return QByteArray();
        entries.append(single.mid(kIcoHeaderSize, kIcoEntrySize));
        QByteArray image = single.mid(kIcoHeaderSize + kIcoEntrySize);
        clearMaskPadding(&image, size);
        images.append(image);
    }
    const int count = images.size();
    QByteArray ico(kIcoHeaderSize, '\0');
    qToLittleEndian<quint16>(1, ico.data() + 2);
    qToLittleEndian<quint16>(quint16(count), ico.data() + 4);
    quint32 offset = kIcoHeaderSize + kIcoEntrySize * count;
    for (int i = 0; i < count; ++i) {
        QByteArray entry = entries.mid(i * kIcoEntrySize, kIcoEntrySize);
        qToLittleEndian<quint32>(quint32(images.at(i).size()), entry.data() + 8);
        qToLittleEndian<quint32>(offset, entry.data() + 12);
        ico.append(entry);
        offset += images.at(i).size();
    }
    for (const QByteArray &image : images)
        ico.append(image);
    return ico;
}

bool writePictures(const QString &art, const QString &out)
{
    for (const Picture &picture : kPictures) {
        if (!writePicture(render(art + '/' + picture.source, picture.width, picture.height), out, picture.target))
            return false;
    }
    for (int frame = 0; frame < kWaitFrames; ++frame) {
        const QString target = QStringLiteral("console/states/icon_wait_%1.png").arg(frame + 1, 2, 10, QLatin1Char('0'));
        if (!writePicture(render(art + "/state-wait.svg", kStateSize, kStateSize, 360.0 * frame / kWaitFrames), out, target))
            return false;
    }
    const QByteArray ico = multiSizeIco(art + "/favicon.svg");
    if (ico.isEmpty())
        return fail(QStringLiteral("cannot make the site icon"));
    return writeIfChanged(out + "/filemanager/favicon.ico", ico)
        && writeIfChanged(out + "/filemanager/customtheme/favicon.ico", ico)
        && writeConsoleCollection(out);
}

// The lines of a shared-mime-info table that hold something.
QStringList readLines(const QString &path)
{
    QStringList lines;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return lines;
    QTextStream in(&file);
    QString line;
    while (in.readLineInto(&line)) {
        if (!line.trimmed().isEmpty())
            lines.append(line.trimmed());
    }
    return lines;
}

// "type value" lines.
QHash<QString, QString> readPairs(const QString &path)
{
    QHash<QString, QString> pairs;
    for (const QString &line : readLines(path)) {
        const QStringList fields = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (fields.size() == 2)
            pairs.insert(fields.at(0), fields.at(1));
    }
    return pairs;
}

class IconTheme
{
public:
    explicit IconTheme(const QString &root) : m_root(root) {}

    // The theme's file for an icon name in the given context, from the
    // folder of the size itself, else the nearest larger, else the nearest smaller.
    QString find(const QString &context, const QString &name, int size) const
    {
        for (int folder : foldersFor(size)) {
            const QString path = QStringLiteral("%1/%2x%2/%3/%4.svg").arg(m_root).arg(folder).arg(context, name);
            if (QFileInfo::exists(path))
                return QFileInfo(path).canonicalFilePath();
        }
        return QString();
    }

    // Rendered once for every (file, size): many types share one picture.
    QByteArray png(const QString &path, int size)
    {
        const QString key = QStringLiteral("%1@%2").arg(path).arg(size);
        auto cached = m_rendered.constFind(key);
        if (cached != m_rendered.constEnd())
            return cached.value();
        const QByteArray bytes = encode(render(path, size, size), "png");
        m_rendered.insert(key, bytes);
        return bytes;
    }

private:
    static QList<int> foldersFor(int size)
    {
        QList<int> larger;
        QList<int> smaller;
        for (int folder : kThemeSizes)
            (folder >= size ? larger.append(folder) : smaller.prepend(folder));
        return larger + smaller;
    }

    QString m_root;
    QHash<QString, QByteArray> m_rendered;
};

bool writeIcon(IconTheme &theme, const QString &context, const QStringList &names, const QString &target, int size)
{
    for (const QString &name : names) {
        const QString source = theme.find(context, name, size);
        if (source.isEmpty())
            continue;
        const QByteArray bytes = theme.png(source, size);
        if (bytes.isEmpty())
            return fail(QStringLiteral("cannot render %1").arg(source));
        return writeIfChanged(target, bytes);
    }
    return fail(QStringLiteral("no icon for %1").arg(target));
}

// Own icon, then the generic icon shared-mime-info names, then the media
// type's generic icon, then the blank document.
QStringList iconNames(const QString &type, const QHash<QString, QString> &genericIcons)
{
    QString own = type;
    own.replace(QLatin1Char('/'), QLatin1Char('-'));
    QStringList names{own};
    if (genericIcons.contains(type))
        names.append(genericIcons.value(type));
    names.append(type.section(QLatin1Char('/'), 0, 0) + "-x-generic");
    names.append(QLatin1String(kBlankIcon));
    return names;
}

// Icons of types the system no longer knows would otherwise stay embedded.
bool removeStaleIcons(const QString &folder)
{
    const QStringList files = QDir(folder).entryList({QStringLiteral("*.png")}, QDir::Files);
    for (const QString &name : files) {
        if (!g_current.contains(folder + name) && !QFile::remove(folder + name))
            return fail(QStringLiteral("cannot remove %1%2").arg(folder, name));
    }
    return true;
}

bool writeTypeIcons(const QString &mimeDir, const QString &themeDir, const QString &out)
{
    const QStringList types = readLines(mimeDir + "/types");
    if (types.isEmpty())
        return fail(QStringLiteral("no types in %1/types").arg(mimeDir));
    const QHash<QString, QString> genericIcons = readPairs(mimeDir + "/generic-icons");
    const QHash<QString, QString> aliases = readPairs(mimeDir + "/aliases");
    IconTheme theme(themeDir);
    QHash<QString, QString> iconOf; // type written -> type whose icon it takes
    for (const QString &type : types)
        iconOf.insert(type, type);
    for (auto it = aliases.constBegin(); it != aliases.constEnd(); ++it) {
        if (!iconOf.contains(it.key()))
            iconOf.insert(it.key(), it.value());
    }
    for (int size : kIconSizes) {
        const QString folder = QStringLiteral("%1/filemanager/mimetypes/%2/").arg(out).arg(size);
        for (auto it = iconOf.constBegin(); it != iconOf.constEnd(); ++it) {
            QString file = it.key();
            file.replace(QLatin1Char('/'), QLatin1Char('-'));
            if (!writeIcon(theme, "mimetypes", iconNames(it.value(), genericIcons), folder + file + ".png", size))
                return false;
        }
        if (!writeIcon(theme, "mimetypes", {QLatin1String(kBlankIcon)}, folder + kBlankName + ".png", size)
            || !writeIcon(theme, "places", {"folder"}, folder + "folder.png", size)
            || !writeIcon(theme, "places", {"folder-open", "folder"}, folder + "folder-open.png", size)
            || !removeStaleIcons(folder))
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5) {
        std::fprintf(stderr, "usage: webassets MIMEDIR THEMEDIR ARTDIR OUTDIR\n");
        return 2;
    }
    if (!writeTypeIcons(args.at(1), args.at(2), args.at(4)) || !writePictures(args.at(3), args.at(4)))
        return 1;
    std::printf("webassets: %d files written\n", g_written);
    return 0;
}
