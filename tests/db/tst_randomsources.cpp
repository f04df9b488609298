#include "childmain.h"
#include "dbconnection.h"
#include "sessionauth.h"
#include "tokencipher.h"
#include "plainlinkcreator.h"
#include "vantrellinkclient.h"
#include "tokenreader.h"

#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>

// Every secret the service makes at random: session ids, link tokens,
// device ids, the default link key and password salts. None may follow from
// the clock or from a fresh start: two boxes started in the same instant
// must not make the same ones.
namespace {

const char kChildVariable[] = "VANTREL_RANDOM_CHILD";
const QString kReady = QStringLiteral("ready");
const QString kClock = QStringLiteral("clock");
const QStringList kSources{QStringLiteral("session id"), QStringLiteral("link token"), QStringLiteral("device id"),
                           QStringLiteral("default link key"), QStringLiteral("password salt")};
constexpr quint64 kTokenKey = 42;
constexpr int kTokensPerDraw = 8;
constexpr int kDeviceIdLength = 10;
constexpr int kRounds = 20;
// Far more than chance gives (about 0.4 of 100 pairs), far fewer than a
// clock-seeded cipher would make.
constexpr int kPairs = 100;
constexpr int kChanceAgreements = 6;
constexpr int kChildTimeout = 30000;

// One value of each source, made as the service makes it: every draw with
// new objects, as a new request or a new start would have them.
class Draws
{
public:
    Draws()
    {
        DBConnection::Config config;
        config.driver = QStringLiteral("QSQLITE");
        config.databaseName = m_dir.filePath(QStringLiteral("accounts.db"));
        m_accounts = std::make_unique<DBConnection>(config);
    }

    bool isValid() const { return m_dir.isValid() && m_accounts->isConfigured(); }

    QString draw(const QString &source)
    {
        if (source == QLatin1String("session id")) {
            SessionAuth auth(nullptr, QStringLiteral("Vantrel 2.0"));
            return auth.addSessionFor(QStringLiteral("alice"), 0, QString());
        }
        if (source == QLatin1String("link token")) {
            const TokenCipher cipher(kTokenKey);
            QByteArray randomBytes;
            for (int i = 0; i < kTokensPerDraw; ++i)
                randomBytes.append(char(openToken(cipher.encryptToByteArray("storage:photo.jpg"), kTokenKey).randomByte));
            return QString::fromLatin1(randomBytes.toHex());
        }
        if (source == QLatin1String("device id"))
            return VantrelLinkClient::randomKey(kDeviceIdLength);
        if (source == QLatin1String("default link key")) {
            QSettings settings(m_dir.filePath(QStringLiteral("conf%1.ini").arg(m_settingsFiles++)), QSettings::IniFormat);
            return QString::number(PlainLinkCreator::defaultLinkKey(settings));
        }
        if (source == QLatin1String("password salt")) {
            // The setting part, "$id$params$salt", without the hash.
            const QString verifier = m_accounts->createBasicHash(QStringLiteral("alice"), QStringLiteral("secret"));
            return verifier.left(verifier.lastIndexOf(QLatin1Char('$')));
        }
        return QString();
    }

private:
    QTemporaryDir m_dir;
    std::unique_ptr<DBConnection> m_accounts;
    int m_settingsFiles = 0;
};

// The child: says it is ready, waits for the start file, then draws one value
// of each source and prints "source<TAB>value" lines.
int drawInChild(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    Draws draws;
    if (!draws.isValid())
        return 2;
    QTextStream out(stdout);
    out << kClock << '\t' << QDateTime::currentMSecsSinceEpoch() << '\n' << kReady << '\n';
    out.flush();
    const QString startFile = qEnvironmentVariable(kChildVariable);
    QElapsedTimer waited;
    waited.start();
    while (!QFile::exists(startFile)) {
        if (waited.hasExpired(kChildTimeout))
            return 3;
        QThread::usleep(200);
    }
    for (const QString &source : kSources)
        out << source << '\t' << draws.draw(source) << '\n';
    return 0;
}

QHash<QString, QString> parseLines(const QByteArray &output)
{
    QHash<QString, QString> values;
    for (const QByteArray &line : output.split('\n')) {
        const int tab = line.indexOf('\t');
        if (tab > 0)
            values.insert(QString::fromUtf8(line.left(tab)), QString::fromUtf8(line.mid(tab + 1)));
    }
    return values;
}

} // namespace

class TestRandomSources : public QObject
{
    Q_OBJECT

private slots:
    void freshGeneratorsDiffer_data();
    void freshGeneratorsDiffer();
    void ciphersMadeTogetherDiffer();
    void twinProcessesDiffer_data();
    void twinProcessesDiffer();

private:
    bool runTwins();

    QList<QHash<QString, QString>> m_twins;
};

void TestRandomSources::freshGeneratorsDiffer_data()
{
    QTest::addColumn<QString>("source");
    for (const QString &source : kSources)
        QTest::newRow(qPrintable(source)) << source;
}

// Made back to back, well within one tick of the clock: a generator seeded
// afresh from the time would repeat itself here.
void TestRandomSources::freshGeneratorsDiffer()
{
    QFETCH(QString, source);
    Draws draws;
    QVERIFY(draws.isValid());
    QSet<QString> seen;
    for (int i = 0; i < kRounds; ++i) {
        const QString value = draws.draw(source);
        QVERIFY2(!value.isEmpty(), qPrintable(source));
        QVERIFY2(!seen.contains(value), qPrintable(QStringLiteral("%1 repeated: %2").arg(source, value)));
        seen.insert(value);
    }
}

// Two ciphers made one right after the other, each used at once: a cipher
// that seeded a sequence from the clock would make the same token twice
// whenever both fall in one tick. By chance two tokens agree once in 256.
void TestRandomSources::ciphersMadeTogetherDiffer()
{
    int equal = 0;
    for (int i = 0; i < kPairs; ++i) {
        const QByteArray first = TokenCipher(kTokenKey).encryptToByteArray(QByteArray());
        const QByteArray second = TokenCipher(kTokenKey).encryptToByteArray(QByteArray());
        if (first == second)
            ++equal;
    }
    QVERIFY2(equal <= kChanceAgreements, qPrintable(QStringLiteral("%1 of %2 pairs agree").arg(equal).arg(kPairs)));
}

void TestRandomSources::twinProcessesDiffer_data()
{
    freshGeneratorsDiffer_data();
}

// Two processes on one frozen wall clock, let go at the same moment: what
// they draw must still differ.
void TestRandomSources::twinProcessesDiffer()
{
    QFETCH(QString, source);
    if (m_twins.isEmpty())
        QVERIFY(runTwins());
    const QString first = m_twins.at(0).value(source);
    const QString second = m_twins.at(1).value(source);
    QVERIFY2(!first.isEmpty() && !second.isEmpty(), qPrintable(source));
    QVERIFY2(first != second, qPrintable(QStringLiteral("both processes drew %1").arg(first)));
}

bool TestRandomSources::runTwins()
{
    QTemporaryDir dir;
    if (!dir.isValid())
        return false;
    const QString startFile = dir.filePath(QStringLiteral("go"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QLatin1String(kChildVariable), startFile);
    env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(VANTREL_FIXED_CLOCK));
    // The preloaded clock comes before the sanitizer's runtime.
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":verify_asan_link_order=0"));

    QProcess children[2];
    for (QProcess &child : children) {
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), QStringList());
    }
    for (QProcess &child : children) {
        const bool ready = QTest::qWaitFor([&child] {
            return child.state() == QProcess::NotRunning || child.canReadLine();
        }, kChildTimeout);
        if (!ready || !child.canReadLine()) {
            qWarning("A child did not start");
            return false;
        }
    }
    QFile go(startFile);
    if (!go.open(QIODevice::WriteOnly))
        return false;
    go.close();

    QList<QHash<QString, QString>> twins;
    for (QProcess &child : children) {
        if (!child.waitForFinished(kChildTimeout) || child.exitStatus() != QProcess::NormalExit
            || child.exitCode() != 0) {
            qWarning("A child failed: %d", child.exitCode());
            return false;
        }
        twins.append(parseLines(child.readAllStandardOutput()));
    }
    // Else the test would not show what it claims.
    if (twins.at(0).value(kClock) != twins.at(1).value(kClock) || twins.at(0).value(kClock).isEmpty()) {
        qWarning("The children's clocks differ: %s %s", qPrintable(twins.at(0).value(kClock)),
                 qPrintable(twins.at(1).value(kClock)));
        return false;
    }
    m_twins = twins;
    return true;
}

VANTREL_TEST_MAIN_WITH_CHILD(TestRandomSources, kChildVariable, drawInChild)

#include "tst_randomsources.moc"
