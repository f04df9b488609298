#ifndef LINKVARIANTREADER_H
#define LINKVARIANTREADER_H

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVariant>

class QDate;
class QDateTime;
class QTime;
class QTimeZone;

// Reads the QDataStream (version 16, big-endian) encodings of the link
// frame from one frame's bytes, trusting nothing in them: every count is
// checked against the bytes that remain before anything is made from it,
// variants nest at most kMaxDepth levels, and only the variant types the
// link carries are read. QDataStream's own reader trusts counts, which a
// peer could use to make the device allocate without bound.
//
// Each read returns false on bytes it cannot accept; the reader is then
// spent and the frame is to be dropped.
class LinkVariantReader
{
public:
    static constexpr int kMaxDepth = 16;

    LinkVariantReader(const QByteArray &bytes, int offset);

    bool atEnd() const;

    bool readInt32(qint32 *value);
    bool readByteArray(QByteArray *value);
    // A byte array's place in the bytes, not copied: its offset and size
    // (-1 for a null one).
    bool skipByteArray(qint64 *offset, qint64 *size);
    bool readString(QString *value);
    // A variant at the top level of a data map is at depth 1.
    bool readVariant(QVariant *value);
    bool readDataHash(QHash<QString, QVariant> *value);
    bool readEntryHash(QHash<QString, QHash<QString, QVariant> > *value);

private:
    template <typename T>
    bool readBigEndian(T *value);
    // Takes an entry count; false when count entries of at least
    // minimumEntrySize bytes each cannot fit in what remains.
    bool readCount(quint32 *count, qint64 minimumEntrySize);
    // Byte count of a string or byte array, -1 for a null one; false when
    // it reaches past the frame.
    bool readFieldSize(qint64 *size);
    qint64 remaining() const;
    bool fail();

    bool readVariantAt(QVariant *value, int depth);
    bool readValueOfType(quint32 type, QVariant *value, int depth);
    bool readList(QVariantList *value, int depth);
    bool readStringList(QStringList *value);
    bool readMap(QVariantMap *value, int depth);
    bool readHash(QHash<QString, QVariant> *value, int depth);
    bool readDouble(double *value);
    bool readDate(QDate *value);
    bool readTime(QTime *value);
    bool readDateTime(QDateTime *value);
    bool readTimeZone(QTimeZone *value);

    const QByteArray &m_bytes;
    qint64 m_position;
    bool m_failed = false;
};

#endif // LINKVARIANTREADER_H
