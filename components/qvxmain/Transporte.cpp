#include "Transporte.h"

#include "Errores.h"
#include "TransporteQtSql.h"

#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlDriver>
#include <QtSql/QSqlError>

using automation::AutomationError;

namespace qvx
{

// A driver's error as an automation error: the driver's native number where
// it is one, else our own number. PostgreSQL's code is an SQLSTATE, a
// five-character code that only sometimes looks like a number, so its
// transport never takes it as one; Qt's PostgreSQL driver already puts it in
// the text.
AutomationError errorDelControlador(const QSqlError &error, bool nativoEsNumero, int ownNumber, const QString &prefix)
{
    QString text = error.text().trimmed();
    if (text.isEmpty())
        // A driver says nothing about a connection that it has already
        // closed, which is the usual way to get here.
        text = QStringLiteral(
            "el controlador no informó el motivo; la conexión con la base de datos pudo haberse perdido");
    const QString code = error.nativeErrorCode().trimmed();
    bool numeric = false;
    int number = code.toInt(&numeric);
    if (!nativoEsNumero)
        numeric = false;
    if (!numeric || number == 0)
        number = ownNumber;
    return AutomationError(number, prefix + text);
}

std::unique_ptr<Transporte> crearTransporte(const QString &driver, const QString &connectionName, const QString &entity)
{
    if (driver == QLatin1String("QPSQL"))
        return transporteLibpq(connectionName, entity);
    if (driver == QLatin1String("QODBC"))
        return transporteOdbc(connectionName, entity);
    if (driver == QLatin1String("QMYSQL") || driver == QLatin1String("QMARIADB"))
        return transporteMySQL(driver, connectionName, entity);
    if (driver == QLatin1String("QSQLITE"))
        return transporteSQLite(connectionName, entity);
    return transporteQtSql(driver, connectionName, entity);
}

AutomationError errorSinLibpq(const QString &entity, const QString &file)
{
    return AutomationError(ErrDriver,
                           QStringLiteral("El componente no encontró libpq y no usa el controlador QPSQL sin ella "
                                          "(sección [%1] del archivo de parámetros «%2»); instale libpq o use QODBC")
                               .arg(entity, file));
}

Transporte::Transporte(QString connectionName, QString entity)
    : m_connectionName(std::move(connectionName)), m_entity(std::move(entity))
{
}

Transporte::~Transporte() = default;

void Transporte::comprobarParametros(const Parametros &, const QString &, const QString &) const {}

QString Transporte::opcionInsegura(const Parametros &) const { return {}; }

QString Transporte::baseParaElRegistro(const Parametros &p) const { return p.database; }

std::shared_ptr<const Perfil> Transporte::perfilPrevio() const { return perfilOtro(); }

std::shared_ptr<const Perfil> Transporte::identificar(std::shared_ptr<const Perfil> previo) { return previo; }

bool Transporte::ajustesEnElArranque(const Parametros &) const { return false; }

Marcadores Transporte::marcadores() const { return Marcadores::Interrogacion; }

char32_t Transporte::mayorTransmitido() const { return 0x10FFFF; }

QString Transporte::opcionesDeConexion(const Parametros &p, const Perfil *) const { return p.options.trimmed(); }

QString Transporte::nombreDeBase(const Parametros &p) const { return p.database; }

bool Transporte::nativoEsNumero() const { return true; }

void Transporte::alAbrir() {}

void Transporte::alCerrar() {}

void Transporte::interrumpir() {}

void Transporte::cortar() {}

bool Transporte::enlaceAbierto() const { return true; }

bool Transporte::errorDeEnlace(const AutomationError &) const { return false; }

void Transporte::abrir(const Parametros &p, const Perfil *perfil, const QString &prefix)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(driver(), m_connectionName);
    db.setDatabaseName(nombreDeBase(p));
    if (!p.host.isEmpty())
        db.setHostName(p.host);
    if (p.port > 0)
        db.setPort(p.port);
    if (!p.user.isEmpty())
        db.setUserName(p.user);
    db.setConnectOptions(opcionesDeConexion(p, perfil));
    if (!db.open())
        throw errorDelControlador(db.lastError(), nativoEsNumero(), ErrConnection, prefix);
    alAbrir();
}

bool Transporte::consulta(const QString &sql, QString *answer, QString *error, bool *fila)
{
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    query.setForwardOnly(true);
    if (!query.exec(sql)) {
        if (error)
            *error = query.lastError().text().trimmed();
        return false;
    }
    if (answer) {
        const bool row = query.next();
        *answer = row ? query.value(0).toString() : QString();
        if (fila)
            *fila = row;
        if (!row && error && fila)
            *error = query.lastError().text().trimmed();
    }
    return true;
}

// A session that its settings left inside a transaction (psqlODBC's
// ConnSettings=BEGIN, a server's init_connect that turns autocommit off)
// would keep every deletion uncommitted, and a rollback of it would undo the
// mode and the limits set up: it is not used.
void Transporte::comprobarSesion(const Perfil &perfil)
{
    const QString sql = perfil.consultaSinTransaccion();
    if (sql.isEmpty())
        return;
    QString open, error;
    if (!consulta(sql, &open, &error) || open.trimmed() != QLatin1String("0"))
        throw AutomationError(
            ErrNotCommitted,
            QStringLiteral("La conexión de la entidad «%1» queda dentro de una transacción abierta por su "
                           "configuración (por ejemplo ConnSettings=BEGIN o autocommit desactivado), donde ningún "
                           "borrado quedaría confirmado; no se ejecuta ninguna sentencia%2")
                .arg(m_entity, error.isEmpty() ? QString() : QStringLiteral(": ") + error));
}

// A deletion counts only once committed: over a connection whose settings
// opened a transaction (psqlODBC's ConnSettings=BEGIN, a server that turns
// autocommit off) it would be rolled back when the connection closes.
void Transporte::comprobarConfirmado(const Perfil &perfil, const QString &tabla)
{
    const QString sql = perfil.consultaSinTransaccion();
    if (sql.isEmpty())
        return;
    QString answer, error;
    bool fila = false;
    const bool asked = consulta(sql, &answer, &error, &fila) && fila;
    if (asked && answer.trimmed() == QLatin1String("0"))
        return;
    const QString why = asked ? QStringLiteral("la sesión sigue dentro de una transacción, que se deshace al cerrar "
                                               "la conexión")
                              : QStringLiteral("no se pudo comprobar (%1)").arg(error);
    throw AutomationError(ErrNotCommitted,
                          QStringLiteral("El borrado en la tabla %1 de la entidad «%2» no quedó confirmado: %3; se "
                                         "toma como no hecho")
                              .arg(tabla, m_entity, why));
}

std::optional<qlonglong> Transporte::enviarGuardando(const Envio &e, const QString &, Resultado &) { return enviar(e); }

qlonglong Transporte::enviarUno(const Envio &e, const QString &tabla, const Perfil &perfil, Resultado *r)
{
    const bool abierto = enlaceAbierto();
    std::optional<qlonglong> rows;
    Resultado guardado;
    try {
        rows = e.guardarFilas && r ? enviarGuardando(e, tabla, guardado) : enviar(e);
    } catch (const AutomationError &error) {
        // A connection lost while the statement waited for its answer leaves
        // its outcome unknown: the server may have run and committed it.
        if (abierto && (!enlaceAbierto() || errorDeEnlace(error)))
            throw AutomationError(ErrOutcomeUnknown,
                                  QStringLiteral("La conexión de la entidad «%1» con la base de datos se perdió "
                                                 "mientras la sentencia en la tabla %2 esperaba su respuesta: no se "
                                                 "sabe si se ejecutó (pudo haber borrado sus registros o no). "
                                                 "Compruebe la tabla antes de volver a procesar el despacho (%3)")
                                      .arg(m_entity, tabla, error.description()));
        throw;
    }
    comprobarConfirmado(perfil, tabla);
    if (!rows)
        throw AutomationError(
            ErrStatement,
            QStringLiteral("La base no informó cuántas filas borró la sentencia en la tabla %1").arg(tabla));
    if (r && guardado.guardadas) {
        // What is kept is what the count says went: rows the engine counted
        // and did not hand back leave the keeping incomplete.
        r->completo = guardado.completo && qlonglong(guardado.guardadas->filas.size()) == *rows;
        r->confirmadaAntes = guardado.confirmadaAntes;
        r->guardadas = std::move(guardado.guardadas);
        return qlonglong(r->guardadas->filas.size());
    }
    return *rows;
}

void Transporte::enviarTodos(const std::vector<Envio> &envios, const std::vector<QString> &tablas, const Perfil &perfil,
                             const Entrega &entrega)
{
    anotarEnviadas(0);
    for (std::size_t i = 0; i < envios.size(); ++i) {
        anotarEnviadas(i + 1);
        Resultado r;
        try {
            r.filas = enviarUno(envios[i], tablas[i], perfil, &r);
        } catch (...) {
            r = Resultado{0, std::current_exception()};
        }
        entrega(i, std::move(r));
    }
}

void Transporte::cerrar()
{
    if (m_cerrado)
        return;
    m_cerrado = true;
    // The statements go before their connection.
    alCerrar();
    {
        QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
        db.close();
    }
    // Only now that no handle of ours is left can Qt drop the connection.
    QSqlDatabase::removeDatabase(m_connectionName);
}

TransporteQtSql::TransporteQtSql(QString driver, QString connectionName, QString entity)
    : Transporte(std::move(connectionName), std::move(entity)), m_driver(std::move(driver))
{
}

void TransporteQtSql::alCerrar() { m_preparadas.clear(); }

std::optional<qlonglong> TransporteQtSql::enviar(const Envio &e)
{
    QSqlDatabase db = QSqlDatabase::database(connectionName(), false);
    auto it = m_preparadas.find(e.texto);
    if (it == m_preparadas.end()) {
        QSqlQuery query(db);
        query.setForwardOnly(true);
        if (!query.prepare(e.texto))
            throw errorDelControlador(query.lastError(), nativoEsNumero(), ErrStatement, QString());
        it = m_preparadas.insert(e.texto, query);
    }
    for (int i = 0; i < e.vecesValor; ++i)
        it->bindValue(i, e.valor);
    if (!it->exec()) {
        const QSqlError error = it->lastError();
        // A statement that failed to run is made again next time: some
        // drivers drop it with the error.
        m_preparadas.erase(it);
        throw errorDelControlador(error, nativoEsNumero(), ErrStatement, QString());
    }
    const qlonglong rows = it->numRowsAffected();
    it->finish();
    return rows;
}

std::unique_ptr<Transporte> transporteQtSql(const QString &driver, const QString &connectionName, const QString &entity)
{
    return std::make_unique<TransporteQtSql>(driver, connectionName, entity);
}

} // namespace qvx
