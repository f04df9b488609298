#ifndef LINKFRAMEASSEMBLER_H
#define LINKFRAMEASSEMBLER_H

#include <QByteArray>
#include <QtGlobal>

// Cuts a byte stream into whole link frames. It never holds more than one
// frame's bytes beyond what it was given: the caller asks how much it may
// append (room()) and takes each whole frame out before appending more.
// A length field outside [8, maxLength] leaves it broken: the buffer is
// dropped and the stream cannot be resynchronised; the caller ends the
// connection.
class LinkFrameAssembler
{
public:
    enum Status { NeedMore, FrameReady, BadLength };

    explicit LinkFrameAssembler(qint64 maxLength);

    // Bytes that may be appended now; 0 while a whole frame waits or the
    // stream is broken.
    qint64 room() const;
    // Appends at most room() bytes of data; returns how many it took.
    qint64 append(const char *data, qint64 size);
    // The state after what was appended; on FrameReady, frame gets the
    // next whole frame, which leaves the buffer.
    Status next(QByteArray *frame);

    qint64 buffered() const;
    // The length field of the frame being collected; 0 until next() has read it.
    qint64 expectedLength() const;
    bool broken() const;
    void clear();

private:
    qint64 m_maxLength;
    QByteArray m_buffer;
    // Length field of the frame being collected; 0 while not yet known.
    qint64 m_expected = 0;
    bool m_broken = false;
};

#endif // LINKFRAMEASSEMBLER_H
