// Untrusted bytes through the bounded variant reader: it either refuses
// them or yields a value that QDataStream writes back in a form it reads.
#include "linkframe.h"
#include "linkvariantreader.h"

#include <QBuffer>
#include <QDataStream>
#include <QVariant>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    LinkVariantReader reader(bytes, 0);
    QVariant value;
    if (!reader.readVariant(&value))
        return 0;
    QByteArray written;
    QBuffer buffer(&written);
    if (!buffer.open(QIODevice::WriteOnly))
        std::abort();
    QDataStream stream(&buffer);
    stream.setVersion(LinkFrame::kStreamVersion);
    stream << value;
    buffer.close();
    LinkVariantReader again(written, 0);
    QVariant reread;
    if (!again.readVariant(&reread) || !again.atEnd())
        std::abort();
    return 0;
}
