#ifndef JSONREQUEST_H
#define JSONREQUEST_H

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVariantHash>

// One JSON POST body as the file API reads it: an action of the web file
// manager or the online editor's save callback. Every path it names is
// turned into tree names here, before anything walks the tree.
class JsonRequest
{
public:
    enum Action {
        Unknown,
        List,
        GetContent,
        GetAttributes,
        Rename,
        Move,
        Copy,
        Remove,
        Edit,
        CreateFolder,
        ShareByLink,
        UnshareByLink,
        ConnectDevice,
        GetProfileData,
        UpdateProfileData,
        CreateProfile,
        SignOut
    };

    // A body that is not a JSON object, or names a member twice in one
    // object, reads as an empty object.
    static JsonRequest fromBody(const QByteArray &body);
    explicit JsonRequest(const QJsonObject &object);

    // A whole "status" other than -1 makes the body an editor callback.
    bool isEditorCallback() const;
    // Statuses 2 and 6: the editor has a saved version at "url".
    bool offersSavedVersion() const;
    Action action() const;
    // The first member the action reads whose value is of a kind it cannot
    // use (a number for a path, "items" not a list of paths); empty when
    // there is none. A missing or null member is not invalid: it reads as
    // empty, as before.
    QString invalidMember() const;

    // A member as text: empty when it is missing or not a string.
    QString text(const QString &member) const;
    // A member as an object: empty when it is missing or not an object.
    QJsonObject objectMember(const QString &member) const;
    // The paths of "items"; false when an element is not a string.
    bool items(QStringList *paths) const;
    // "linkData" as the tree stores it with a link.
    QVariantHash linkData() const;

    // A path of a body as tree names: split at "/", empty parts dropped, so
    // "" and "/" name the tree root. False when a name is unusable (".",
    // "..", NUL): the path is refused, never walked.
    static bool treeNames(const QString &path, QStringList *names);

private:
    QJsonObject m_object;
    Action m_action = Unknown;
    QString m_invalidMember;
    bool m_editorCallback = false;
    bool m_savedVersion = false;
};

#endif // JSONREQUEST_H
