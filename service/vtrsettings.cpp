/*
 * Moves the device settings between the object, JSON and an INI file by walking the class's own
 * meta-properties. The loops start at propertyOffset(), which leaves out QObject's objectName.
 * JSON input and stored text pass through a converter that accepts or refuses a value by the
 * property's type, and a refused value leaves the member as it was. Passwords are blanked on the
 * way out to JSON, and properties marked STORED false are skipped when the file is read or
 * written.
 */
#include "vtrsettings.h"

#include "vantrellinkclient.h"

#include <QHostInfo>
#include <QJsonValue>
#include <QMetaProperty>
#include <QSettings>

namespace {

// Property names as declared; a new password property must be added here to stay out of the JSON.
const char *const kWriteOnly[] = {"password", "proxyPassword"};

bool isWriteOnly(const char *name)
{
    for (const char *writeOnly : kWriteOnly) {
        if (qstrcmp(name, writeOnly) == 0)
            return true;
    }
    return false;
}

// Only a value of the property's own kind is taken; anything else keeps what
// the property holds. Text also takes null, as empty.
bool fromJson(const QMetaProperty &property, const QJsonValue &value, QVariant *result)
{
    // A key missing from the object arrives as an undefined value, which no case accepts, so the
    // property keeps its default.
    switch (property.userType()) {
    case QMetaType::QString:
        if (value.isString() || value.isNull()) {
            *result = value.toString();
            return true;
        }
        return false;
    case QMetaType::Bool:
        if (value.isBool()) {
            *result = value.toBool();
            return true;
        }
        return false;
    case QMetaType::Int:
        if (value.isDouble()) {
            *result = value.toInt();
            return true;
        }
        return false;
    default:
        return false;
    }
}

// INI text: "true"/"false" for flags, decimal for numbers.
bool fromStored(const QMetaProperty &property, const QVariant &value, QVariant *result)
{
    switch (property.userType()) {
    case QMetaType::QString:
        *result = value.toString();
        return true;
    case QMetaType::Bool: {
        // Trimmed and lowered first, so " True " counts; "yes" is neither and leaves the flag
        // alone.
        const QString text = value.toString().trimmed().toLower();
        if (text == QLatin1String("true") || text == QLatin1String("1")) {
            *result = true;
            return true;
        }
        if (text == QLatin1String("false") || text == QLatin1String("0")) {
            *result = false;
            return true;
        }
        return false;
    }
    case QMetaType::Int: {
        bool ok = false;
        // "1080" gives 1080; "80a", an empty text or a number past the int range fails and keeps
        // the old value.
        const int number = value.toString().trimmed().toInt(&ok);
        if (ok)
            *result = number;
        return ok;
    }
    default:
        return false;
    }
}

} // namespace

VantrelSettings::VantrelSettings(QObject *parent)
    : QObject(parent)
    , server(VantrelLinkClient::cloudHost.get())
    , hostname(QHostInfo::localHostName())
{
}

// The delegated constructor sets the defaults first, so the object may name just some of the
// properties.
VantrelSettings::VantrelSettings(const QJsonObject &json, QObject *parent)
    : VantrelSettings(parent)
{
    const QMetaObject *meta = &staticMetaObject;
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        QVariant value;
        if (fromJson(property, json.value(QLatin1String(property.name())), &value))
            property.write(this, value);
    }
}

// QObject cannot be copied, so a copy starts as a fresh object with defaults and then takes over
// the properties.
VantrelSettings::VantrelSettings(const VantrelSettings &other)
    : VantrelSettings(static_cast<QObject *>(nullptr))
{
    copyFrom(other);
}

VantrelSettings &VantrelSettings::operator=(const VantrelSettings &other)
{
    if (this != &other)
        copyFrom(other);
    return *this;
}

void VantrelSettings::copyFrom(const VantrelSettings &other)
{
    const QMetaObject *meta = &staticMetaObject;
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        property.write(this, property.read(&other));
    }
}

void VantrelSettings::readSettings(QSettings *settings)
{
    const QMetaObject *meta = &staticMetaObject;
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        if (!property.isStored(this))
            continue;
        const QString key = QLatin1String(property.name());
        // Without this check a missing key would arrive as an invalid value and empty a text
        // property.
        if (!settings->contains(key))
            continue;
        QVariant value;
        if (fromStored(property, settings->value(key), &value))
            property.write(this, value);
    }
}

void VantrelSettings::writeSettings(QSettings *settings)
{
    const QMetaObject *meta = &staticMetaObject;
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        if (property.isStored(this))
            settings->setValue(QLatin1String(property.name()), property.read(this));
    }
}

VantrelSettings::operator QJsonObject() const
{
    QJsonObject json;
    const QMetaObject *meta = &staticMetaObject;
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        const QString name = QLatin1String(property.name());
        // The key stays, with an empty value, so the reader sees the field but not the secret.
        if (isWriteOnly(property.name()))
            json.insert(name, QString());
        else
            json.insert(name, QJsonValue::fromVariant(property.read(this)));
    }
    return json;
}
