#ifndef PICTURECOST_H
#define PICTURECOST_H

#include <QtGlobal>

class QImageReader;
class QIODevice;
class QSize;

// The bytes one decode of a picture will hold: its pixels, a progressive
// JPEG's coefficients and the texts and profiles the reader keeps, read
// from the file as its decoder will read it. -1 when the picture must not
// be decoded at all: it would cost more than any one decode may, claims
// more than its data can hold, has more scans or ancillary data than any
// camera or editor writes, or (an SVG) draws from anything but itself.
// stored is the size the reader tells, scaled the size it is decoded to
// (invalid: whole). The reader's device is left where it was.
qint64 decodeCost(QImageReader &reader, const QSize &stored, const QSize &scaled, qint64 fileSize);

// Whether the reader may be asked the picture's size at all: to tell it,
// the readers keep what comes before the pixels (a JPEG's segments, a
// PNG's texts), and an SVG's drawing is built, which loads every picture
// it names.
bool mayReadSize(QImageReader &reader);

// The walks decodeCost makes, for its tests.
namespace PictureCost {

// Scans beyond this are refused: a single read of a picture cannot be
// stopped, and every scan of a progressive JPEG is a pass over all its
// coefficients. libjpeg's own progressive files have 10, cameras' and
// editors' about a dozen; a repeated small scan costs a whole pass each.
constexpr int kMaxScans = 32;
// APP and COM segments of a JPEG beyond this are refused: an EXIF block is
// at most 64 KiB, an ICC profile some hundred KiB; the extended XMP of a
// phone's depth photo a few MiB.
constexpr qint64 kMaxJpegMetadata = 4 * 1024 * 1024;
// Nor may the reader keep more than this of them (a comment costs it some
// six times its bytes).
constexpr qint64 kMaxHeldJpegMetadata = 8 * 1024 * 1024;
// Ancillary chunks of a PNG (texts and profiles counted inflated) beyond
// this are refused.
constexpr qint64 kMaxPngAncillary = 1024 * 1024;

// What a JPEG's markers say, walked as libjpeg walks them.
struct JpegMarkers
{
    // libjpeg would take it: a start of image, one supported frame header
    // before the first scan, no marker it stops at.
    bool decodable = false;
    bool progressive = false;
    // Of the frame header.
    int width = 0;
    int height = 0;
    int components = 0;
    // A progressive decoder's coefficients for the whole picture.
    qint64 coefficientBytes = 0;
    // Scans before the end of image; the walk stops one past kMaxScans.
    // A walk of the head only stops at the first.
    int scans = 0;
    // All APP and COM segments; the walk stops once past a bound.
    qint64 metadataBytes = 0;
    // What the reader keeps of them in memory: APP1 (EXIF, XMP) and APP2
    // (ICC) segments, once more in Qt; comments, as texts several times.
    qint64 heldMetadataBytes = 0;
};

// How much of a file a walk reads: what a reader reads to tell the size,
// or all that its decode reads.
enum class Walk { Head, Whole };

// Walks device from its start.
JpegMarkers walkJpeg(QIODevice *device, Walk walk);

// The bytes of a PNG's ancillary chunks, compressed texts and profiles as
// inflated; past kMaxPngAncillary the walk stops and tells one more than
// that. -1 for a file that is no PNG. The head ends at the first data chunk.
qint64 pngAncillaryBytes(QIODevice *device, Walk walk);

// Whether the SVG on device refers to nothing but itself ("#id") and data:
// URIs, read as XML within a bound of its size. Leaves device at its end.
bool svgDrawsOnlyItself(QIODevice *device);

} // namespace PictureCost

#endif // PICTURECOST_H
