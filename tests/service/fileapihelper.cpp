// What the end-to-end test of the file API needs besides curl:
//
//   fileapihelper serve PORTFILE FILE   the online editor's document server:
//                                       answers every GET with FILE, on a
//                                       port of 127.0.0.1 written to PORTFILE
//   fileapihelper links DATABASE        the rows of the public-link table,
//                                       one "item path<TAB>link" a line
#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTextStream>

#include <cstdio>

namespace {

// Two modes, picked by the argument count and the first word, each give the process its exit
// status. Serving listens first, then publishes the port, and only then enters the event loop that
// handles connections. The table dump needs no event loop and ends after one pass over the rows.
int serve(const QString &portFile, const QString &path)
{
    QTcpServer server;
    // With no port given, the system picks a free one, which serverPort() reports below.
    if (!server.listen(QHostAddress::LocalHost))
        return 1;
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&server, path] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, path] {
                // A request head may come in pieces, so the bytes so far stay with the socket
                // until a blank line ends the head.
                socket->setProperty("head", socket->property("head").toByteArray() + socket->readAll());
                if (!socket->property("head").toByteArray().contains("\r\n\r\n"))
                    return;
                QFile file(path);
                // Read anew for each answer; a file that can't be opened gives an empty body,
                // still with status 200.
                const QByteArray body = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size())
                              + "\r\nConnection: close\r\n\r\n" + body);
                // Queued bytes are still written before the connection closes.
                socket->disconnectFromHost();
            });
        }
    });
    // The file gets its content only at commit(), so a waiting script never reads half a number.
    QSaveFile out(portFile);
    if (!out.open(QIODevice::WriteOnly))
        return 1;
    out.write(QByteArray::number(server.serverPort()) + '\n');
    if (!out.commit())
        return 1;
    return QCoreApplication::exec();
}

int links(const QString &path)
{
    int status = 1;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("links"));
        db.setDatabaseName(path);
        // Read-only, a missing database fails to open instead of being created empty.
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        QSqlQuery query(db);
        if (db.open() && query.exec(QStringLiteral("SELECT itempath, link FROM links ORDER BY itempath"))) {
            QTextStream out(stdout);
            while (query.next())
                out << query.value(0).toString() << '\t' << query.value(1).toString() << '\n';
            // A table without rows is a success too.
            status = 0;
        }
    }
    // The block above has destroyed db and query by now; removing a connection still in use makes
    // Qt warn.
    QSqlDatabase::removeDatabase(QStringLiteral("links"));
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() == 4 && arguments.at(1) == QLatin1String("serve"))
        return serve(arguments.at(2), arguments.at(3));
    if (arguments.size() == 3 && arguments.at(1) == QLatin1String("links"))
        return links(arguments.at(2));
    std::fprintf(stderr, "usage: fileapihelper serve PORTFILE FILE | links DATABASE\n");
    return 2;
}
