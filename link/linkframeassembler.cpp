#include "linkframeassembler.h"

#include "linkframe.h"

LinkFrameAssembler::LinkFrameAssembler(qint64 maxLength)
    : m_maxLength(maxLength)
{
}

qint64 LinkFrameAssembler::room() const
{
    if (m_broken)
        return 0;
    const qint64 wanted = m_expected > 0 ? m_expected : LinkFrame::kLengthSize;
    return qMax<qint64>(0, wanted - m_buffer.size());
}

qint64 LinkFrameAssembler::append(const char *data, qint64 size)
{
    const qint64 taken = qMin(size, room());
    // The whole frame's storage at once: grown piece by piece, each
    // doubling copied what came before and held both.
    if (m_expected > 0 && m_buffer.capacity() < m_expected)
        m_buffer.reserve(int(m_expected));
    if (taken > 0)
        m_buffer.append(data, int(taken));
    return taken;
}

LinkFrameAssembler::Status LinkFrameAssembler::next(QByteArray *frame)
{
    if (m_broken)
        return BadLength;
    if (m_expected == 0) {
        if (m_buffer.size() < LinkFrame::kLengthSize)
            return NeedMore;
        const qint64 length = LinkFrame::lengthOf(m_buffer);
        if (!LinkFrame::lengthAccepted(length, m_maxLength)) {
            clear();
            m_broken = true;
            return BadLength;
        }
        m_expected = length;
    }
    if (m_buffer.size() < m_expected)
        return NeedMore;
    // The buffer never holds more than this one frame, so the whole
    // buffer is the frame and its storage goes with it.
    *frame = m_buffer;
    m_buffer = QByteArray();
    m_expected = 0;
    return FrameReady;
}

qint64 LinkFrameAssembler::buffered() const
{
    return m_buffer.size();
}

qint64 LinkFrameAssembler::expectedLength() const
{
    return m_expected;
}

bool LinkFrameAssembler::broken() const
{
    return m_broken;
}

void LinkFrameAssembler::clear()
{
    m_buffer = QByteArray();
    m_expected = 0;
    m_broken = false;
}
