#ifndef FILEREPLACEMENT_H
#define FILEREPLACEMENT_H

#include <QByteArray>
#include <QString>

#include <memory>

class QSaveFile;

// New content for a file, written to a temporary file beside it and renamed
// over it only once every byte is in: a failed, short or cut-off write
// leaves the file as it was, and readers never see half of it.
class FileReplacement
{
public:
    FileReplacement();
    // What was not committed is thrown away.
    ~FileReplacement();

    // False when the path is empty (the tree gave no place inside a share),
    // names a folder, or the temporary file cannot be made.
    bool open(const QString &localPath);
    // All of data, or false; after a failed write the replacement can only
    // be discarded.
    bool write(const QByteArray &data);
    // Puts the new content in place; false (and the old file kept) when a
    // write failed or the rename did.
    bool commit();
    void discard();
    QString errorString() const;

private:
    std::unique_ptr<QSaveFile> m_file;
    bool m_failed = false;
    QString m_error;
};

#endif // FILEREPLACEMENT_H
