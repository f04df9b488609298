// File names to MIME types through the cache by extension: the same answer
// as the MIME database for every name, whatever came before it.
#include "mimenames.h"

#include <QDirIterator>
#include <QMimeDatabase>
#include <QtTest>

namespace {

QStringList databaseTypes(const QString &name)
{
    QStringList names;
    for (const QMimeType &type : QMimeDatabase().mimeTypesForFileName(name))
        names.append(type.name());
    return names;
}

} // namespace

class TestMimeNames : public QObject
{
    Q_OBJECT

private slots:
    void awkwardNames();
    void namesOnThisSystem();
};

void TestMimeNames::awkwardNames()
{
    // Each twice, the second answer from the cache; names that share an
    // extension with a name that needs more than its extension around them.
    const QStringList names = {
        "file-00001.txt", "README", "README.txt", "readme.txt", "other.txt", "Makefile", "Makefile.am", "x.am",
        "makefile", "a.tar.gz", "b.gz", "c.tar.bz2", "x.C", "x.c", "x.H", "foo~", "core", "x.core", "a.b.c",
        "photo.JPG", "photo.jpg", "noext", ".hidden", "trailing.", "x.1", "x.3pm", "CMakeLists.txt", "lists.txt",
        "archive.TAR.GZ", "caf\u00e9.mp3", "x.verylongextensionthatnothinghas", "x.desktop", "x.service",
        "ChangeLog", "log", "AUTHORS", "x.anim1", "x.anim", "x.bak", "x.old", "#x#", "x,v"};
    for (int round = 0; round < 2; ++round) {
        for (const QString &name : names)
            QVERIFY2(MimeNames::typesForName(name) == databaseTypes(name), qPrintable(name));
    }
}

void TestMimeNames::namesOnThisSystem()
{
    // Whatever the system's files are called, up to a bound.
    int checked = 0;
    QDirIterator it(QStringLiteral("/usr/share"), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext() && checked < 40000) {
        it.next();
        const QString name = it.fileName();
        QVERIFY2(MimeNames::typesForName(name) == databaseTypes(name), qPrintable(it.filePath()));
        ++checked;
    }
    QVERIFY(checked > 1000);
}

QTEST_GUILESS_MAIN(TestMimeNames)
#include "tst_mimenames.moc"
