// Random EXIF data through the whole reader: the JPEG segment scan, the
// TIFF header, every directory, the values and the thumbnail.
#include "exifstructures.h"

#include <QBuffer>
#include <QtEndian>

#include <cstdint>
#include <cstdlib>

namespace {

constexpr int kMaxSegmentData = 65535 - 8;

// Bytes that do not start a JPEG are TIFF data: they are wrapped into an
// APP1 "Exif" segment, so most inputs reach the directory parser at once.
QByteArray asJpeg(const QByteArray &input)
{
    if (input.startsWith("\xFF\xD8"))
        return input;
    const int tiff = qMin(input.size(), kMaxSegmentData);
    char length[2];
    qToBigEndian(quint16(tiff + 8), length);
    QByteArray jpeg("\xFF\xD8\xFF\xE1", 4);
    jpeg.append(length, 2);
    jpeg.append("Exif\0\0", 6);
    jpeg.append(input);
    return jpeg;
}

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// No value can hold more elements than the data has bytes.
void checkValue(const ExifValue &value, int dataSize)
{
    check(value.count() >= 0 && value.count() <= dataSize + 1);
    switch (value.type()) {
    case ExifValue::Byte:
    case ExifValue::Undefined:
        check(value.toByteArray().size() == value.count());
        break;
    case ExifValue::Ascii:
        check(value.toString().size() + 1 == value.count());
        break;
    case ExifValue::Short:
    case ExifValue::Long:
    case ExifValue::Rational:
    case ExifValue::SignedLong:
    case ExifValue::SignedRational:
        break;
    default:
        check(false);
    }
    if (value.count() != 1)
        check(value.toLong() == 0);
}

void checkHeader(const ExifImageHeader &header, int dataSize)
{
    for (ExifImageHeader::ImageTag tag :
         {ExifImageHeader::Orientation, ExifImageHeader::Make, ExifImageHeader::ImageDescription,
          ExifImageHeader::XResolution, ExifImageHeader::DateTime, ExifImageHeader::ExifIfdPointer})
        checkValue(header.value(tag), dataSize);
    for (ExifImageHeader::ExifExtendedTag tag :
         {ExifImageHeader::ExifVersion, ExifImageHeader::ExposureTime, ExifImageHeader::ExposureBiasValue,
          ExifImageHeader::MakerNote, ExifImageHeader::UserComment, ExifImageHeader::InteroperabilityIfdPointer})
        checkValue(header.value(tag), dataSize);
    for (ExifImageHeader::GpsTag tag :
         {ExifImageHeader::GpsVersionId, ExifImageHeader::GpsLatitudeRef, ExifImageHeader::GpsLatitude,
          ExifImageHeader::GpsAltitude})
        checkValue(header.value(tag), dataSize);
    for (const ExifValue &value : {header.thumbnailXResolution(), header.thumbnailYResolution(),
                                   header.thumbnailResolutionUnit(), header.thumbnailOrientation()})
        checkValue(value, dataSize);
    check(header.thumbnailData().size() <= dataSize);
}

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Unsupported types warn; thousands of runs a second need no log.
    static const QtMessageHandler previous = qInstallMessageHandler(quiet);
    Q_UNUSED(previous)

    const QByteArray input(reinterpret_cast<const char *>(data), int(size));

    QByteArray jpeg = asJpeg(input);
    QBuffer jpegBuffer(&jpeg);
    check(jpegBuffer.open(QIODevice::ReadOnly));
    ExifImageHeader header;
    header.loadFromJpeg(&jpegBuffer);
    checkHeader(header, qMin(jpeg.size(), kMaxSegmentData));

    // The same bytes as TIFF data straight from a device, past the segment
    // limit; a second load into the same header clears the first.
    QByteArray tiff = input;
    QBuffer tiffBuffer(&tiff);
    check(tiffBuffer.open(QIODevice::ReadOnly));
    header.read(&tiffBuffer);
    checkHeader(header, tiff.size());
    return 0;
}
