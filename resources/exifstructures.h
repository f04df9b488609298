#ifndef EXIFSTRUCTURES_H
#define EXIFSTRUCTURES_H

#include <QByteArray>
#include <QDataStream>
#include <QExplicitlySharedDataPointer>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QVector>

class QIODevice;
class ExifValuePrivate;
class ExifImageHeaderPrivate;

// One typed value of an EXIF directory entry. A handle: copies share the
// data. A missing tag or an unsupported type is the null value, a Byte
// value with no data.
class ExifValue
{
public:
    enum Type {
        Byte = 1,
        Ascii = 2,
        Short = 3,
        Long = 4,
        Rational = 5,
        Undefined = 7,
        SignedLong = 9,
        SignedRational = 10
    };

    // Ascii entries carry no character code; encoded comments stay
    // Undefined bytes.
    enum TextEncoding { NoEncoding };

    ExifValue();
    explicit ExifValue(const QVector<unsigned char> &value);
    explicit ExifValue(const QString &value, TextEncoding encoding = NoEncoding);
    explicit ExifValue(const QVector<unsigned short> &value);
    explicit ExifValue(const QVector<unsigned int> &value);
    explicit ExifValue(const QVector<QPair<unsigned int, unsigned int> > &value);
    explicit ExifValue(const QByteArray &value);
    explicit ExifValue(const QVector<int> &value);
    explicit ExifValue(const QVector<QPair<int, int> > &value);
    ExifValue(const ExifValue &other);
    ExifValue &operator=(const ExifValue &other);
    ~ExifValue();

    bool isNull() const;
    int type() const;
    int count() const;

    // The single value of a Byte, Short, Long or SignedLong value of count
    // 1, as a signed 32-bit number; 0 for anything else.
    long toLong() const;
    // The bytes of a Byte or Undefined value, else empty.
    QByteArray toByteArray() const;
    // The text of an Ascii value, else empty.
    QString toString() const;

private:
    QExplicitlySharedDataPointer<ExifValuePrivate> d;
};

// One directory entry as stored: 12 bytes. The value field holds the values
// themselves when they fit in four bytes, else their offset.
struct ExifIfdHeader
{
    quint16 tag = 0;
    quint16 type = 0;
    quint32 count = 0;
    quint32 offset = 0;
    quint16 shortValues[2] = {0, 0};
    char byteValues[4] = {0, 0, 0, 0};
};

QDataStream &operator>>(QDataStream &stream, ExifIfdHeader &header);

// The EXIF block of a JPEG file: the first image directory, the Exif and
// GPS sub-directories and the thumbnail directory with its JPEG thumbnail.
// Read only.
class ExifImageHeader
{
public:
    enum ImageTag : quint16 {
        ImageWidth = 0x0100,
        ImageLength = 0x0101,
        BitsPerSample = 0x0102,
        Compression = 0x0103,
        PhotometricInterpretation = 0x0106,
        ImageDescription = 0x010E,
        Make = 0x010F,
        Model = 0x0110,
        StripOffsets = 0x0111,
        Orientation = 0x0112,
        SamplesPerPixel = 0x0115,
        RowsPerStrip = 0x0116,
        StripByteCounts = 0x0117,
        XResolution = 0x011A,
        YResolution = 0x011B,
        PlanarConfiguration = 0x011C,
        ResolutionUnit = 0x0128,
        TransferFunction = 0x012D,
        Software = 0x0131,
        DateTime = 0x0132,
        Artist = 0x013B,
        WhitePoint = 0x013E,
        PrimaryChromaticities = 0x013F,
        JpegInterchangeFormat = 0x0201,
        JpegInterchangeFormatLength = 0x0202,
        YCbCrCoefficients = 0x0211,
        YCbCrSubSampling = 0x0212,
        YCbCrPositioning = 0x0213,
        ReferenceBlackWhite = 0x0214,
        Copyright = 0x8298,
        ExifIfdPointer = 0x8769,
        GpsInfoIfdPointer = 0x8825
    };

    enum ExifExtendedTag : quint16 {
        ExposureTime = 0x829A,
        FNumber = 0x829D,
        ExposureProgram = 0x8822,
        SpectralSensitivity = 0x8824,
        ISOSpeedRatings = 0x8827,
        Oecf = 0x8828,
        ExifVersion = 0x9000,
        DateTimeOriginal = 0x9003,
        DateTimeDigitized = 0x9004,
        ComponentsConfiguration = 0x9101,
        CompressedBitsPerPixel = 0x9102,
        ShutterSpeedValue = 0x9201,
        ApertureValue = 0x9202,
        BrightnessValue = 0x9203,
        ExposureBiasValue = 0x9204,
        MaxApertureValue = 0x9205,
        SubjectDistance = 0x9206,
        MeteringMode = 0x9207,
        LightSource = 0x9208,
        Flash = 0x9209,
        FocalLength = 0x920A,
        SubjectArea = 0x9214,
        MakerNote = 0x927C,
        UserComment = 0x9286,
        SubSecTime = 0x9290,
        SubSecTimeOriginal = 0x9291,
        SubSecTimeDigitized = 0x9292,
        FlashPixVersion = 0xA000,
        ColorSpace = 0xA001,
        PixelXDimension = 0xA002,
        PixelYDimension = 0xA003,
        RelatedSoundFile = 0xA004,
        InteroperabilityIfdPointer = 0xA005,
        FlashEnergy = 0xA20B,
        SpatialFrequencyResponse = 0xA20C,
        FocalPlaneXResolution = 0xA20E,
        FocalPlaneYResolution = 0xA20F,
        FocalPlaneResolutionUnit = 0xA210,
        SubjectLocation = 0xA214,
        ExposureIndex = 0xA215,
        SensingMethod = 0xA217,
        FileSource = 0xA300,
        SceneType = 0xA301,
        CfaPattern = 0xA302,
        CustomRendered = 0xA401,
        ExposureMode = 0xA402,
        WhiteBalance = 0xA403,
        DigitalZoomRatio = 0xA404,
        FocalLengthIn35mmFilm = 0xA405,
        SceneCaptureType = 0xA406,
        GainControl = 0xA407,
        Contrast = 0xA408,
        Saturation = 0xA409,
        Sharpness = 0xA40A,
        DeviceSettingDescription = 0xA40B,
        SubjectDistanceRange = 0xA40C,
        ImageUniqueId = 0xA420
    };

    enum GpsTag : quint16 {
        GpsVersionId = 0x00,
        GpsLatitudeRef = 0x01,
        GpsLatitude = 0x02,
        GpsLongitudeRef = 0x03,
        GpsLongitude = 0x04,
        GpsAltitudeRef = 0x05,
        GpsAltitude = 0x06,
        GpsTimeStamp = 0x07,
        GpsSatellites = 0x08,
        GpsStatus = 0x09,
        GpsMeasureMode = 0x0A,
        GpsDop = 0x0B,
        GpsSpeedRef = 0x0C,
        GpsSpeed = 0x0D,
        GpsTrackRef = 0x0E,
        GpsTrack = 0x0F,
        GpsImageDirectionRef = 0x10,
        GpsImageDirection = 0x11,
        GpsMapDatum = 0x12,
        GpsDestLatitudeRef = 0x13,
        GpsDestLatitude = 0x14,
        GpsDestLongitudeRef = 0x15,
        GpsDestLongitude = 0x16,
        GpsDestBearingRef = 0x17,
        GpsDestBearing = 0x18,
        GpsDestDistanceRef = 0x19,
        GpsDestDistance = 0x1A,
        GpsProcessingMethod = 0x1B,
        GpsAreaInformation = 0x1C,
        GpsDateStamp = 0x1D,
        GpsDifferential = 0x1E
    };

    ExifImageHeader();
    // Loads the file; a file without EXIF data leaves everything empty.
    explicit ExifImageHeader(const QString &fileName);
    ~ExifImageHeader();

    bool loadFromJpeg(const QString &fileName);
    bool loadFromJpeg(QIODevice *device);
    // The TIFF data of the first APP1 "Exif" segment, or empty.
    QByteArray extractExif(QIODevice *device) const;
    // Parses TIFF data from the device's position; offsets count from there.
    bool read(QIODevice *device);
    // Empties the directories and the thumbnail bytes; the byte order and
    // the thumbnail's four values stay until a thumbnail replaces them.
    void clear();

    ExifValue value(ImageTag tag) const;
    ExifValue value(ExifExtendedTag tag) const;
    ExifValue value(GpsTag tag) const;

    QDataStream::ByteOrder byteOrder() const;
    QByteArray thumbnailData() const;
    ExifValue thumbnailXResolution() const;
    ExifValue thumbnailYResolution() const;
    ExifValue thumbnailResolutionUnit() const;
    ExifValue thumbnailOrientation() const;

private:
    Q_DISABLE_COPY(ExifImageHeader)

    QList<ExifIfdHeader> readIfdHeaders(QDataStream &stream) const;
    ExifValue readIfdValue(QDataStream &stream, int startPos, const ExifIfdHeader &header) const;
    template <typename T>
    QMap<T, ExifValue> readIfdValues(QDataStream &stream, int startPos, const QList<ExifIfdHeader> &headers) const;

    ExifImageHeaderPrivate *d;
};

#endif // EXIFSTRUCTURES_H
