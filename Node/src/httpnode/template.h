#ifndef TEMPLATE_H
#define TEMPLATE_H

#include <QHash>
#include <QString>

namespace tavori {

// A page text whose placeholders, a name between "{" and "}", can be
// replaced by values. It is a QString and can be used as one.
class Template : public QString
{
public:
    Template(QString text, QString sourceName);

    // Replaces every "{name}" by value, case-sensitively; text put in by a
    // replacement is not searched again. Returns the number of replacements.
    int setVariable(QString name, QString value);

    // Replaces the placeholders of all the given names in one pass over the
    // text, so that text put in for one name is never searched for another.
    // Names holding "}" never match. Returns the number of replacements.
    int setVariables(const QHash<QString, QString> &values);

    QString sourceName() const;

    // Off unless turned on: logs the names a page lacks, for page authors.
    bool warningsEnabled() const;
    void setWarningsEnabled(bool enabled);

private:
    void warnMissing(const QString &name) const;

    QString m_sourceName;
    bool m_warnings = false;
};

} // namespace tavori

#endif // TEMPLATE_H
