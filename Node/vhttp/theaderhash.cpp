/*
 * Finds header names regardless of letter case in a hash keyed by exact bytes. Both lookups scan
 * the entries through sameName(), so their cost grows with the table.
 */
#include "theaderhash.h"

namespace vhttp {

namespace {

// Latin-1 lowering, as QByteArray::toLower does, without allocating.
inline unsigned char lowered(unsigned char c)
{
    // 0xD7, the multiplication sign, lies among the capitals but has no lower case; 0xC0 becomes
    // 0xE0.
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7))
        return static_cast<unsigned char>(c + 32);
    return c;
}

} // namespace

THeaderHash::THeaderHash(const QMultiHash<QByteArray, QByteArray> &other)
    : QMultiHash<QByteArray, QByteArray>(other)
{
}

bool THeaderHash::sameName(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    const auto *x = reinterpret_cast<const unsigned char *>(a.constData());
    const auto *y = reinterpret_cast<const unsigned char *>(b.constData());
    for (int i = 0; i < a.size(); ++i) {
        if (x[i] != y[i] && lowered(x[i]) != lowered(y[i]))
            return false;
    }
    return true;
}

bool THeaderHash::contains(const QByteArray &name) const
{
    // A hashed lookup of "Host" would miss an entry stored as "host".
    for (auto it = cbegin(); it != cend(); ++it) {
        if (sameName(it.key(), name))
            return true;
    }
    return false;
}

QByteArray THeaderHash::operator[](QByteArray name) const
{
    // An entry with an empty value looks like a missing one here; contains() tells them apart.
    for (auto it = cbegin(); it != cend(); ++it) {
        if (sameName(it.key(), name))
            return it.value();
    }
    return QByteArray();
}

} // namespace vhttp
