// Random bytes as HTTP requests, given to the connection's request parser
// whole and cut into pieces at points taken from the bytes themselves (and
// one byte at a time when short). Whatever the cuts, the parser must report
// the same heads, bodies, ends and errors, and what it keeps must stay
// within its bounds.
#include "httprequestparser.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// A stand-in for a request that collects its body: past this it refuses,
// as a collecting request does at its own (larger) bound.
constexpr size_t kBodyBound = 256 * 1024;

class FuzzParser : public vhttp::details::HttpRequestParser<FuzzParser>
{
public:
    bool requestBody(const char *at, size_t length)
    {
        check(length > 0);
        check(!isReadingHead());
        m_bodySize += length;
        if (m_bodySize > kBodyBound) {
            fail(413);
            return false;
        }
        for (size_t i = 0; i < length; ++i)
            m_bodyHash = (m_bodyHash ^ static_cast<unsigned char>(at[i])) * 1099511628211ull;
        return true;
    }

    std::string run(const uint8_t *data, size_t size, const std::vector<size_t> &cuts)
    {
        size_t start = 0;
        for (size_t c = 0; c <= cuts.size(); ++c) {
            const size_t end = c < cuts.size() ? cuts[c] : size;
            size_t offset = start;
            while (offset < end) {
                ParseEvent event = ParseEvent::NeedMore;
                const size_t used = parse(reinterpret_cast<const char *>(data) + offset, end - offset, &event);
                check(used <= end - offset);
                offset += used;
                if (event == ParseEvent::Head) {
                    onHead();
                    if (isMessageComplete())
                        onEnd();
                } else if (event == ParseEvent::Message) {
                    onEnd();
                } else if (event == ParseEvent::Error) {
                    m_log += "error " + std::to_string(failStatus()) + ";";
                    // A failed parser takes nothing more.
                    ParseEvent again = ParseEvent::NeedMore;
                    check(parse(reinterpret_cast<const char *>(data), size, &again) == 0);
                    check(again == ParseEvent::Error);
                    return m_log;
                } else {
                    // Without an event every byte offered is taken.
                    check(used > 0);
                }
            }
            start = end;
        }
        return m_log;
    }

private:
    void onHead()
    {
        check(!m_inMessage);
        m_inMessage = true;
        const vhttp::THeaderHash &table = headers();
        check(table.size() <= kMaxHeaderCount);
        size_t kept = size_t(target().size());
        int lengths = 0;
        for (auto it = table.cbegin(); it != table.cend(); ++it) {
            const QByteArray &name = it.key();
            check(!name.isEmpty());
            check(name == name.toLower());
            for (const char c : name)
                check(c > ' ' && c < 127 && c != ':');
            check(!it.value().contains('\r') && !it.value().contains('\n'));
            kept += size_t(name.size() + it.value().size());
            lengths += name == "content-length" ? 1 : 0;
        }
        check(kept <= kMaxHeadBytes);
        check(lengths <= 1);
        check(!(lengths == 1 && table.contains(QByteArrayLiteral("transfer-encoding"))));
        check(table.count(QByteArrayLiteral("host")) <= 1);
        check(method() >= 0 && method() <= 33);

        std::string line = "head " + std::to_string(method()) + " " + target().toStdString() + " "
            + std::to_string(httpMajor()) + "." + std::to_string(httpMinor());
        // Iteration order depends only on the entries, not on the cuts.
        for (auto it = table.cbegin(); it != table.cend(); ++it)
            line += " [" + it.key().toStdString() + "=" + it.value().toStdString() + "]";
        m_log += line + ";";
    }

    void onEnd()
    {
        check(m_inMessage);
        m_inMessage = false;
        m_log += "body " + std::to_string(m_bodySize) + " " + std::to_string(m_bodyHash) + ";end;";
        m_bodySize = 0;
        m_bodyHash = 1469598103934665603ull;
    }

    std::string m_log;
    bool m_inMessage = false;
    size_t m_bodySize = 0;
    uint64_t m_bodyHash = 1469598103934665603ull;
};

// Cut points from a hash of the input: mostly short pieces, some long.
std::vector<size_t> cutsFor(const uint8_t *data, size_t size)
{
    uint64_t state = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i)
        state = (state ^ data[i]) * 1099511628211ull;
    std::vector<size_t> cuts;
    size_t at = 0;
    for (;;) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        const size_t step = (state & 7) == 0 ? 1 + (state >> 8) % 5000 : 1 + (state >> 8) % 24;
        at += step;
        if (at >= size)
            break;
        cuts.push_back(at);
    }
    return cuts;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string whole = FuzzParser().run(data, size, {});
    check(FuzzParser().run(data, size, cutsFor(data, size)) == whole);
    if (size <= 2048) {
        std::vector<size_t> every;
        for (size_t i = 1; i < size; ++i)
            every.push_back(i);
        check(FuzzParser().run(data, size, every) == whole);
    }
    return 0;
}
