/*
 * Turns a sequence of byte pieces into a list of log lines that tests can compare with an expected
 * list. run() hands bytes to the inherited parse(), which collects body bytes through
 * requestBody() and reports events that run() logs. Log and body live in the object, so a fresh
 * recorder is needed for an independent run.
 */
#ifndef PARSERRECORDER_H
#define PARSERRECORDER_H

#include "httprequestparser.h"

#include <QByteArray>
#include <QList>
#include <QStringList>

#include <algorithm>

// Drives the request parser without a socket and writes down, as text,
// what it reports: heads with sorted headers, bodies, ends and errors.
class ParserRecorder : public vhttp::details::HttpRequestParser<ParserRecorder>
{
public:
    bool requestBody(const char *at, size_t length)
    {
        m_body.append(at, int(length));
        return true;
    }

    // Feeds the pieces in turn; stops at the first error.
    QStringList run(const QList<QByteArray> &pieces)
    {
        for (const QByteArray &piece : pieces) {
            size_t offset = 0;
            // One parse() call may stop inside a piece, as with pipelined requests, so the rest is
            // offered again from the new offset.
            while (offset < size_t(piece.size())) {
                ParseEvent event = ParseEvent::NeedMore;
                const size_t used = parse(piece.constData() + offset, size_t(piece.size()) - offset, &event);
                offset += used;
                if (event == ParseEvent::Head) {
                    m_log.append(head());
                    // A message already complete at its head is closed here, without waiting for a
                    // Message event.
                    if (isMessageComplete())
                        endMessage();
                } else if (event == ParseEvent::Message) {
                    endMessage();
                } else if (event == ParseEvent::Error) {
                    m_log.append(QStringLiteral("error %1").arg(failStatus()));
                    return m_log;
                } else if (used == 0) {
                    // No event and no byte consumed would repeat the same call forever.
                    m_log.append(QStringLiteral("stalled"));
                    return m_log;
                }
            }
        }
        return m_log;
    }

    // Every split of the bytes into the given piece length.
    static QList<QByteArray> pieces(const QByteArray &bytes, int length)
    {
        QList<QByteArray> result;
        for (int i = 0; i < bytes.size(); i += length)
            result.append(bytes.mid(i, length));
        return result;
    }

private:
    QString head() const
    {
        QStringList names;
        for (auto it = headers().cbegin(); it != headers().cend(); ++it)
            names.append(QString::fromLatin1(it.key() + '=' + it.value()));
        // The table's iteration order is not fixed, so sorting makes the line comparable.
        std::sort(names.begin(), names.end());
        return QStringLiteral("head %1 %2 %3.%4 [%5]")
            .arg(method())
            .arg(QString::fromLatin1(target()))
            .arg(httpMajor())
            .arg(httpMinor())
            .arg(names.join(QLatin1Char('|')));
    }

    void endMessage()
    {
        // Hex keeps binary bodies readable; an empty body leaves "body " with its trailing space.
        m_log.append(QStringLiteral("body ") + QString::fromLatin1(m_body.toHex()));
        m_log.append(QStringLiteral("end"));
        m_body.clear();
    }

    QStringList m_log;
    QByteArray m_body;
};

#endif // PARSERRECORDER_H
