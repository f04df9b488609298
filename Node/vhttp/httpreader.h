#ifndef HTTPREADER_H
#define HTTPREADER_H

#include <QByteArray>

namespace vhttp {
namespace details {

// The reading side of an incoming message: completion and body collection.
template <class TBase>
class HttpReader : public TBase
{
public:
    enum ReadState {
        ReadingHead = 0,
        ReadingBody = 1,
        Complete = 2
    };

    bool m_successful = false;
    int m_readState = ReadingHead;
    bool m_collecting = true;
    int m_collectCapacity = 0;
    QByteArray m_collectedData;
    bool m_dropped = false;
};

} // namespace details
} // namespace vhttp

#endif // HTTPREADER_H
