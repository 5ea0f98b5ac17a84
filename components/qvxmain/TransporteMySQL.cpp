// MariaDB and MySQL through Qt's driver (QMARIADB or QMYSQL), which binds
// with the server's prepared statements. The client's connect, read and
// write limits are connect options of the driver. A statement is cancelled
// by KILL QUERY on a second connection of the same settings: the server's
// protocol has no other way.
#include "TransporteQtSql.h"

#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <atomic>
#include <thread>

namespace qvx
{
namespace
{

// The client library's numbers for a connection lost during a query
// (CR_SERVER_LOST, CR_SERVER_LOST_EXTENDED): the query was sent and no
// answer came.
constexpr int perdidaDuranteLaConsulta = 2013;
constexpr int perdidaDuranteLaConsultaExtendida = 2055;

// Asks the server, on a connection of the same settings as connectionName's
// made here on the calling thread, to stop what session id runs; the
// connection's own limits bound each step.
void matarConsulta(const QString &connectionName, qulonglong id)
{
    static std::atomic<int> serial{0};
    const QString name = QStringLiteral("%1-cancelar-%2").arg(connectionName).arg(++serial);
    {
        QSqlDatabase db = QSqlDatabase::cloneDatabase(connectionName, name);
        if (db.isValid() && db.open()) {
            QSqlQuery query(db);
            query.exec(QStringLiteral("KILL QUERY %1").arg(id));
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

class TransporteMySQL final : public TransporteQtSql
{
public:
    TransporteMySQL(QString driver, QString connectionName, QString entity)
        : TransporteQtSql(std::move(driver), std::move(connectionName), std::move(entity))
    {
    }

    std::shared_ptr<const Perfil> perfilPrevio() const override { return perfilMySQLoMariaDB(); }

    void interrumpir() override
    {
        const qulonglong id = m_sesion.load();
        if (id == 0)
            return;
        // Connecting to a server that does not answer must not hold the
        // caller.
        std::thread([name = connectionName(), id] { matarConsulta(name, id); }).detach();
    }

    bool errorDeEnlace(const automation::AutomationError &e) const override
    {
        return e.number() == perdidaDuranteLaConsulta || e.number() == perdidaDuranteLaConsultaExtendida;
    }

protected:
    // The session's id, which KILL QUERY names.
    void alAbrir() override
    {
        QString id;
        bool ok = false;
        if (consulta(QStringLiteral("SELECT CONNECTION_ID()"), &id, nullptr))
            m_sesion = id.toULongLong(&ok);
        if (!ok)
            m_sesion = 0;
    }

    QString opcionesDeConexion(const Parametros &p, const Perfil *perfil) const override
    {
        QStringList parts;
        if (!p.options.trimmed().isEmpty())
            parts << p.options.trimmed();
        // The client's read and write limits bound a server that stops
        // answering; the profile leaves the server's own statement limit
        // time to answer first.
        const int io = perfil ? perfil->limiteDelCliente(p) : 0;
        parts << QStringLiteral("MYSQL_OPT_CONNECT_TIMEOUT=%1").arg(p.timeoutConexion)
              << QStringLiteral("MYSQL_OPT_READ_TIMEOUT=%1").arg(io)
              << QStringLiteral("MYSQL_OPT_WRITE_TIMEOUT=%1").arg(io);
        return parts.join(QLatin1Char(';'));
    }

private:
    std::atomic<qulonglong> m_sesion{0};
};

} // namespace

std::unique_ptr<Transporte> transporteMySQL(const QString &driver, const QString &connectionName, const QString &entity)
{
    return std::make_unique<TransporteMySQL>(driver, connectionName, entity);
}

} // namespace qvx
