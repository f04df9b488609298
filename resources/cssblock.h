#ifndef CSSBLOCK_H
#define CSSBLOCK_H

#include <QByteArray>

class QIODevice;

// A theme's key=value lines as a CSS custom-property block (":root {",
// a "\tkey: value;" line for each pair, "}"). Whatever the input, no more
// than kMaxSize bytes are read, in pieces of kReadPiece, and the block
// itself stays within kMaxSize: a huge file, or one without a line break,
// costs no more memory than a small one.
namespace CssBlock {

constexpr qint64 kMaxSize = 1024 * 1024;
constexpr qint64 kReadPiece = 64 * 1024;
// A theme line is short; a longer one is no key=value pair and is skipped.
constexpr int kMaxLine = 64 * 1024;

QByteArray fromKeyValues(QIODevice *in);

} // namespace CssBlock

#endif // CSSBLOCK_H
