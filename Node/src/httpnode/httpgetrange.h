#ifndef HTTPGETRANGE_H
#define HTTPGETRANGE_H

#include <QByteArray>
#include <QObject>
#include <QString>

class CloudResource;

// One range of a GET body as a stream of three pieces: the part header
// (only when it is one of several), the data bytes, and the closing boundary
// (only after the last of several).
class HttpGetRange : public QObject
{
    Q_OBJECT

public:
    HttpGetRange(quint64 start, qint64 end, CloudResource *resource, bool multi, bool last,
                 QObject *parent = nullptr);
    HttpGetRange(QString piece, CloudResource *resource, bool multi, bool last, QObject *parent = nullptr);
    ~HttpGetRange() override;

    bool isValid() const;
    quint64 start() const;
    qint64 end() const;
    quint64 length() const;
    // Part header, data and closing boundary together.
    quint64 size() const;
    bool atEnd(quint64 pos) const;
    // "bytes %1-%2/%3"
    QString toString() const;

    // Up to maxLen bytes of the stream from pos. Fewer than asked for before
    // the end of the stream means the resource could not be read.
    QByteArray Read(quint64 pos, quint64 maxLen);

    void setMulti(bool multi);
    void setLast(bool last);

private:
    void takeResource(CloudResource *resource);
    void finish(bool multi, bool last);

    quint64 m_start = 0;
    qint64 m_end = -1;
    quint64 m_length = 0;
    qint64 m_resourceSize = 0;
    bool m_valid = false;
    QString m_contentType;
    QByteArray m_title;
    QByteArray m_footer;
    CloudResource *m_IO = nullptr;
};

#endif // HTTPGETRANGE_H
