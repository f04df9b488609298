#ifndef FILEREADER_H
#define FILEREADER_H

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

class CloudResource;
class HttpGetRange;

// The body of one GET or HEAD of a file: reads the "Range" value against
// what the opened resource really holds, decides status and entity headers,
// and then yields the body a step at a time (each step one chunk of the
// chunked coding when chunked), several ranges as multipart/byteranges.
// Used in its connection's thread only.
class FileReader : public QObject
{
    Q_OBJECT

public:
    typedef QList<QPair<QByteArray, QByteArray>> Headers;

    FileReader(CloudResource *resource, QString range, bool saveAs, bool chunked, QObject *parent = nullptr);
    ~FileReader() override;

    // ByteRanges::RequestGetType; Initial until Open().
    int getRequestGetType() const;
    int GetStatusCode() const;
    // In the order they go out.
    Headers GetHeaders() const;
    // Body length without the chunk framing.
    quint64 bodyLength() const;

    // Opens the resource for reading and only then reads the ranges, from
    // the size of what will be sent (a filled page is longer than its file).
    bool Open();
    // Between Open() and Close(): a node may still call its storage open
    // after its close.
    bool isOpen() const;
    void Close();

    // The next step of at most maxLen body bytes, framed when chunked.
    QByteArray read(qint64 maxLen);
    // n = 0: all buffered bytes; else the first n, or all when fewer than
    // n would stay behind.
    QByteArray getData(qint64 n);
    QByteArray getLastBytes() const;
    bool atEnd() const;
    // A read gave fewer bytes than the resource was said to hold: the
    // resource failed or shrank, and the body can never be completed.
    bool hasFailed() const;

    // A body that is one stretch of a file on disk as it is (the whole file
    // or one range, unframed): its descriptor, first byte and length, so it
    // can go to the socket without passing through memory. False for
    // everything else, and for a file that no longer holds the stretch.
    bool fileStretch(int *descriptor, qint64 *offset, qint64 *length) const;

public slots:
    void requestData(qlonglong maxLen);
    qulonglong bytesAvailable() const;

signals:
    void dataReady();

private:
    void ParsePartialHeaderString();
    void CalculateBodyLength();

    CloudResource *m_resource;
    QString m_rangeString;
    QList<HttpGetRange *> m_ranges;
    int m_requestType;
    qint64 m_currentRange = 0;
    quint64 m_position = 0;
    quint64 m_bodyLength = 0;
    bool m_saveAs;
    bool m_chunked;
    bool m_open = false;
    bool m_failed = false;
    QByteArray m_lastBytes;
    QByteArray m_buffer;
};

#endif // FILEREADER_H
