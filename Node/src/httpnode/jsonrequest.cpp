/*
 * Reads a POST body in three steps: the raw bytes are scanned for repeated member names, then
 * parsed, and then the constructor decides what the object asks for. A usable status is tried
 * first and ends the reading there; otherwise the action is looked up in one table and the kinds
 * of its members are checked against another. The getters answer from the kept object and the
 * flags set then. treeNames() stands apart: it uses no request state and has to be called for each
 * path taken from a body.
 */
#include "jsonrequest.h"

#include "pathguard.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QSet>
#include <QVector>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

struct ActionName
{
    const char *name;
    JsonRequest::Action action;
};

// Compared in this order, letter case counting.
const ActionName kActions[] = {
    {"list", JsonRequest::List},
    {"getContent", JsonRequest::GetContent},
    {"getAttributes", JsonRequest::GetAttributes},
    {"rename", JsonRequest::Rename},
    {"move", JsonRequest::Move},
    {"copy", JsonRequest::Copy},
    {"remove", JsonRequest::Remove},
    {"edit", JsonRequest::Edit},
    {"createFolder", JsonRequest::CreateFolder},
    {"shareByLink", JsonRequest::ShareByLink},
    {"unshareByLink", JsonRequest::UnshareByLink},
    {"connectDevice", JsonRequest::ConnectDevice},
    {"getProfileData", JsonRequest::GetProfileData},
    {"updateProfileData", JsonRequest::UpdateProfileData},
    {"createProfile", JsonRequest::CreateProfile},
    {"signout", JsonRequest::SignOut},
};

enum class MemberKind { Text, TextList, Object };

struct ActionMember
{
    JsonRequest::Action action;
    const char *name;
    MemberKind kind;
};

// Every member an action reads, with the kind it must have.
const ActionMember kActionMembers[] = {
    {JsonRequest::List, "path", MemberKind::Text},
    {JsonRequest::GetContent, "item", MemberKind::Text},
    {JsonRequest::GetAttributes, "item", MemberKind::Text},
    {JsonRequest::Rename, "item", MemberKind::Text},
    {JsonRequest::Rename, "newItemPath", MemberKind::Text},
    {JsonRequest::Move, "items", MemberKind::TextList},
    {JsonRequest::Move, "newPath", MemberKind::Text},
    {JsonRequest::Copy, "items", MemberKind::TextList},
    {JsonRequest::Copy, "newPath", MemberKind::Text},
    {JsonRequest::Copy, "singleFilename", MemberKind::Text},
    {JsonRequest::Remove, "items", MemberKind::TextList},
    {JsonRequest::Edit, "item", MemberKind::Text},
    {JsonRequest::Edit, "content", MemberKind::Text},
    {JsonRequest::CreateFolder, "newPath", MemberKind::Text},
    {JsonRequest::ShareByLink, "item", MemberKind::Text},
    {JsonRequest::ShareByLink, "linkData", MemberKind::Object},
    {JsonRequest::UnshareByLink, "item", MemberKind::Text},
    {JsonRequest::ConnectDevice, "deviceId", MemberKind::Text},
    {JsonRequest::GetProfileData, "user", MemberKind::Text},
    {JsonRequest::UpdateProfileData, "profile", MemberKind::Object},
    {JsonRequest::CreateProfile, "profile", MemberKind::Object},
};

bool hasKind(const QJsonValue &value, MemberKind kind)
{
    if (value.isUndefined() || value.isNull())
        return true;
    switch (kind) {
    case MemberKind::Text:
        return value.isString();
    case MemberKind::Object:
        return value.isObject();
    case MemberKind::TextList: {
        // toArray() gives an empty array for a value of another kind, and all_of() is true of an
        // empty array, so isArray() has to be asked as well. A real empty list passes.
        const QJsonArray list = value.toArray();
        return value.isArray()
               && std::all_of(list.begin(), list.end(), [](const QJsonValue &element) { return element.isString(); });
    }
    }
    return false;
}

constexpr double kNoStatus = -1;
constexpr double kSavedVersions[] = {2, 6};
// The two arrays run in parallel: "n" at index 2 here stands for the newline at index 2 of
// kEscaped. A new escape needs its entry at the same place in both.
const QByteArray kEscapes = QByteArrayLiteral("bfnrt");
const QByteArray kEscaped = QByteArrayLiteral("\b\f\n\r\t");
// Qt's parser refuses deeper bodies itself.
constexpr int kMaxDepth = 1024;

// The text of the string that starts at body[*at] (a quote), decoded as the
// JSON parser decodes it; *at ends after its closing quote.
QString readString(const QByteArray &body, int *at)
{
    QString text;
    // Collects raw UTF-8 bytes up to the next escape, so that a character of several bytes is
    // decoded whole.
    QByteArray run;
    int i = *at + 1;
    while (i < body.size() && body.at(i) != '"') {
        if (body.at(i) != '\\') {
            run.append(body.at(i++));
            continue;
        }
        text += QString::fromUtf8(run);
        run.clear();
        // A backslash as the last byte reads as a zero escape; the step of two then passes the end
        // and the loop stops.
        const char escape = i + 1 < body.size() ? body.at(i + 1) : '\0';
        if (escape == 'u') {
            text += QChar(body.mid(i + 2, 4).toUShort(nullptr, 16));
            i += 6;
            continue;
        }
        // An escape missing from the table, such as a quote, slash or backslash, stands for
        // itself.
        const int known = kEscapes.indexOf(escape);
        text += known >= 0 ? QLatin1Char(kEscaped.at(known)) : QLatin1Char(escape);
        i += 2;
    }
    *at = i + 1;
    return text + QString::fromUtf8(run);
}

// Qt 5's JSON parser leaks the earlier value of a member named twice in one
// object when that value is an array or an object; such a body is refused
// before it is parsed. Also true for a body nested deeper than Qt parses.
bool hasRepeatedMember(const QByteArray &body)
{
    // One open bracket. The names seen are kept per object, so {"a":{"a":1}} passes while
    // {"a":1,"a":2} is refused.
    struct Level
    {
        bool object = false;
        bool expectName = false;
        QSet<QString> names;
    };
    QVector<Level> levels;
    int i = 0;
    while (i < body.size()) {
        const char c = body.at(i);
        // Strings are consumed whole, so brackets and commas inside them do not disturb the
        // levels.
        if (c == '"') {
            const QString text = readString(body, &i);
            if (!levels.isEmpty() && levels.last().object && levels.last().expectName) {
                Level &level = levels.last();
                if (level.names.contains(text))
                    return true;
                level.names.insert(text);
                // Strings that follow in this object are values, until a comma asks for a name
                // again.
                level.expectName = false;
            }
            // readString() has already moved past the closing quote; the step at the end of the
            // loop would skip a byte.
            continue;
        }
        if (c == '{' || c == '[') {
            if (levels.size() >= kMaxDepth)
                return true;
            levels.append(Level{c == '{', c == '{', {}});
        } else if ((c == '}' || c == ']') && !levels.isEmpty()) {
            // Whether the closing bracket fits the open one is not compared here; the grammar is
            // left to the parser.
            levels.removeLast();
        } else if (c == ',' && !levels.isEmpty() && levels.last().object) {
            levels.last().expectName = true;
        }
        ++i;
    }
    return false;
}

} // namespace

JsonRequest JsonRequest::fromBody(const QByteArray &body)
{
    if (hasRepeatedMember(body))
        return JsonRequest(QJsonObject());
    // Malformed text gives a null document, and object() is empty for that as for a top-level
    // array.
    return JsonRequest(QJsonDocument::fromJson(body).object());
}

JsonRequest::JsonRequest(const QJsonObject &object)
    : m_object(object)
{
    const QJsonValue status = m_object.value(QStringLiteral("status"));
    // A fractional number counts as no status at all.
    if (status.isDouble()) {
        const double value = status.toDouble();
        // Status 2 is a callback with a saved version and 4 a callback without one; 2.5 and -1
        // fall through to the action.
        if (std::isfinite(value) && std::floor(value) == value && value != kNoStatus) {
            m_editorCallback = true;
            m_savedVersion = std::find(std::begin(kSavedVersions), std::end(kSavedVersions), value)
                             != std::end(kSavedVersions);
            // Leaves the action Unknown and no invalid member, so isEditorCallback() has to be
            // asked before action().
            return;
        }
    }
    const QString action = text(QStringLiteral("action"));
    for (const ActionName &entry : kActions) {
        if (action == QLatin1String(entry.name)) {
            m_action = entry.action;
            break;
        }
    }
    // The table's order decides which member is reported: a rename with numbers for both paths
    // names "item". The action stays set all the same, so invalidMember() needs its own check.
    for (const ActionMember &member : kActionMembers) {
        if (member.action != m_action)
            continue;
        const QString name = QLatin1String(member.name);
        if (!hasKind(m_object.value(name), member.kind)) {
            m_invalidMember = name;
            return;
        }
    }
}

bool JsonRequest::isEditorCallback() const
{
    return m_editorCallback;
}

bool JsonRequest::offersSavedVersion() const
{
    return m_savedVersion;
}

JsonRequest::Action JsonRequest::action() const
{
    return m_action;
}

QString JsonRequest::invalidMember() const
{
    return m_invalidMember;
}

QString JsonRequest::text(const QString &member) const
{
    return m_object.value(member).toString();
}

QJsonObject JsonRequest::objectMember(const QString &member) const
{
    return m_object.value(member).toObject();
}

// A missing "items" gives true and an empty list. On false, paths holds the elements before the
// unusable one.
bool JsonRequest::items(QStringList *paths) const
{
    paths->clear();
    const QJsonArray items = m_object.value(QStringLiteral("items")).toArray();
    for (const QJsonValue &item : items) {
        if (!item.isString())
            return false;
        paths->append(item.toString());
    }
    return true;
}

QVariantHash JsonRequest::linkData() const
{
    return objectMember(QStringLiteral("linkData")).toVariantHash();
}

bool JsonRequest::treeNames(const QString &path, QStringList *names)
{
    *names = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // The names are filled in before the check, so after a false result the list still holds the
    // refused path and must not be used.
    return PathGuard::isSafePath(*names);
}
