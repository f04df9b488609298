#ifndef DOCUMENTSAVE_H
#define DOCUMENTSAVE_H

#include "filereplacement.h"

#include <QObject>
#include <QStringList>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;
class RootResource;

// Saves the version of a document that the online editor offers: the file
// is downloaded beside the document and put in its place only when it
// arrived whole. The editor's callback connection may close at once, and
// its thread end with it, so the save runs in the main thread, which deletes
// it when it is over; the outcome is logged.
class DocumentSave : public QObject
{
    Q_OBJECT

public:
    // From any thread: the main thread makes the save of the document at
    // the tree path (inside a share) and runs it.
    static void start(RootResource *host, const QStringList &names, const QUrl &source, int stallTimeout);
    ~DocumentSave() override;

private slots:
    void takeBytes();
    void downloadFinished();
    void stalled();

private:
    DocumentSave(RootResource *host, QStringList names, QUrl source, int stallTimeout);

    void download();
    int statusCode() const;
    bool writeAvailable();
    void finish(bool saved, const QString &why);

    RootResource *m_host;
    const QStringList m_names;
    const QUrl m_source;
    const int m_stallTimeout;
    QNetworkAccessManager *m_network = nullptr;
    QNetworkReply *m_reply = nullptr;
    QTimer *m_stallTimer = nullptr;
    FileReplacement m_file;
    bool m_finished = false;
};

#endif // DOCUMENTSAVE_H
