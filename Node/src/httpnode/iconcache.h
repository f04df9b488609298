#ifndef ICONCACHE_H
#define ICONCACHE_H

#include "cloudicon.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <mutex>

// The process's file-type icons: PNG files in the icon directory, one
// folder per pixel size, named after MIME types. Each is read from disk on
// its first request and then served from memory.
class IconCache : public QObject
{
    Q_OBJECT

public:
    // The box is small and the MIME types come from file names and
    // requests, so the table holds at most this many icons; a full table
    // is cleared before the next one goes in.
    static constexpr int kMaxIcons = 4096;
    static constexpr int kMaxIconSize = 10000;
    static constexpr int kMaxMimeTypeLength = 255;

    // Created on the first call and never deleted.
    static IconCache *Instance();

    // Separate stores are for tests; the service uses Instance().
    explicit IconCache(QObject *parent = nullptr);

    // Pointing at another directory drops the icons read from the old one.
    void setIconDirPath(const QString &path);
    QString iconDirPath() const;

    // Refuses sizes outside 1..kMaxIconSize and MIME types that are not a
    // plain file name once "/" becomes "-"; those get an invalid icon.
    CloudIcon getIconFor(QString mimeType, bool isFolder, bool open, int size);
    bool loadIcon(QString mimeType, bool isFolder, bool open, int size, QString key);

    // The bytes of all icons held.
    int size() const;

    static IconCache *_instance;

private:
    static CloudIcon readIcon(const QString &dir, const QString &mimeType, bool isFolder, bool open, int size);
    void store(const QString &dir, const QString &key, const CloudIcon &icon);

    mutable std::mutex m_mutex;
    QString m_iconDirPath;
    QHash<QString, CloudIcon> m_icons;
};

#endif // ICONCACHE_H
