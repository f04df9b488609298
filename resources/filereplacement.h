#ifndef FILEREPLACEMENT_H
#define FILEREPLACEMENT_H

#include "beneath.h"

#include <QByteArray>
#include <QString>

// New content for a file, written to a temporary file beside it and renamed
// over it only once every byte is in: a failed, short or cut-off write
// leaves the file as it was, and readers never see half of it. The place is
// reached beneath the share on the descriptor, so nothing outside is written.
class FileReplacement
{
public:
    FileReplacement();
    // What was not committed is thrown away.
    ~FileReplacement();
    FileReplacement(const FileReplacement &) = delete;
    FileReplacement &operator=(const FileReplacement &) = delete;

    // False when the path is empty (the tree gave no place inside a share),
    // leads out of shareFolder, names a folder or anything but a regular
    // file, or the temporary file cannot be made.
    bool open(const QString &localPath, const QString &shareFolder);
    // All of data after what was written so far, or false; after a failed
    // write the replacement can only be discarded.
    bool write(const QByteArray &data);
    // All of data at pos of the new content (a gap before it reads as
    // zeros), or false, with the same consequence.
    bool writeAt(qint64 pos, const QByteArray &data);
    // At most maxSize bytes of the new content from pos; empty at its end
    // or when it cannot be read.
    QByteArray readAt(qint64 pos, qint64 maxSize) const;
    // The length of the new content.
    qint64 size() const;
    bool isOpen() const;
    bool failed() const;
    // The last failure was a full disk (or a used-up quota).
    bool outOfSpace() const;
    // Puts the new content in place for good (synced, renamed, its folder
    // synced); false (and the old file kept) when a write or any of these
    // steps failed.
    bool commit();
    void discard();
    QString errorString() const;

private:
    bool fail(const QString &error);
    bool failWithErrno();

    Beneath::Entry m_place;
    Beneath::Descriptor m_file;
    QByteArray m_temporary;
    qint64 m_size = 0;
    bool m_failed = false;
    int m_errno = 0;
    QString m_error;
};

#endif // FILEREPLACEMENT_H
