// A removal's nineteen deletions on a PostgreSQL connection that the
// component opens with libpq: sent as one pipeline, each on its own sync,
// each handed back in order with its rows once committed. Driven on the
// component's own classes (the transport, the profile, the channel that
// builds each statement), against the real server of the test library: the
// value bound (quotes, backslashes, characters beyond the BMP), the exact
// comparison under citext, a failed deletion in the middle that leaves the
// rest committed, the read-back that refuses a session whose settings are
// not what was asked, and a backend stopped in the middle of the batch.
#include "SesionDirecta.h"
#include "support/ClearanceDb.h"
#include "support/Fixture.h"
#include "support/Qvx.h"

#include "Borrado.h"
#include "Conexion.h"
#include "Errores.h"
#include "Parametros.h"
#include "Perfil.h"
#include "Transporte.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QRegularExpression>
#include <QtSql/QSqlQuery>
#include <QtTest/QTest>

#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <signal.h>

using namespace tqvtest;
using automation::AutomationError;

namespace
{

const QString despacho = QStringLiteral("24001IC04000123K");
const QString entidad = QStringLiteral("HISTORIAL");

// A connection opened and set up as the component opens it.
struct Sesion : SesionDirecta {
    explicit Sesion(const ClearanceDb &db) : SesionDirecta(db, entidad, QStringLiteral("tuberia")) {}
};

// What one deletion of the batch answered.
struct Respuesta {
    std::size_t indice = 0;
    qlonglong filas = -1;
    int numero = 0; // the error's number; 0 when it deleted
    QString texto;
};

// The removal's nineteen deletions of valor, parsed as the component parses
// each statement.
std::vector<qvx::Borrado> borrados(const qvx::Canal &canal, const QString &valor)
{
    std::vector<qvx::Borrado> lista;
    QString quoted = valor;
    quoted.replace(QLatin1Char('\''), QStringLiteral("''"));
    for (const Tabla &t : tablas())
        lista.push_back(canal.leer(QStringLiteral("DELETE FROM %1 WHERE %2 = '%3'").arg(t.tabla, t.columna, quoted)));
    return lista;
}

// Runs the batch and gathers what it handed back, in the order it came.
std::vector<Respuesta> enviarTodos(qvx::Canal &canal, const std::vector<qvx::Borrado> &lista)
{
    std::vector<Respuesta> answers;
    canal.borrarTodos(lista, false, [&](std::size_t i, qvx::Resultado r) {
        Respuesta a{i, r.filas, 0, {}};
        if (r.error) {
            try {
                std::rethrow_exception(r.error);
            } catch (const AutomationError &e) {
                a.numero = e.number();
                a.texto = e.description();
                a.filas = -1;
            }
        }
        answers.push_back(a);
    });
    return answers;
}

// The answers came once each, in order.
bool enOrden(const std::vector<Respuesta> &answers)
{
    if (answers.size() != std::size_t(tablas().size()))
        return false;
    for (std::size_t i = 0; i < answers.size(); ++i)
        if (answers[i].indice != i)
            return false;
    return true;
}

// The client backends on the case's database other than the caller's own.
QList<qlonglong> backends(ClearanceDb &db)
{
    QList<qlonglong> pids;
    QSqlQuery q(db.db());
    q.exec(QStringLiteral("SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
                          "pg_backend_pid() AND backend_type = 'client backend'"));
    while (q.next())
        pids << q.value(0).toLongLong();
    return pids;
}

} // namespace

class TestTuberia : public QObject
{
    Q_OBJECT

private slots:
    void borraConElValorLigado_data();
    void borraConElValorLigado();
    void rechazaElTextoMalFormado_data();
    void rechazaElTextoMalFormado();
    void comparaExactoBajoCitext();
    void unoQueFallaDejaSeguirALosDemas_data();
    void unoQueFallaDejaSeguirALosDemas();
    void laLecturaDeLosAjustesDetieneLaConexion();
    void unAjusteDistintoCierraTodoElLote_data();
    void unAjusteDistintoCierraTodoElLote();
    void servidorDetenidoEnMedio();
};

// Each value deletes its own rows in every table and no other dispatch's:
// a quote, a backslash (a literal of a session without standard strings
// would read it as an escape) and a character beyond the BMP all reach the
// server as they were typed, apart from the statement.
void TestTuberia::borraConElValorLigado_data()
{
    QTest::addColumn<QString>("valor");
    QTest::newRow("número") << despacho;
    QTest::newRow("comillas") << QStringLiteral("24001IC0'400123K");
    QTest::newRow("barra invertida") << QStringLiteral("24001IC0\\'00123K");
    QTest::newRow("fuera del BMP") << QStringLiteral("24001IC0\U0001F600000123K");
}

void TestTuberia::borraConElValorLigado()
{
    QFETCH(QString, valor);
    TQV_OPEN_DB(db, Engine::PostgreSQL);
    QVERIFY(db.seed(valor, [](int i) { return i % 3 + 1; }));
    const QString ajeno = despacho == valor ? otroDespacho : despacho;
    QVERIFY(db.seed(ajeno, [](int) { return 2; }));
    Sesion s(db);
    QVERIFY2(s.error.isEmpty(), qPrintable(s.error));
    const std::vector<Respuesta> answers = enviarTodos(*s.canal, borrados(*s.canal, valor));
    QVERIFY(enOrden(answers));
    for (std::size_t i = 0; i < answers.size(); ++i) {
        QVERIFY2(answers[i].numero == 0, qPrintable(answers[i].texto));
        QCOMPARE(answers[i].filas, qlonglong(i % 3 + 1));
    }
    // Gone for good, as another connection sees it; the bystanders stay.
    for (qlonglong n : db.counts(valor))
        QCOMPARE(n, 0);
    for (qlonglong n : db.counts(ajeno))
        QCOMPARE(n, 2);
}

// A NUL or half a UTF-16 character never reaches the wire: the statement is
// refused before the batch is made.
void TestTuberia::rechazaElTextoMalFormado_data()
{
    QTest::addColumn<QString>("valor");
    QTest::newRow("carácter nulo") << QStringLiteral("24001IC0") + QChar(0) + QStringLiteral("4000123K");
    QTest::newRow("sustituto suelto") << QStringLiteral("24001IC0") + QChar(0xD800) + QStringLiteral("4000123K");
}

void TestTuberia::rechazaElTextoMalFormado()
{
    QFETCH(QString, valor);
    TQV_OPEN_DB(db, Engine::PostgreSQL);
    QVERIFY(db.seed(despacho, 1));
    Sesion s(db);
    QVERIFY2(s.error.isEmpty(), qPrintable(s.error));
    const std::optional<AutomationError> e = errorOf([&] { borrados(*s.canal, valor); });
    QVERIFY(e);
    QCOMPARE(e->number(), int(qvx::ErrMalformedText));
    for (qlonglong n : db.counts(despacho))
        QCOMPARE(n, 1);
}

// Under a case-insensitive key column the typed number deletes its own rows
// and leaves the same number in small letters.
void TestTuberia::comparaExactoBajoCitext()
{
    TQV_OPEN_DB(db, Engine::PostgreSQL);
    QString why;
    QVERIFY2(db.exec(QStringLiteral("CREATE EXTENSION IF NOT EXISTS citext"), &why), qPrintable(why));
    for (const Tabla &t : tablas())
        QVERIFY2(db.exec(QStringLiteral("ALTER TABLE %1 ALTER COLUMN %2 TYPE citext").arg(t.tabla, t.columna), &why),
                 qPrintable(why));
    const QString pequeñas = despacho.toLower();
    QVERIFY(db.seed(despacho, 1));
    QVERIFY(db.seed(pequeñas, 1));
    Sesion s(db);
    QVERIFY2(s.error.isEmpty(), qPrintable(s.error));
    const std::vector<Respuesta> answers = enviarTodos(*s.canal, borrados(*s.canal, despacho));
    QVERIFY(enOrden(answers));
    for (const Respuesta &a : answers)
        QVERIFY2(a.numero == 0 && a.filas == 1, qPrintable(a.texto));
    // Counted as text, whose comparison is exact: the citext column's own
    // would count both.
    for (const Tabla &t : tablas()) {
        const QString exacto = QStringLiteral("SELECT count(*) FROM %1 WHERE %2::text = '%3'");
        QCOMPARE(db.scalar(exacto.arg(t.tabla, t.columna, despacho)), 0);
        QCOMPARE(db.scalar(exacto.arg(t.tabla, t.columna, pequeñas)), 1);
    }
}

// A deletion that the server refuses gets its own error, with its SQLSTATE;
// the deletions before and after it are committed.
void TestTuberia::unoQueFallaDejaSeguirALosDemas_data()
{
    QTest::addColumn<QString>("falla"); // what makes the table's deletion fail
    QTest::addColumn<QString>("sqlstate");
    QTest::newRow("tabla que falta") << QStringLiteral("DROP TABLE <tabla>") << QStringLiteral("42P01");
    QTest::newRow("permiso denegado") << QStringLiteral("REVOKE DELETE ON <tabla> FROM <rol>")
                                      << QStringLiteral("42501");
}

void TestTuberia::unoQueFallaDejaSeguirALosDemas()
{
    QFETCH(QString, falla);
    QFETCH(QString, sqlstate);
    TQV_OPEN_DB(db, Engine::PostgreSQL);
    QVERIFY(db.seed(despacho, 2));
    const int medio = 9;
    const QString tabla = tablas().at(medio).tabla;
    QString why;
    // A role of the case's own, not a superuser, so that a permission it
    // lacks is refused.
    const QString rol = db.serverDatabase() + QStringLiteral("_rol");
    QVERIFY2(db.exec(QStringLiteral("CREATE ROLE %1 LOGIN").arg(rol), &why), qPrintable(why));
    QVERIFY2(db.exec(QStringLiteral("GRANT SELECT, DELETE ON ALL TABLES IN SCHEMA public TO %1").arg(rol), &why),
             qPrintable(why));
    QVERIFY2(
        db.exec(QString(falla).replace(QStringLiteral("<tabla>"), tabla).replace(QStringLiteral("<rol>"), rol), &why),
        qPrintable(why));
    QString section = db.section();
    section.replace(QRegularExpression(QStringLiteral("(?m)^user=.*$")), QStringLiteral("user=") + rol);
    db.writeIni(QStringLiteral("[HISTORIAL]\n") + section);
    std::vector<Respuesta> answers;
    {
        Sesion s(db);
        QVERIFY2(s.error.isEmpty(), qPrintable(s.error));
        answers = enviarTodos(*s.canal, borrados(*s.canal, despacho));
    }
    db.exec(QStringLiteral("DROP OWNED BY %1").arg(rol));
    db.exec(QStringLiteral("DROP ROLE %1").arg(rol));
    QVERIFY(enOrden(answers));
    for (std::size_t i = 0; i < answers.size(); ++i) {
        if (int(i) == medio) {
            QCOMPARE(answers[i].numero, int(qvx::ErrStatement));
            QVERIFY2(answers[i].texto.contains(QStringLiteral("(%1)").arg(sqlstate)), qPrintable(answers[i].texto));
            continue;
        }
        QVERIFY2(answers[i].numero == 0, qPrintable(answers[i].texto));
        QCOMPARE(answers[i].filas, 2);
        QCOMPARE(db.count(tablas().at(int(i)).tabla, tablas().at(int(i)).columna, despacho), 0);
    }
    if (falla.startsWith(QLatin1String("REVOKE")))
        QCOMPARE(db.count(tabla, tablas().at(medio).columna, despacho), 2);
}

// The settings come in the start-up packet and one query reads them back
// before any deletion: a database whose own functions answer for the
// server's (its search path puts them first) is refused there, through the
// component as the removal reaches it, and nothing is deleted.
void TestTuberia::laLecturaDeLosAjustesDetieneLaConexion()
{
    TQV_OPEN_DB(db, Engine::PostgreSQL);
    QVERIFY(db.seed(despacho, 1));
    QString why;
    QVERIFY2(db.exec(QStringLiteral("CREATE FUNCTION public.current_setting(text) RETURNS text LANGUAGE sql AS "
                                    "$$ SELECT 'off'::text $$"),
                     &why),
             qPrintable(why));
    QVERIFY2(db.exec(QStringLiteral("ALTER DATABASE %1 SET search_path = public, pg_catalog").arg(db.serverDatabase()),
                     &why),
             qPrintable(why));
    automation::ObjectPtr qvx = newQvx();
    TQV_TRY(qvx->call(QStringLiteral("LoadParameters"), {}));
    const std::optional<AutomationError> e = errorOf([&] {
        ejecutar(*qvx, QStringLiteral("DELETE FROM %1 WHERE %2 = '%3'")
                           .arg(tablas().at(0).tabla, tablas().at(0).columna, despacho));
    });
    QVERIFY(e);
    QCOMPARE(e->number(), int(qvx::ErrLiteralMode));
    for (qlonglong n : db.counts(despacho))
        QCOMPARE(n, 1);
}

// A session whose start-up packet gives it a setting other than the one the
// read-back expects (PGOPTIONS, which goes in the packet ahead of ours): the
// read-back goes in the batch's own pipeline (or before the first deletion
// sent one at a time), and every deletion of it is
// answered with the read-back's error, never the server's refusal of a
// read-only session, and deletes nothing. The session stays shut for a
// second batch.
void TestTuberia::unAjusteDistintoCierraTodoElLote_data()
{
    QTest::addColumn<QString>("opciones");
    QTest::addColumn<QString>("funcion");
    QTest::addColumn<bool>("unoAUno");
    const QString ruta = QStringLiteral("-c search_path=public,pg_catalog");
    const QString propia = QStringLiteral(
        "CREATE FUNCTION public.current_setting(text) RETURNS text LANGUAGE sql AS $$ SELECT 'on'::text $$");
    for (const bool uno : {false, true}) {
        const char *como = uno ? "uno a uno" : "tubería";
        QTest::addRow("esquema antes de pg_catalog, %s", como) << ruta << QString() << uno;
        QTest::addRow("funciones propias delante, %s", como) << ruta << propia << uno;
    }
}

void TestTuberia::unAjusteDistintoCierraTodoElLote()
{
    QFETCH(QString, opciones);
    QFETCH(QString, funcion);
    QFETCH(bool, unoAUno);
    TQV_OPEN_DB(db, Engine::PostgreSQL);
    QVERIFY(db.seed(despacho, 1));
    QString why;
    if (!funcion.isEmpty())
        QVERIFY2(db.exec(funcion, &why), qPrintable(why));
    const QByteArray antes = qgetenv("PGOPTIONS");
    qputenv("PGOPTIONS", opciones.toUtf8());
    Sesion s(db);
    if (antes.isNull())
        qunsetenv("PGOPTIONS");
    else
        qputenv("PGOPTIONS", antes);
    QVERIFY2(s.error.isEmpty(), qPrintable(s.error));
    const std::vector<qvx::Borrado> lista = borrados(*s.canal, despacho);
    for (int vez = 0; vez < 2; ++vez) {
        std::vector<Respuesta> got;
        if (unoAUno) {
            // Each deletion through the one-at-a-time path, which reads the
            // settings back before the first.
            for (std::size_t i = 0; i < lista.size(); ++i) {
                Respuesta a{i, -1, 0, {}};
                try {
                    a.filas = s.canal->borrar(lista[i]);
                } catch (const AutomationError &e) {
                    a.numero = e.number();
                    a.texto = e.description();
                }
                got.push_back(a);
            }
        } else {
            got = enviarTodos(*s.canal, lista);
        }
        QVERIFY(enOrden(got));
        for (const Respuesta &r : got) {
            QCOMPARE(r.numero, int(qvx::ErrLiteralMode));
            QVERIFY2(r.texto.contains(QLatin1String("public")) && !r.texto.contains(QLatin1String("25006")),
                     qPrintable(r.texto));
        }
    }
    for (qlonglong n : db.counts(despacho))
        QCOMPARE(n, 1);
}

// A backend that stops answering in the middle of the batch (SIGSTOP while
// its deletion waits on a lock): the cancel returns at once, the cut ends
// the wait, the deletions answered before it stand, and each one sent and not
// answered is of unknown outcome (5015), naming its table. Nothing hangs and
// the connection leaves no backend behind.
void TestTuberia::servidorDetenidoEnMedio()
{
    TQV_OPEN_DB(db, Engine::PostgreSQL);
    QVERIFY(db.seed(despacho, 1));
    const int medio = 7;
    const Tabla bloqueada = tablas().at(medio);
    auto otra = db.direct();
    QVERIFY2(otra->ok(), qPrintable(otra->error()));
    QVERIFY(otra->db().transaction());
    QString why;
    QVERIFY2(otra->exec(QStringLiteral("LOCK TABLE %1 IN ACCESS EXCLUSIVE MODE").arg(bloqueada.tabla), &why),
             qPrintable(why));

    auto s = std::make_unique<Sesion>(db);
    QVERIFY2(s->error.isEmpty(), qPrintable(s->error));
    const std::vector<qvx::Borrado> lista = borrados(*s->canal, despacho);
    auto answers = std::async(std::launch::async, [&] { return enviarTodos(*s->canal, lista); });

    // The batch's backend, once its deletion waits on the lock.
    qlonglong pid = 0;
    QElapsedTimer waited;
    waited.start();
    while (pid == 0 && waited.elapsed() < 20000) {
        QSqlQuery q(db.db());
        q.exec(QStringLiteral("SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND "
                              "wait_event_type = 'Lock' AND query LIKE 'DELETE FROM %1 %'")
                   .arg(bloqueada.tabla));
        if (q.next())
            pid = q.value(0).toLongLong();
        else
            QTest::qWait(20);
    }
    QVERIFY2(pid > 0, "la sentencia de la tabla bloqueada no llegó a esperar el bloqueo");
    QCOMPARE(::kill(pid_t(pid), SIGSTOP), 0);

    QElapsedTimer cancel;
    cancel.start();
    s->transporte->interrumpir();
    QVERIFY(cancel.elapsed() < 1000);
    QCOMPARE(answers.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
    s->transporte->cortar();
    const bool ended = answers.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    ::kill(pid_t(pid), SIGCONT);
    otra->db().rollback();
    QVERIFY2(ended, "la espera de la tubería no terminó tras cortar la conexión");
    const std::vector<Respuesta> got = answers.get();
    QVERIFY(enOrden(got));
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (int(i) < medio) {
            QVERIFY2(got[i].numero == 0 && got[i].filas == 1, qPrintable(got[i].texto));
            QCOMPARE(db.count(tablas().at(int(i)).tabla, tablas().at(int(i)).columna, despacho), 0);
        } else {
            QCOMPARE(got[i].numero, int(qvx::ErrOutcomeUnknown));
            QVERIFY2(got[i].texto.contains(tablas().at(int(i)).tabla), qPrintable(got[i].texto));
        }
    }
    s.reset();
    // The stopped backend, let go, finds its client gone and ends.
    waited.restart();
    while (backends(db).contains(pid) && waited.elapsed() < 20000)
        QTest::qWait(50);
    QVERIFY(!backends(db).contains(pid));
}

QTEST_GUILESS_MAIN(TestTuberia)
#include "tst_tuberia.moc"
