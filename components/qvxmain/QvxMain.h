// The data-access component: reads its parameter file, opens one Qt SQL
// connection per entity on first request and executes statements on it.
#pragma once

#include "platform/Automation.h"

#include <QtCore/QHash>
#include <QtCore/QString>

namespace qvx
{

inline constexpr const char *progId = "Corvalith.QvxMain";

// Error numbers of the component's own errors. A driver error carries the
// driver's native number instead, where the driver has one.
enum ErrorNumber : int {
    ErrParametros = 5001,         // parameter file missing, unreadable, or without the entity
    ErrSinParametros = 5002,      // a connection was asked for before LoadParameters
    ErrDriver = 5003,             // no driver named, or not an installed Qt SQL driver
    ErrConexion = 5004,           // the database could not be opened and the driver gave no number
    ErrModoLiteral = 5005,        // the connection could not be put in standard string-literal mode
    ErrSentencia = 5006,          // a statement failed and the driver gave no number
    ErrSinSentencia = 5007,       // ejecutar with no statement set
    ErrOpcionInsegura = 5008,     // a connect option that would undo the literal mode
    ErrTextoMalFormado = 5009,    // a statement holding a NUL or half a UTF-16 character
    ErrLimites = 5010,            // the connection's time limits could not be set
    ErrCaracterNoAdmitido = 5011, // a character that the connection would not carry to the server as it is
};

// Time limits of a connection, in seconds, when the parameter file names
// none; 0 in the file means no limit.
inline constexpr int defaultTimeoutConexion = 10;
inline constexpr int defaultTimeoutBloqueo = 10;
inline constexpr int defaultTimeoutSentencia = 60;
// The largest limit the file may give: one day.
inline constexpr int maxTimeout = 86400;

// What the parameter file says about one entity.
struct Parametros {
    QString driver, database, host, user, options;
    int port = -1;
    int timeoutConexion = defaultTimeoutConexion;   // opening the connection
    int timeoutBloqueo = defaultTimeoutBloqueo;     // waiting for another session's lock
    int timeoutSentencia = defaultTimeoutSentencia; // one statement, its lock waits included
};

class QvxMain final : public automation::Object
{
public:
    QvxMain();
    ~QvxMain() override;

    automation::Value call(const QString &member, const QVariantList &args) override;

private:
    void loadParameters();
    automation::ObjectRef connectionFor(const QString &entity);
    automation::ObjectRef openConnection(const QString &entity);

    int m_instance;
    bool m_loaded = false;
    QString m_file;                               // the parameter file, for messages
    QHash<QString, Parametros> m_entities;        // by case-folded section name
    QHash<QString, automation::ObjectRef> m_open; // by case-folded entity name
    // The error of an entity's failed connection attempt, answered again at
    // once to every later request: the caller waits for a server once.
    QHash<QString, automation::AutomationError> m_failed;
};

} // namespace qvx
