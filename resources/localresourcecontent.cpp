#include "localresource.h"

#include "cssblock.h"
#include "decodebudget.h"
#include "exifstructures.h"
#include "heaptrim.h"
#include "localresourceprivate.h"
#include "pagefiller.h"
#include "picturecost.h"
#include "queryoptions.h"
#include "renditiontags.h"

#include <QColorSpace>
#include <QImageReader>
#include <QPainter>
#include <QTransform>
#include <QUrlQuery>

namespace {

constexpr int kCoverWidth = 1200;
constexpr int kCoverHeight = 1200;
constexpr int kPosterWidth = 1200;
constexpr int kPosterHeight = 628;
constexpr int kMimeCanvas = 240;
constexpr int kEncoderQuality = 90;
// A picture above this many pixels is not decoded at all: on a small box a
// forged or huge image must not cost its full decoded size.
constexpr qint64 kMaxPixels = 100LL * 1000 * 1000;
constexpr qint64 kMaxSideFile = 64 * 1024;
constexpr int kMaxRenditionSource = 1024;
const QString kPlainText = QStringLiteral("text/plain; charset=UTF-8");

bool tooLarge(const QSize &size)
{
    return qint64(size.width()) * qint64(size.height()) > kMaxPixels;
}

// An enlarged picture up to this many pixels is scaled whole, as it
// always was; beyond it only the part that is cut out is scaled.
constexpr qint64 kMaxScaledPixels = qint64(kCoverWidth) * kCoverHeight * 2;
// Bytes of a decoded pixel.
constexpr qint64 kPixelBytes = 4;

qint64 pixels(const QSize &size)
{
    return qint64(qMax(0, size.width())) * qint64(qMax(0, size.height()));
}

// The picture without the texts its source carried: the writers put an
// image's texts into what they write, and a rendition is the picture only.
QImage withoutTexts(const QImage &image)
{
    if (image.textKeys().isEmpty())
        return image;
    QImage bare(image.constBits(), image.width(), image.height(), image.bytesPerLine(), image.format());
    bare.setColorTable(image.colorTable());
    bare.setColorSpace(image.colorSpace());
    bare.setDotsPerMeterX(image.dotsPerMeterX());
    bare.setDotsPerMeterY(image.dotsPerMeterY());
    bare.setOffset(image.offset());
    return bare;
}

// Gives a producer's decode share back when the producer ends, once its
// pictures are freed.
class ShareReturn
{
public:
    explicit ShareReturn(DecodeBudget::Reservation &share)
        : m_share(share)
    {
    }
    ~ShareReturn() { m_share.release(); }
    ShareReturn(const ShareReturn &) = delete;
    ShareReturn &operator=(const ShareReturn &) = delete;

private:
    DecodeBudget::Reservation &m_share;
};

// The crop of a picture enlarged to target, made without the enlarged
// picture: only the source pixels under the crop are decoded (where the
// reader can clip) and scaled, nearest pixel, as the whole would be.
QImage cropOfEnlarged(QImageReader &reader, const QSize &stored, const QSize &target, const QSize &crop)
{
    const qreal sx = qreal(target.width()) / stored.width();
    const qreal sy = qreal(target.height()) / stored.height();
    const int left = (target.width() - crop.width()) / 2;
    const int top = (target.height() - crop.height()) / 2;
    const QRect source = QRectF(left / sx, top / sy, crop.width() / sx, crop.height() / sy)
                             .toAlignedRect()
                             .intersected(QRect(QPoint(0, 0), stored));
    if (source.isEmpty())
        return QImage();
    reader.setClipRect(source);
    const QImage part = reader.read();
    if (part.isNull())
        return QImage();
    QImage out(crop, part.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    out.fill(0);
    QPainter painter(&out);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.setTransform(QTransform(sx, 0, 0, sy, source.x() * sx - left, source.y() * sy - top));
    painter.drawImage(QPoint(0, 0), part);
    painter.end();
    return out;
}

// The turn that makes a picture stored with an EXIF orientation upright.
QTransform orientationTransform(long orientation)
{
    QTransform transform;
    switch (orientation) {
    case 2:
        transform.rotate(180, Qt::YAxis);
        break;
    case 3:
        transform.rotate(180, Qt::ZAxis);
        break;
    case 4:
        transform.rotate(180, Qt::XAxis);
        break;
    case 5:
        transform.rotate(180, Qt::YAxis);
        transform.rotate(90, Qt::ZAxis);
        break;
    case 6:
        transform.rotate(90, Qt::ZAxis);
        break;
    case 7:
        transform.rotate(180, Qt::XAxis);
        transform.rotate(90, Qt::ZAxis);
        break;
    case 8:
        transform.rotate(270, Qt::ZAxis);
        break;
    default:
        break;
    }
    return transform;
}
} // namespace

bool LocalResource::processQuery()
{
    // Nothing is derived from a file that lies outside its share.
    if (!m_fileBackend.isConfined())
        return false;
    const QHash<QString, QString> options = QueryOptions::parse(m_query);

    if (isImage() && options.contains(QStringLiteral("resize")) && options.contains(QStringLiteral("width"))
        && options.contains(QStringLiteral("height"))) {
        int width = 0;
        bool heightIsNumber = false;
        const int height = options.value(QStringLiteral("height")).toInt(&heightIsNumber, 10);
        const bool heightRefused = heightIsNumber && (height < 1 || height > QueryOptions::kMaxPictureSize);
        if (QueryOptions::pictureSize(options.value(QStringLiteral("width")), &width) && !heightRefused
            && doResizeImg(width, QStringLiteral("jpg")))
            switchToMemory();
        else if (answerRefusal())
            return true;
    }

    if (options.contains(QStringLiteral("getIcon"))) {
        bool isNumber = false;
        options.value(QStringLiteral("getIcon")).toInt(&isNumber, 10);
        if (isNumber) {
            int size = 0;
            if (QueryOptions::pictureSize(options.value(QStringLiteral("getIcon")), &size) && isImage()
                && doResizeImg(size, QStringLiteral("png"))) {
                switchToMemory();
                return true;
            }
            qWarning() << "Could not resize" << fileName();
            if (answerRefusal())
                return true;
        }
    }

    if (options.contains(QStringLiteral("css")) && makeCss()) {
        switchToMemory();
        return true;
    }
    return parseMetaTags();
}

QImage LocalResource::loadResizedImg(const QString &path, int size)
{
    QFile file;
    if (!m_fileBackend.openInside(path, &file, path == m_localPath))
        return QImage();
    ExifImageHeader exif;
    exif.loadFromJpeg(&file);
    if (!file.seek(0))
        return QImage();
    QImageReader reader(&file);
    if (!mayReadSize(reader)) {
        qWarning() << "Image refused" << path;
        noteRefusal(Costly);
        return QImage();
    }
    const QSize stored = reader.size();
    if (!stored.isValid())
        return QImage();
    if (tooLarge(stored)) {
        refuseDecode(Costly, path, stored);
        return QImage();
    }
    const long orientation = exif.value(ExifImageHeader::Orientation).toLong();
    const QTransform transform = orientationTransform(orientation);
    // The source must cover a size x size square: never enlarged.
    if (stored.width() < size || stored.height() < size)
        return QImage();

    const int w = stored.width();
    const int h = stored.height();
    QSize scaled(size, size);
    if (w > h)
        scaled.setHeight(int(float(size) * (float(h) / float(w))));
    else if (w < h)
        scaled.setWidth(int(float(size) * (float(w) / float(h))));
    if (!reserveDecode(decodeCost(reader, stored, scaled, file.size()), path, stored))
        return QImage();
    // The decoder scales while decoding: the full picture is never in memory.
    reader.setScaledSize(scaled);
    QImage image = reader.read();
    if (image.isNull()) {
        qWarning() << "Cannot load image" << path;
        return QImage();
    }
    if (requesterLeft())
        return QImage();
    if (orientation > 1)
        image = image.transformed(transform, Qt::FastTransformation);
    return image;
}

QImage LocalResource::loadResizedImg(int size)
{
    return loadResizedImg(m_localPath, size);
}

bool LocalResource::doResizeImg(int size, const QString &format)
{
    // A decode's buffers, freed, would stay with this thread's arena: a
    // dozen connections' thumbnails at once leave megabytes behind.
    m_trimmer.arm();
    const ShareReturn share(m_decodeShare);
    const QImage image = loadResizedImg(size);
    if (requesterLeft())
        return false;
    if (!openMemoryForWriting())
        return false;
    if (!withoutTexts(image).save(&m_memBackend, format.toUpper().toLatin1().constData(), kEncoderQuality))
        qWarning() << "Can not save resized image to cache" << fileName();
    if (m_memBackend.size() == 0) {
        m_memBackend.close();
        return false;
    }
    finishProducer(QStringLiteral("image/%1").arg(format));
    return true;
}

// The picture a crop of size is cut from: upright with its shorter side
// about the crop's width, or, where that picture would be large, the crop
// itself. Null when the source cannot be had within the decode limits.
QImage LocalResource::cropSource(QFile *file, const QString &path, const QSize &crop, QSize *storedSize)
{
    const int width = crop.width();
    QImageReader probe(file);
    if (!mayReadSize(probe)) {
        qWarning() << "Image refused" << path;
        noteRefusal(Costly);
        return QImage();
    }
    const QSize stored = probe.size();
    *storedSize = stored;
    const int w = stored.width();
    const int h = stored.height();
    if (tooLarge(stored)) {
        refuseDecode(Costly, path, stored);
        return QImage();
    }
    if (w >= width && h >= crop.height()) {
        const float ratio = float(qMax(w, h)) / float(qMin(w, h));
        return loadResizedImg(path, int(float(width) * ratio));
    }
    if (w <= 0 || h <= 0 || !file->seek(0))
        return QImage();
    const QSize target = w >= h ? QSize(int(float(width) * (float(w) / float(h))), width)
                                : QSize(width, int(float(width) * (float(h) / float(w))));
    QImageReader source(file);
    // Enlarged, a picture outgrows its source: the enlarged picture (or the
    // crop alone) and the crop cut from it are held as well.
    const bool scaledWhole = pixels(target) <= kMaxScaledPixels;
    const qint64 enlarged = (scaledWhole ? pixels(target) + pixels(crop) : pixels(crop)) * kPixelBytes;
    const qint64 cost = decodeCost(source, stored, QSize(), file->size());
    if (!reserveDecode(cost < 0 ? cost : cost + enlarged, path, stored))
        return QImage();
    if (!scaledWhole)
        return cropOfEnlarged(source, stored, target, crop);
    const QImage whole = source.read();
    if (whole.isNull() || requesterLeft())
        return QImage();
    return whole.scaled(target, Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

bool LocalResource::makeImage(const QString &path, int width, int height)
{
    m_trimmer.arm();
    const ShareReturn share(m_decodeShare);
    // A side file is used only as a regular file inside the share, not
    // through a link.
    QFile file;
    if (!m_fileBackend.openInside(path, &file, path == m_localPath)) {
        qWarning() << "Image not found" << path;
        return false;
    }
    QSize stored;
    const QImage picture = cropSource(&file, path, QSize(width, height), &stored);
    if (picture.isNull()) {
        qCritical() << "Failed to resize" << path << stored << width << height;
        return false;
    }
    const QImage crop = picture.size() == QSize(width, height)
        ? picture
        : picture.copy((picture.width() - width) / 2, (picture.height() - height) / 2, width, height);
    if (crop.isNull()) {
        qCritical() << "Failed to crop" << path;
        return false;
    }
    if (requesterLeft() || !openMemoryForWriting())
        return false;
    if (!withoutTexts(crop).save(&m_memBackend, "jpeg", kEncoderQuality))
        qWarning() << "Can not save cropped image to cache" << path;
    if (m_memBackend.size() == 0) {
        m_memBackend.close();
        return false;
    }
    finishProducer(QStringLiteral("image/jpeg"));
    return true;
}

bool LocalResource::makeCoverImage()
{
    return makeImage(isImage() ? m_localPath : m_fileBackend.coverFileName(), kCoverWidth, kCoverHeight);
}

bool LocalResource::makePosterImage()
{
    return makeImage(isImage() ? m_localPath : m_fileBackend.coverFileName(), kPosterWidth, kPosterHeight);
}

bool LocalResource::makeMimeImage()
{
    QString name = getContentType().replace(QLatin1Char('/'), QLatin1Char('-'));
    if (name.isEmpty())
        name = QStringLiteral("folder");
    const QImage icon(QStringLiteral(":/filemanager/mimetypes/128/%1.png").arg(name));
    if (icon.isNull()) {
        qWarning() << "Can not load mime image" << name;
        return false;
    }
    QImage canvas(kMimeCanvas, kMimeCanvas, QImage::Format_ARGB32);
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    painter.drawImage(QPointF((kMimeCanvas - icon.width()) / 2, (kMimeCanvas - icon.height()) / 2), icon);
    painter.end();
    if (!openMemoryForWriting())
        return false;
    if (!canvas.save(&m_memBackend, "png", kEncoderQuality)) {
        qWarning() << "Can not save scaled preview image to cache" << fileName();
        m_memBackend.close();
        return false;
    }
    finishProducer(QStringLiteral("image/png"));
    return true;
}

bool LocalResource::makeCss()
{
    QFile file;
    if (!m_fileBackend.openInside(m_localPath, &file, true))
        return false;
    const QByteArray css = CssBlock::fromKeyValues(&file);
    file.close();
    if (!openMemoryForWriting())
        return false;
    if (m_memBackend.write(css) <= 0)
        qWarning() << "Can not save decoded css to cache" << fileName();
    if (m_memBackend.size() == 0) {
        m_memBackend.close();
        return false;
    }
    finishProducer(QStringLiteral("text/css"));
    return true;
}

// The cover or poster chain: the item's cover picture, then its own picture,
// then the picture of its type's icon.
bool LocalResource::metaChain(bool (LocalResource::*crop)())
{
    const bool made = (getCustomAttributes().value(CustomAttribute::Cover).toBool() && (this->*crop)())
                      || (isImage() && (this->*crop)()) || makeMimeImage();
    if (made)
        switchToMemory();
    return made;
}

bool LocalResource::parseMetaTags()
{
    const QUrlQuery query(m_query);
    if (!exists() || !isActual())
        doRefreshAttributes();

    if (query.hasQueryItem(QStringLiteral("cover"))) {
        if (openMemoryForWriting())
            metaChain(&LocalResource::makeCoverImage);
    } else if (query.hasQueryItem(QStringLiteral("poster"))) {
        if (openMemoryForWriting())
            metaChain(&LocalResource::makePosterImage);
    } else if (query.hasQueryItem(QStringLiteral("readme"))) {
        if (!openMemoryForWriting())
            return true;
        // Only the head of a regular readme file inside the share is read.
        QFile file;
        QByteArray text;
        if (m_fileBackend.openInside(m_fileBackend.readMeFileName(), &file, false))
            text = file.read(kMaxSideFile);
        else
            text = getCustomAttributes().value(CustomAttribute::Description).toString().toUtf8();
        m_memBackend.write(text);
        finishProducer(kPlainText);
        switchToMemory();
    } else if (query.hasQueryItem(QStringLiteral("description")) || query.hasQueryItem(QStringLiteral("title"))) {
        if (!openMemoryForWriting())
            return true;
        const char *key = query.hasQueryItem(QStringLiteral("description")) ? CustomAttribute::Description
                                                                            : CustomAttribute::Title;
        m_memBackend.write(getCustomAttributes().value(QLatin1String(key)).toString().toUtf8());
        finishProducer(kPlainText);
        switchToMemory();
    } else if (query.hasQueryItem(QStringLiteral("preview"))) {
        metaChain(&LocalResource::makePosterImage);
    }
    return true;
}

bool LocalResource::parseTemplate()
{
    QFile file;
    if (!m_fileBackend.openInside(m_localPath, &file, true))
        return true;
    if (!openMemoryForWriting()) {
        file.close();
        return true;
    }
    QByteArray bytes = file.readAll();
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    m_memBackend.write(PageFiller::fill(sessionId(), QString::fromUtf8(bytes), m_localPath));
    finishProducer(QStringLiteral("text/html; charset=UTF-8"));
    switchToMemory();
    file.close();
    return true;
}

bool LocalResource::reserveDecode(qint64 cost, const QString &path, const QSize &stored)
{
    if (cost < 0) {
        refuseDecode(Costly, path, stored);
        return false;
    }
    // One wait for the budget an answer: the next step would only wait again.
    if (m_refusal == Busy)
        return false;
    switch (m_decodeShare.take(DecodeBudget::pictures(), cost)) {
    case DecodeBudget::Granted:
        return !requesterLeft();
    case DecodeBudget::TooCostly:
        refuseDecode(Costly, path, stored);
        return false;
    case DecodeBudget::Gone:
        qInfo() << "Picture requester gone" << path;
        m_refusal = Busy;
        return false;
    case DecodeBudget::Busy:
        break;
    }
    refuseDecode(Busy, path, stored);
    return false;
}

void LocalResource::refuseDecode(DecodeRefusal why, const QString &path, const QSize &stored)
{
    if (why == Costly)
        qWarning() << "Image too large" << path << stored;
    else
        qInfo() << "Picture decodes busy" << path;
    noteRefusal(why);
}

void LocalResource::noteRefusal(DecodeRefusal why)
{
    // A busy refusal wins: what the answer stands for may be made later.
    if (m_refusal != Busy)
        m_refusal = why;
}

bool LocalResource::requesterLeft()
{
    if (DecodeRequester::stillThere())
        return false;
    m_decodeShare.release();
    m_refusal = Busy;
    return true;
}

bool LocalResource::answerRefusal()
{
    if (m_refusal == NotRefused || !makeMimeImage())
        return false;
    switchToMemory();
    return true;
}

bool LocalResource::answersBusyRefusal() const
{
    return m_refusal == Busy;
}

bool LocalResource::openMemoryForWriting()
{
    return m_memBackend.open(QIODevice::WriteOnly | QIODevice::Truncate);
}

// Every producer ends so: the node describes the rendition, which is then
// served from memory like a file.
void LocalResource::finishProducer(const QString &contentType)
{
    m_memBackend.setContentType(contentType);
    m_memBackend.RefreshInfo(this);
    m_memBackend.close();
    const QString tag = generateETag(true, m_localPath + m_query, lastModified().toString(Qt::TextDate),
                                     m_memBackend.size());
    WriteLocker locker(m_recordLock);
    m_rec.etag = tag;
    m_etagMadeOf = ETagInputs();
}

void LocalResource::switchToMemory()
{
    m_current = &m_memBackend;
    m_kind = Memory;
    m_cachedBytes = m_memBackend.size();
}

bool LocalResource::derivesPicture(const QString &query)
{
    static const char *const kPictureKeys[] = {"getIcon", "resize", "cover", "poster", "preview"};
    // With a side text asked for as well, the answer may be that text,
    // which other files make.
    static const char *const kTextKeys[] = {"readme", "description", "title"};
    if (query.isEmpty())
        return false;
    for (const char *key : kTextKeys) {
        if (query.contains(QLatin1String(key)))
            return false;
    }
    const QHash<QString, QString> options = QueryOptions::parse(query);
    for (const char *key : kPictureKeys) {
        if (options.contains(QLatin1String(key)))
            return true;
    }
    return false;
}

QByteArray LocalResource::renditionSource(const QString &query) const
{
    if (!derivesPicture(query))
        return QByteArray();
    const QByteArray own = m_fileBackend.versionInside(m_localPath, true);
    if (own.isEmpty())
        return QByteArray();
    // A cover that is not there is a version too: one made later changes the picture.
    const QByteArray cover = m_fileBackend.versionInside(m_fileBackend.coverFileName(), false);
    const QByteArray source = QFile::encodeName(m_localPath) + '\0' + query.toUtf8() + '\0' + own + '\0' + cover;
    // The tags' table stays small: a picture of an unusually long path or
    // query is made again for each revalidation.
    return source.size() <= kMaxRenditionSource ? source : QByteArray();
}

void LocalResource::noteRendition() const
{
    if (m_renditionSource.isEmpty() || m_refusal == Busy || m_kind != Memory || !exists() || !isFile() || !isReadable())
        return;
    RenditionTags::table().insert(m_renditionSource, {ETag(), lastModified()});
}

bool LocalResource::knownRendition(const QString &query, QString *etag, QDateTime *lastModified) const
{
    RenditionTags::Tag tag;
    if (!RenditionTags::table().find(renditionSource(query), &tag))
        return false;
    *etag = tag.etag;
    *lastModified = tag.lastModified;
    return true;
}
