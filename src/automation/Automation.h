// Late-bound automation objects: the one interface shared by the program and
// the component plugins. Header-only on purpose: a plugin includes it and
// never links the core library, and the exception types keep default
// visibility so that an error thrown inside a plugin is caught by the program.
#pragma once

#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtCore/QtPlugin>

#include <exception>
#include <memory>

namespace automation
{

// Error numbers raised by the automation layer itself. Components and the
// platform carry their own numbers (a database's native code, an errno).
enum ErrorNumber : int {
    ErrCannotCreateObject = 429,
    ErrUnknownMember = 438,
    ErrBadArguments = 450,
    ErrUnexpected = 1000, // a std::exception that carries no number of its own
};

class __attribute__((visibility("default"))) AutomationError : public std::exception
{
public:
    AutomationError(int number, QString description)
        : m_number(number), m_description(std::move(description)), m_what(m_description.toUtf8())
    {
    }

    int number() const noexcept { return m_number; }
    const QString &description() const noexcept { return m_description; }
    const char *what() const noexcept override { return m_what.constData(); }

private:
    int m_number;
    QString m_description;
    QByteArray m_what;
};

class Object;
using ObjectRef = std::shared_ptr<Object>;

// What a member answers: a plain value, or a reference to another object
// (a connection handed out by a component, for instance).
struct Value {
    QVariant data;
    ObjectRef object;

    Value() = default;
    Value(QVariant v) : data(std::move(v)) {}
    Value(ObjectRef o) : object(std::move(o)) {}
    bool isObject() const { return object != nullptr; }
};

// An automation object. Members are addressed by name at run time and match
// without regard to case; an unknown member raises ErrUnknownMember.
class __attribute__((visibility("default"))) Object
{
public:
    virtual ~Object() = default;

    virtual Value call(const QString &member, const QVariantList &args) = 0;
    virtual void setProperty(const QString &name, const QVariant &) { throw unknownMember(name); }
    virtual Value property(const QString &name) { throw unknownMember(name); }

    static bool sameMember(const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

    static AutomationError unknownMember(const QString &name)
    {
        return AutomationError(ErrUnknownMember,
                               QStringLiteral("El objeto no admite la propiedad o el método «%1»").arg(name));
    }

    static void expectArgs(const QString &member, const QVariantList &args, qsizetype count)
    {
        if (args.size() != count)
            throw AutomationError(
                ErrBadArguments,
                QStringLiteral("Número de argumentos incorrecto para «%1»: se esperaban %2").arg(member).arg(count));
    }
};

using ObjectPtr = std::unique_ptr<Object>;

// A component plugin: a Qt plugin in the folder "automation" beside the
// executable whose metadata lists the ProgIDs it serves, as
//   { "ProgIDs": [ "Vendor.Component" ] }
class ComponentPlugin
{
public:
    virtual ~ComponentPlugin() = default;
    // Creates a new instance of the object registered as progId. Raises an
    // AutomationError when the instance cannot be created.
    virtual ObjectPtr create(const QString &progId) = 0;
};

} // namespace automation

#define AutomationComponentPlugin_iid "net.tarquelvimostan.AutomationComponent/1"
Q_DECLARE_INTERFACE(automation::ComponentPlugin, AutomationComponentPlugin_iid)
