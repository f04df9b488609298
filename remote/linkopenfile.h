#ifndef LINKOPENFILE_H
#define LINKOPENFILE_H

#include "filereplacement.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <memory>

class CloudResource;

// One file the cloud has open on a data connection: the tree node it was
// opened on and, for an open that truncates, the replacement that takes
// the new content until the file is closed. Reads, writes and the position
// go to whichever holds the content; the position carries over from one
// request to the next.
//
// Owns the node when it is a clone (a node of the tree's own stays the
// tree's). Ending it without close() throws the new content away: a
// truncated file is replaced only by a close whose every write succeeded.
// Used in the worker's thread only.
class LinkOpenFile
{
public:
    LinkOpenFile(CloudResource *node, const QString &devicePath);
    ~LinkOpenFile();
    LinkOpenFile(const LinkOpenFile &) = delete;
    LinkOpenFile &operator=(const LinkOpenFile &) = delete;

    // The node's own open, for reading and for writes in place; its handle,
    // or -1.
    qint64 openNode(QIODevice::OpenMode mode);
    // New content for localPath beneath shareFolder; a handle, or -1.
    qint64 openReplacement(const QString &localPath, const QString &shareFolder, QIODevice::OpenMode mode);

    bool isOpen() const;
    // Opened for it, and the node allows it.
    bool isReadable() const;
    bool isWritable() const;
    qint64 size() const;
    qint64 pos() const;
    bool seek(qint64 pos);
    bool atEnd() const;
    // At most maxSize bytes from the position, which moves past them.
    QByteArray read(qint64 maxSize);
    // The bytes written at the position, or -1.
    qint64 write(const QByteArray &data);

    // Puts new content in place; false, with the reason in error, when it
    // could not be, the old file then left as it was. Ends the file.
    bool close(QString *error);

    CloudResource *node() const;
    QString devicePath() const;

private:
    void end();

    CloudResource *m_node;
    QString m_devicePath;
    QIODevice::OpenMode m_mode = QIODevice::NotOpen;
    std::unique_ptr<FileReplacement> m_replacement;
    qint64 m_position = 0;
    bool m_counted = false;
};

#endif // LINKOPENFILE_H
