#ifndef CLOUDICON_H
#define CLOUDICON_H

#include <QByteArray>
#include <QString>

// A file-type icon as the icon cache hands it out: its bytes and content
// type. It is valid exactly when it has bytes.
class CloudIcon
{
public:
    CloudIcon() = default;
    CloudIcon(QByteArray bytes, QString contentType);
    CloudIcon(const CloudIcon &other) = default;
    CloudIcon &operator=(const CloudIcon &other) = default;

    void setIcon(const QByteArray &bytes, const QString &contentType);

    QByteArray bytes() const;
    QString contentType() const;
    bool isValid() const;

private:
    QByteArray m_bytes;
    QString m_contentType;
};

#endif // CLOUDICON_H
