#ifndef THEADERHASH_H
#define THEADERHASH_H

#include <QByteArray>
#include <QMultiHash>

namespace vhttp {

// The header table of requests and responses: several values per name.
// The inherited operations compare names exactly (request names are stored
// lower-cased); the two below ignore letter case.
class THeaderHash : public QMultiHash<QByteArray, QByteArray>
{
public:
    THeaderHash() = default;
    THeaderHash(const QMultiHash<QByteArray, QByteArray> &other);

    bool contains(const QByteArray &name) const;
    // The value of the first entry, in iteration order, of that name; empty
    // when there is none.
    QByteArray operator[](QByteArray name) const;

    // Case-insensitive comparison with the lowering of QByteArray::toLower.
    static bool sameName(const QByteArray &a, const QByteArray &b);
};

} // namespace vhttp

#endif // THEADERHASH_H
