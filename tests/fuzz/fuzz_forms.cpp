// Random form bodies through both form parsers. The first byte picks the
// parser; for multipart bodies the boundary is fixed, so the fuzzer works on
// the structure around it.
#include "formparser.h"

#include <QBuffer>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray body(reinterpret_cast<const char *>(data) + 1, int(size - 1));
    FormParser::Fields fields;

    if (data[0] & 1) {
        FormParser::parseUrlEncoded(body, &fields);
        // Every field comes from its own piece of the body.
        if (fields.size() > body.count('&') + 1)
            abort();
        return 0;
    }

    QBuffer buffer;
    buffer.setData(body);
    if (!buffer.open(QIODevice::ReadOnly))
        abort();
    const bool complete = FormParser::parseMultipart(&buffer, "multipart/form-data; boundary=XyZ", &fields);
    // Whatever was read, no value can be longer than the body.
    for (const QByteArray &value : qAsConst(fields)) {
        if (value.size() > body.size())
            abort();
    }
    if (complete && !body.contains("--XyZ--"))
        abort();
    return 0;
}
