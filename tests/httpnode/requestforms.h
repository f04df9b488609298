#ifndef REQUESTFORMS_H
#define REQUESTFORMS_H

#include <QByteArray>
#include <QtTest>

// Forms of a request head that every door of the box (the web server, the
// console's port) must read alike. Each row gives the request target and
// version, the header lines after the request line and the status each
// door answers, 0 for admitted. In the texts "@PATH@" is the door's own
// path and "@HOST@" the authority the door is reached at.
inline void addRequestFormRows()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<QByteArray>("fields");
    QTest::addColumn<int>("status");

    const QByteArray host = "Host: @HOST@\r\n";
    QTest::newRow("as a browser sends it") << QByteArray("@PATH@") << QByteArray("HTTP/1.1") << host << 0;
    QTest::newRow("folded header") << QByteArray("@PATH@") << QByteArray("HTTP/1.1")
                                   << host + "X-Note: one\r\n two\r\n" << 400;
    QTest::newRow("folded Host") << QByteArray("@PATH@") << QByteArray("HTTP/1.1")
                                 << QByteArray("Host: 127.0.0.1\r\n\t.evil.example\r\n") << 400;
    QTest::newRow("HTTP/1.1 without Host") << QByteArray("@PATH@") << QByteArray("HTTP/1.1") << QByteArray() << 400;
    QTest::newRow("HTTP/1.1 with an empty Host") << QByteArray("@PATH@") << QByteArray("HTTP/1.1")
                                                 << QByteArray("Host:\r\n") << 400;
    QTest::newRow("second Host") << QByteArray("@PATH@") << QByteArray("HTTP/1.1")
                                 << host + "Host: evil.example\r\n" << 400;
    QTest::newRow("absolute target, own authority") << QByteArray("http://@HOST@@PATH@") << QByteArray("HTTP/1.1")
                                                    << host << 0;
    QTest::newRow("absolute target, foreign authority")
        << QByteArray("http://evil.example:18080@PATH@") << QByteArray("HTTP/1.1") << host << 403;
    QTest::newRow("raw IPv6 zone") << QByteArray("@PATH@") << QByteArray("HTTP/1.1")
                                   << QByteArray("Host: [fe80::1%eth0]:8080\r\n") << 400;
    QTest::newRow("bracketed name") << QByteArray("@PATH@") << QByteArray("HTTP/1.1")
                                    << QByteArray("Host: [evil.example]\r\n") << 400;
}

// The head of a row's request for a door, before the door's own lines.
inline QByteArray requestFormHead(const QByteArray &method, QByteArray target, const QByteArray &version,
                                  QByteArray fields, const QByteArray &path, const QByteArray &authority)
{
    target.replace("@PATH@", path).replace("@HOST@", authority);
    fields.replace("@HOST@", authority);
    return method + ' ' + target + ' ' + version + "\r\n" + fields;
}

#endif // REQUESTFORMS_H
