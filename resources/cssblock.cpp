#include "cssblock.h"

#include <QIODevice>
#include <QString>
#include <QTextCodec>

#include <cstring>

namespace CssBlock {

namespace {

// The block's line for one input line, empty for a line without '='. The
// text is decoded as a text stream would (the locale's codec).
QByteArray entryFor(const QByteArray &line)
{
    const QString text = QTextCodec::codecForLocale()->toUnicode(line);
    const int equals = text.indexOf(QLatin1Char('='));
    if (equals < 0)
        return QByteArray();
    return QStringLiteral("\t%1: %2;\n").arg(text.left(equals).trimmed(), text.mid(equals + 1).trimmed()).toUtf8();
}

// Adds the line's entry while the block, with its closing brace, still fits.
bool addEntry(QByteArray &css, const QByteArray &line)
{
    const QByteArray entry = entryFor(line);
    if (css.size() + entry.size() + 1 > kMaxSize)
        return false;
    css.append(entry);
    return true;
}

// Collects lines from pieces of input; a line past kMaxLine is dropped as
// it comes, never held.
class LineSplitter
{
public:
    explicit LineSplitter(QByteArray &css) : m_css(css) {}

    // False once the block is full.
    bool feed(const char *data, qint64 size)
    {
        const char *end = data + size;
        while (data < end) {
            const char *lineEnd = static_cast<const char *>(std::memchr(data, '\n', size_t(end - data)));
            keep(data, (lineEnd ? lineEnd : end) - data);
            if (!lineEnd)
                return true;
            if (!endLine())
                return false;
            data = lineEnd + 1;
        }
        return true;
    }

    bool endLine()
    {
        const bool fits = m_tooLong || m_line.isEmpty() || addEntry(m_css, m_line);
        m_line.clear();
        m_tooLong = false;
        return fits;
    }

private:
    void keep(const char *data, qint64 size)
    {
        if (m_tooLong)
            return;
        if (m_line.size() + size > kMaxLine) {
            m_tooLong = true;
            m_line.clear();
            return;
        }
        m_line.append(data, int(size));
    }

    QByteArray &m_css;
    QByteArray m_line;
    bool m_tooLong = false;
};

} // namespace

QByteArray fromKeyValues(QIODevice *in)
{
    QByteArray css(":root {\n");
    LineSplitter lines(css);
    QByteArray piece(int(kReadPiece), Qt::Uninitialized);
    qint64 taken = 0;
    bool ended = false;
    bool full = false;
    while (!full && taken < kMaxSize) {
        const qint64 got = in->read(piece.data(), qMin(kReadPiece, kMaxSize - taken));
        if (got <= 0) {
            ended = got == 0;
            break;
        }
        taken += got;
        full = !lines.feed(piece.constData(), got);
    }
    // A last line without a line break counts when the input ended there,
    // not when the read limit cut it.
    if (!full && (ended || in->atEnd()))
        lines.endLine();
    css.append('}');
    return css;
}

} // namespace CssBlock
