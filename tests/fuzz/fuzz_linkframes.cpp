// A byte stream from the relay, handed over in pieces, through the frame
// assembler and the frame decoder: the assembler never holds more than one
// frame, and a frame that decodes encodes again to the same length.
// Input: the first byte sets the piece size (1 to 64), the rest is the stream.
#include "linkframe.h"
#include "linkframeassembler.h"
#include "linkmessage.h"

#include <cstdint>
#include <cstdlib>

namespace {

constexpr qint64 kBound = 1024 * 1024;

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void checkFrame(const QByteArray &frame)
{
    check(frame.size() >= LinkFrame::kLengthSize && frame.size() <= kBound);
    check(LinkFrame::lengthOf(frame) == frame.size());
    LinkMessage message;
    if (!LinkFrame::decode(frame, &message))
        return;
    const QByteArray again = LinkFrame::encode(message);
    LinkMessage decoded;
    check(LinkFrame::decode(again, &decoded));
    check(LinkFrame::encode(decoded).size() == again.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const int pieceSize = 1 + data[0] % 64;
    const char *stream = reinterpret_cast<const char *>(data + 1);
    const qint64 length = qint64(size) - 1;
    LinkFrameAssembler assembler(kBound);
    qint64 offset = 0;
    for (;;) {
        QByteArray frame;
        const LinkFrameAssembler::Status status = assembler.next(&frame);
        if (status == LinkFrameAssembler::BadLength) {
            check(assembler.buffered() == 0);
            return 0;
        }
        if (status == LinkFrameAssembler::FrameReady) {
            checkFrame(frame);
            continue;
        }
        if (offset == length)
            return 0;
        const qint64 piece = qMin<qint64>(pieceSize, length - offset);
        offset += assembler.append(stream + offset, piece);
        check(assembler.buffered() <= kBound);
    }
}
