/*
 * Sets up the configuration and the resource tree root of a node. The member order matters:
 * settings is built first, because docRoot() and the theme value are read from it while
 * rootResource is being constructed.
 */
#include "vtrnode.h"

#include "vtrsettings.h"

#include "privatefiles.h"

#include <QHostInfo>

namespace {

const QString kDocRootKey = QStringLiteral("FileNode/docRoot");
const QString kThemeKey = QStringLiteral("FileNode/theme");
const QString kDefaultDocRoot = QStringLiteral(":/filemanager");
// No embedded folder of this name exists: the theme is only its items below.
const QString kDefaultTheme = QStringLiteral(":/filemanage/customtheme");

struct ThemeItem
{
    const char *name;
    const char *path;
};

const ThemeItem kThemeItems[] = {
    {"colors", ":/filemanager/customtheme/colors"},
    {"mainlogo", ":/filemanager/customtheme/mainlogo.svg"},
    {"loginbackground", ":/filemanager/customtheme/loginbackground.jpg"},
    {"logo", ":/filemanager/customtheme/logo.svg"},
    {"logo.css", ":/filemanager/customtheme/logo.css"},
    {"favicon.ico", ":/filemanager/customtheme/favicon.ico"},
};

} // namespace

VantrelNode::VantrelNode(QString configFile, QObject *parent)
    : QObject(parent)
    , settings(configFile)
    , rootResource(QHostInfo::localHostName(), docRoot(), settings.value(kThemeKey, kDefaultTheme).toString())
{
    // The file holds the proxy password.
    PrivateFiles::restrictFile(settings.fileName());
    // Needed before the type can travel by name through queued signal connections.
    qRegisterMetaType<VantrelSettings>("VantrelSettings");
    // Added under fixed names, whatever theme folder the configuration sets.
    for (const ThemeItem &item : kThemeItems)
        rootResource.addCustomThemeItem(QLatin1String(item.name), QLatin1String(item.path));
}

VantrelNode::~VantrelNode() = default;

QString VantrelNode::docRoot() const
{
    // A key that is present but empty is returned as empty; the default covers a missing one.
    return settings.value(kDocRootKey, kDefaultDocRoot).toString();
}
