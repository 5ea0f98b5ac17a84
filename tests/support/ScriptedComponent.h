// A scripted stand-in for the data-access component, registered in-process
// under its real ProgID. It counts what the removal does with it and makes
// chosen operations fail.
#pragma once

#include "automation/AutomationRegistry.h"
#include "removal/Mod_Main.h"

#include <QtCore/QStringList>

#include <functional>

namespace tqvtest
{

// The error numbers the scripted component raises, as a real component or
// driver would: an OLE DB syntax error, an Oracle lost connection, a missing
// parameter file, an unknown entity, and a component that is not registered.
inline constexpr int errSyntax = -2147217900;
inline constexpr int errConnectionLost = 3113;
inline constexpr int errNoParameters = 53;
inline constexpr int errUnknownEntity = 5;
inline constexpr int errNotRegistered = automation::ErrCannotCreateObject;

struct Script {
    // What to break.
    bool failCreate = false;
    bool failLoad = false;
    QString failTable; // "*" for every table
    int failStep = 0;  // 20: setting the statement, 30: executing it
    QString failText;  // the failure's description, when not the usual one
    std::function<qlonglong(const QString &sql)> count = [](const QString &) { return qlonglong(2); };
    std::function<void(const QString &sql)> onExecute;
    // A component older than the announced list: anunciar is unknown.
    bool noAnnounce = false;

    // What happened.
    int created = 0;
    int released = 0;
    int loads = 0;
    // What describeEntity answers (driver, database); empty: the member is
    // unknown, as in a component that cannot describe its entities.
    QVariantMap base;
    QStringList executed;
    // Each list of statements announced before the first of them ran.
    QList<QStringList> announced;
    int live() const { return created - released; }

    QString describe(const QString &usual) const { return failText.isEmpty() ? usual : failText; }

    bool breaks(const QString &sql, int step) const
    {
        if (failStep != step || failTable.isEmpty())
            return false;
        return failTable == QLatin1String("*") ||
               sql.startsWith(QStringLiteral("DELETE FROM ") + failTable + QLatin1Char(' '));
    }
};

class ScriptedConnection final : public automation::Object
{
public:
    explicit ScriptedConnection(Script &s) : m_s(s) {}

    void setProperty(const QString &name, const QVariant &value) override
    {
        if (!sameMember(name, QStringLiteral("sql")))
            throw unknownMember(name);
        if (m_s.breaks(value.toString(), 20))
            throw automation::AutomationError(errSyntax, m_s.describe(QStringLiteral("sintaxis rechazada")));
        m_sql = value.toString();
    }

    automation::Value call(const QString &member, const QVariantList &args) override
    {
        if (sameMember(member, QStringLiteral("anunciar")) && !m_s.noAnnounce) {
            expectArgs(member, args, 1);
            m_s.announced << args.first().toStringList();
            return {};
        }
        if (!sameMember(member, QStringLiteral("ejecutar")))
            throw unknownMember(member);
        if (m_s.breaks(m_sql, 30))
            throw automation::AutomationError(errConnectionLost,
                                              m_s.describe(QStringLiteral("se perdió la conexión con el servidor")));
        m_s.executed << m_sql;
        if (m_s.onExecute)
            m_s.onExecute(m_sql);
        return QVariant(m_s.count(m_sql));
    }

private:
    Script &m_s;
    QString m_sql;
};

class ScriptedComponent final : public automation::Object
{
public:
    explicit ScriptedComponent(Script &s) : m_s(s), m_connection(std::make_shared<ScriptedConnection>(s))
    {
        ++m_s.created;
    }
    ~ScriptedComponent() override { ++m_s.released; }

    automation::Value call(const QString &member, const QVariantList &args) override
    {
        if (sameMember(member, QStringLiteral("LoadParameters"))) {
            ++m_s.loads;
            if (m_s.failLoad)
                throw automation::AutomationError(
                    errNoParameters, m_s.describe(QStringLiteral("no se encontró el archivo de parámetros")));
            return {};
        }
        if (sameMember(member, QStringLiteral("describeEntity")) && !m_s.base.isEmpty())
            return automation::Value(QVariant(m_s.base));
        if (sameMember(member, QStringLiteral("getDataConnectionByEntity"))) {
            expectArgs(member, args, 1);
            if (args.first().toString() != QLatin1String("HISTORIAL"))
                throw automation::AutomationError(errUnknownEntity, QStringLiteral("entidad desconocida"));
            return automation::ObjectRef(m_connection);
        }
        throw unknownMember(member);
    }

private:
    Script &m_s;
    std::shared_ptr<ScriptedConnection> m_connection;
};

// Registers the scripted component for the guard's lifetime.
class ScriptedComponentGuard
{
public:
    explicit ScriptedComponentGuard(Script &s)
    {
        automation::registerFactory(QString::fromLatin1(Mod_Main::qvxProgId), [&s]() -> automation::ObjectPtr {
            if (s.failCreate)
                throw automation::AutomationError(errNotRegistered,
                                                  s.describe(QStringLiteral("el componente no está registrado")));
            return std::make_unique<ScriptedComponent>(s);
        });
    }
    ~ScriptedComponentGuard() { automation::unregisterFactory(QString::fromLatin1(Mod_Main::qvxProgId)); }
    ScriptedComponentGuard(const ScriptedComponentGuard &) = delete;
    ScriptedComponentGuard &operator=(const ScriptedComponentGuard &) = delete;
};

} // namespace tqvtest
