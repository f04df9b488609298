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
    // All of data, or false; after a failed write the replacement can only
    // be discarded.
    bool write(const QByteArray &data);
    // Puts the new content in place; false (and the old file kept) when a
    // write failed or the rename did.
    bool commit();
    void discard();
    QString errorString() const;

private:
    bool fail(const QString &error);

    Beneath::Entry m_place;
    Beneath::Descriptor m_file;
    QByteArray m_temporary;
    bool m_failed = false;
    QString m_error;
};

#endif // FILEREPLACEMENT_H
