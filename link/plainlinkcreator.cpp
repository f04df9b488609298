#include "plainlinkcreator.h"

#include "localdb.h"
#include "privatefiles.h"
#include "tokencipher.h"

#include <QDebug>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSettings>

namespace {

const QString kDefaultKeySetting = QStringLiteral("Network/defaultLinkKey");
const QString kLinkPrefix = QStringLiteral("/shared/");
// A token differs from another of the same name and key only in its random
// byte: a clash with another item's link is drawn again this many times.
constexpr int kRedraws = 16;

// Decimal digits only: a sign or blanks mean someone edited it by hand wrongly.
bool parseKey(const QString &text, quint64 *key)
{
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    bool ok = false;
    *key = text.toULongLong(&ok, 10);
    return ok;
}

} // namespace

PlainLinkCreator::PlainLinkCreator(const QString &storageId, quint64 defaultKey, QObject *parent)
    : QObject(parent)
    , m_storageId(storageId)
    , m_defaultKey(defaultKey)
{
    LocalDB *db = LocalDB::instance();
    connect(db, &LocalDB::addLink, this, &PlainLinkCreator::addLink, Qt::DirectConnection);
    connect(db, &LocalDB::removeLink, this, &PlainLinkCreator::removeLink, Qt::DirectConnection);
    // Only now may the database accept link requests.
    db->clientConnected();
}

PlainLinkCreator::~PlainLinkCreator() = default;

quint64 PlainLinkCreator::defaultLinkKey(QSettings &settings)
{
    quint64 key = 0;
    if (parseKey(settings.value(kDefaultKeySetting).toString(), &key))
        return key;

    key = QRandomGenerator::system()->generate64();
    settings.setValue(kDefaultKeySetting, QString::number(key));
    if (!PrivateFiles::sync(settings))
        qWarning() << "Can not store the default link key in" << settings.fileName();
    return key;
}

void PlainLinkCreator::addLink(const QString &itemPath, const QString &key)
{
    const quint64 tokenKey = key.isEmpty() ? m_defaultKey : quint64(TokenCipher::stringToHash(key));
    const TokenCipher cipher(tokenKey);

    // A folder's path may end in "/"; only that one character goes.
    QString path = itemPath;
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    const QString plainText = QStringLiteral("%1:%2").arg(m_storageId, QFileInfo(path).fileName());
    LocalDB *db = LocalDB::instance();
    QString link = kLinkPrefix + cipher.encryptToString(plainText);
    for (int redraw = 0; redraw < kRedraws && db->linkTaken(link, itemPath); ++redraw)
        link = kLinkPrefix + cipher.encryptToString(plainText);

    qDebug() << "Public link for" << plainText;
    db->linkAdded(link);
}

void PlainLinkCreator::removeLink(const QString &linkId)
{
    LocalDB::instance()->linkRemoved(linkId);
}

void PlainLinkCreator::updateStorageId(QString storageId, QString validTo)
{
    Q_UNUSED(validTo)
    m_storageId = storageId;
}
