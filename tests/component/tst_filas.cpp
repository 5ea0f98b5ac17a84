// The rows a removal's deletions remove, kept by the transport as the engine
// gave them: on SQLite (a real file) and on PostgreSQL through libpq's
// pipeline (the real server of the test library). Each kept row is compared
// value by value with the row as a separate connection read it before the
// removal, and the kept rows of a table holding every kind of value the
// clearance schema uses (and more: numeric at full precision, timestamptz
// with an offset, bytea with NUL and 0xFF, text beyond the BMP, NULL beside
// empty) are written back into a copy of the table and found equal there.
// Driven on the component's own classes, as tst_tuberia drives them.
#include "SesionDirecta.h"
#include "support/ClearanceDb.h"
#include "support/Fixture.h"
#include "support/Servers.h"

#include "Borrado.h"
#include "Conexion.h"
#include "Errores.h"
#include "Parametros.h"
#include "Perfil.h"
#include "Transporte.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>
#include <QtTest/QTest>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include <signal.h>

using namespace tqvtest;
using automation::AutomationError;

namespace
{

const QString despacho = QStringLiteral("24001IC04000123K");
const QString entidad = QStringLiteral("HISTORIAL");
const QString tablaTipos = QStringLiteral("FILAS_TIPOS");

using Filas = std::vector<std::vector<qvx::Valor>>;

// A connection opened and set up as the component opens it.
struct Sesion : SesionDirecta {
    explicit Sesion(const ClearanceDb &db) : SesionDirecta(db, entidad, QStringLiteral("filas")) {}
};

// What one deletion handed back.
struct Respuesta {
    std::size_t indice = 0;
    qlonglong filas = -1;
    int numero = 0;
    QString texto;
    std::optional<qvx::FilasGuardadas> guardadas;
    bool completo = false;
    bool confirmadaAntes = false;
};

// Each table of the run with its key column: the removal's nineteen, then
// the table of every type.
QList<Tabla> tablasDelCaso()
{
    QList<Tabla> list = tablas();
    list << Tabla{tablaTipos, QStringLiteral("IDN_DESPACHO")};
    return list;
}

// The removal's deletions of valor, each statement read by the channel as
// the component reads it, then put on the wire as the channel puts it, with
// the rows kept when guardar.
// unoAUno: through the way every wire has, one deletion at a time, as
// libpq goes where it has no pipeline.
std::vector<Respuesta> borrar(Sesion &s, const QString &valor, bool guardar,
                              const std::function<void(std::size_t)> &trasCada = {}, bool unoAUno = false)
{
    QString quoted = valor;
    quoted.replace(QLatin1Char('\''), QStringLiteral("''"));
    std::vector<qvx::Envio> envios;
    std::vector<QString> nombres;
    for (const Tabla &t : tablasDelCaso()) {
        const qvx::Borrado b =
            s.canal->leer(QStringLiteral("DELETE FROM %1 WHERE %2 = '%3'").arg(t.tabla, t.columna, quoted));
        const qvx::Condicion c = s.perfil->condicionExacta(b.columna, s.transporte->marcadores());
        envios.push_back(qvx::Envio{QStringLiteral("DELETE FROM %1 WHERE %2").arg(b.tabla, c.texto), b.valor,
                                    c.vecesValor, guardar});
        nombres.push_back(b.tabla);
    }
    std::vector<Respuesta> answers;
    const qvx::Entrega entrega = [&](std::size_t i, qvx::Resultado r) {
        Respuesta a{i, r.filas, 0, {}, std::move(r.guardadas), r.completo, r.confirmadaAntes};
        if (r.error) {
            try {
                std::rethrow_exception(r.error);
            } catch (const AutomationError &e) {
                a.numero = e.number();
                a.texto = e.description();
            }
        }
        answers.push_back(std::move(a));
        if (trasCada)
            trasCada(i);
    };
    if (unoAUno)
        s.transporte->qvx::Transporte::enviarTodos(envios, nombres, *s.perfil, entrega);
    else
        s.transporte->enviarTodos(envios, nombres, *s.perfil, entrega);
    return answers;
}

bool enOrden(const std::vector<Respuesta> &answers)
{
    if (answers.size() != std::size_t(tablasDelCaso().size()))
        return false;
    for (std::size_t i = 0; i < answers.size(); ++i)
        if (answers[i].indice != i)
            return false;
    return true;
}

// The table of every type, its rows of valor and one of another dispatch.
// PostgreSQL's literals name the types; SQLite keeps what its affinities
// make of the same text (a NUMERIC column's long decimal as a REAL).
bool crearTablaDeTipos(ClearanceDb &db, const QString &valor, QString *why, bool insensible = false)
{
    const bool pg = isPostgres(db.engine());
    const QString ddl = pg ? QStringLiteral("CREATE TABLE FILAS_TIPOS (IDN_DESPACHO VARCHAR(16) NOT NULL, CANTIDAD "
                                            "INTEGER, IMPORTE DECIMAL(15,2), PESO_BRUTO DECIMAL(15,3), PRECISO "
                                            "NUMERIC(40,20), MOMENTO TIMESTAMPTZ, FECHA DATE, DATOS BYTEA, TEXTO TEXT, "
                                            "DOBLE DOUBLE PRECISION, GRANDE BIGINT)")
                           : QStringLiteral("CREATE TABLE FILAS_TIPOS (IDN_DESPACHO VARCHAR(16) NOT NULL, CANTIDAD "
                                            "INTEGER, IMPORTE DECIMAL(15,2), PESO_BRUTO DECIMAL(15,3), PRECISO "
                                            "NUMERIC(40,20), MOMENTO TIMESTAMP, FECHA DATE, DATOS BLOB, TEXTO TEXT, "
                                            "DOBLE REAL, GRANDE BIGINT)");
    if (!db.exec(ddl, why))
        return false;
    // A key whose own comparison ignores case.
    if (insensible) {
        if (pg && (!db.exec(QStringLiteral("CREATE EXTENSION IF NOT EXISTS citext"), why) ||
                   !db.exec(QStringLiteral("ALTER TABLE FILAS_TIPOS ALTER COLUMN IDN_DESPACHO TYPE citext"), why)))
            return false;
        if (!pg && (!db.exec(QStringLiteral("ALTER TABLE FILAS_TIPOS RENAME TO FILAS_TIPOS_0"), why) ||
                    !db.exec(QString(ddl).replace(QStringLiteral("VARCHAR(16) NOT NULL"),
                                                  QStringLiteral("VARCHAR(16) NOT NULL COLLATE NOCASE")),
                             why) ||
                    !db.exec(QStringLiteral("DROP TABLE FILAS_TIPOS_0"), why)))
            return false;
    }
    const QString bytes = pg ? QStringLiteral("'\\x00ff00'::bytea") : QStringLiteral("x'00ff00'");
    const QString vacio = pg ? QStringLiteral("''::bytea") : QStringLiteral("x''");
    const QStringList filas = {
        QStringLiteral("7, 1234567890123.45, -0.001, 12345678901234567890.12345678901234567890, "
                       "'2024-02-29 23:59:59.123456+05:45', '2024-02-29', %1, 'ñ\U0001F600 \"dos\" \\ y ''una''', "
                       "0.30000000000000004, 9223372036854775807")
            .arg(bytes),
        QStringLiteral("NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL"),
        QStringLiteral("0, 0, 0, 0, '1999-12-31 00:00:00-03:30', '0001-01-01', %1, '', -1e-300, "
                       "-9223372036854775808")
            .arg(vacio),
    };
    QSqlQuery q(db.db());
    for (const QString &values : filas) {
        if (!q.prepare(QStringLiteral("INSERT INTO FILAS_TIPOS VALUES (?, %1)").arg(values))) {
            *why = q.lastError().text();
            return false;
        }
        q.addBindValue(valor);
        if (!q.exec()) {
            *why = q.lastError().text();
            return false;
        }
    }
    return db
        .exec(QStringLiteral("INSERT INTO FILAS_TIPOS (IDN_DESPACHO, TEXTO) VALUES ('%1', 'ajena')").arg(otroDespacho),
              why)
        .has_value();
}

// The columns of a table and whether each holds bytes (bytea, or SQLite's
// declared BLOB), read apart from the component.
QList<std::pair<QString, QString>> columnasDe(ClearanceDb &db, const QString &tabla)
{
    QList<std::pair<QString, QString>> columnas;
    QSqlQuery q(db.db());
    if (isPostgres(db.engine())) {
        q.prepare(QStringLiteral("SELECT attname, format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid "
                                 "= to_regclass(?) AND attnum > 0 AND NOT attisdropped ORDER BY attnum"));
        q.addBindValue(tabla);
    } else {
        q.prepare(QStringLiteral("SELECT name, type FROM pragma_table_info(?) ORDER BY cid"));
        q.addBindValue(tabla);
    }
    q.exec();
    while (q.next())
        columnas << std::pair{q.value(0).toString(), q.value(1).toString()};
    return columnas;
}

// A table's one row of every column, by each column's declared type: text
// of its greatest length with characters beyond Latin-1 and the BMP, the
// least INTEGER, the greatest DECIMAL of its scale.
bool sembrarLlenas(ClearanceDb &db, const Tabla &t, const QString &valor, QString *why)
{
    QStringList nombres, valores;
    for (const auto &[nombre, tipo] : columnasDe(db, t.tabla)) {
        nombres << nombre;
        if (nombre.compare(t.columna, Qt::CaseInsensitive) == 0) {
            valores << QStringLiteral("?");
            continue;
        }
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("\\((\\d+)(?:,(\\d+))?\\)")).match(tipo.simplified().remove(' '));
        const int largo = m.hasMatch() ? m.captured(1).toInt() : 0;
        const int escala = m.hasMatch() ? m.captured(2).toInt() : 0;
        if (tipo.contains(QLatin1String("char"), Qt::CaseInsensitive))
            valores << QStringLiteral("'%1'").arg(
                (QStringLiteral("ñ\U0001F600") + QString(largo, QLatin1Char('x'))).left(largo + 1));
        else if (tipo.contains(QLatin1String("int"), Qt::CaseInsensitive))
            valores << QStringLiteral("-2147483648");
        else
            valores << QStringLiteral("%1.%2").arg(QString(largo - escala, QLatin1Char('9')),
                                                   QString(escala, QLatin1Char('9')));
    }
    QSqlQuery q(db.db());
    if (!q.prepare(QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                       .arg(t.tabla, nombres.join(QLatin1Char(',')), valores.join(QLatin1Char(','))))) {
        *why = q.lastError().text();
        return false;
    }
    q.addBindValue(valor);
    if (!q.exec()) {
        *why = t.tabla + QStringLiteral(": ") + q.lastError().text();
        return false;
    }
    return true;
}

// The rows of valor in t as a separate connection reads them before the
// removal, each value in the form the kept rows promise: on PostgreSQL the
// server's text in ISO dates and shortest exact floats, a bytea's bytes; on
// SQLite each value in its storage class, a REAL in 17 digits.
Filas antes(ClearanceDb &db, const Tabla &t, const QString &valor)
{
    const bool pg = isPostgres(db.engine());
    QStringList select;
    QList<bool> binaria;
    for (const auto &[nombre, tipo] : columnasDe(db, t.tabla)) {
        const bool bytes = tipo == QLatin1String("bytea") || tipo == QLatin1String("BLOB");
        binaria << bytes;
        if (pg)
            select << (bytes ? nombre : nombre + QStringLiteral("::text"));
        else
            select << QStringLiteral("typeof(%1)").arg(nombre) << nombre;
    }
    QSqlQuery q(db.db());
    if (pg) {
        q.exec(QStringLiteral("SET DateStyle = 'ISO, YMD'"));
        q.exec(QStringLiteral("SET extra_float_digits = 3"));
    }
    q.prepare(QStringLiteral("SELECT %1 FROM %2 WHERE %3 = ?").arg(select.join(QLatin1Char(',')), t.tabla, t.columna));
    q.addBindValue(valor);
    q.exec();
    Filas filas;
    while (q.next()) {
        std::vector<qvx::Valor> fila;
        for (int c = 0; c < binaria.size(); ++c) {
            if (pg) {
                const QVariant v = q.value(c);
                if (v.isNull())
                    fila.push_back({});
                else if (binaria[c])
                    fila.push_back({qvx::Valor::Binario, v.toByteArray()});
                else
                    fila.push_back({qvx::Valor::Texto, v.toString().toUtf8()});
                continue;
            }
            const QString clase = q.value(2 * c).toString();
            const QVariant v = q.value(2 * c + 1);
            if (clase == QLatin1String("null"))
                fila.push_back({});
            else if (clase == QLatin1String("integer"))
                fila.push_back({qvx::Valor::Entero, QByteArray::number(v.toLongLong())});
            else if (clase == QLatin1String("real"))
                fila.push_back({qvx::Valor::Real, QByteArray::number(v.toDouble(), 'g', 17)});
            else if (clase == QLatin1String("blob"))
                fila.push_back({qvx::Valor::Binario, v.toByteArray()});
            else
                fila.push_back({qvx::Valor::Texto, v.toString().toUtf8()});
        }
        filas.push_back(std::move(fila));
    }
    return filas;
}

// The rows in an order of their own, for comparing two readings as sets.
Filas ordenadas(Filas filas)
{
    const auto menor = [](const std::vector<qvx::Valor> &a, const std::vector<qvx::Valor> &b) {
        return std::lexicographical_compare(
            a.begin(), a.end(), b.begin(), b.end(), [](const qvx::Valor &x, const qvx::Valor &y) {
                return std::pair(int(x.clase), x.datos) < std::pair(int(y.clase), y.datos);
            });
    };
    std::sort(filas.begin(), filas.end(), menor);
    return filas;
}

QString mostrar(const Filas &filas)
{
    QStringList out;
    for (const auto &fila : filas) {
        QStringList valores;
        for (const qvx::Valor &v : fila)
            valores << (v.clase == qvx::Valor::Nulo
                            ? QStringLiteral("NULL")
                            : QStringLiteral("%1:%2").arg(int(v.clase)).arg(QString::fromLatin1(v.datos.toHex())));
        out << valores.join(QLatin1Char(' '));
    }
    return out.join(QLatin1Char('\n'));
}

// Writes the kept rows into a copy of the table's shape and answers the
// rows that the copy and the table as it was (copied before the removal)
// do not share; zero when the kept rows put back give the same rows.
std::optional<qlonglong> devolver(ClearanceDb &db, const qvx::FilasGuardadas &g, QString *why)
{
    const bool pg = isPostgres(db.engine());
    if (!db.exec(QStringLiteral("CREATE TABLE FILAS_VUELTA AS SELECT * FROM FILAS_ANTES WHERE 1 = 0"), why))
        return std::nullopt;
    QStringList marcas;
    for (int c = 0; c < g.columnas.size(); ++c)
        marcas << (pg ? QStringLiteral("CAST(? AS %1)").arg(g.tipos.at(c)) : QStringLiteral("?"));
    QSqlQuery q(db.db());
    if (!q.prepare(QStringLiteral("INSERT INTO FILAS_VUELTA (%1) VALUES (%2)")
                       .arg(g.columnas.join(QLatin1Char(',')), marcas.join(QLatin1Char(','))))) {
        *why = q.lastError().text();
        return std::nullopt;
    }
    for (const auto &fila : g.filas) {
        for (const qvx::Valor &v : fila) {
            switch (v.clase) {
            case qvx::Valor::Nulo:
                q.addBindValue(QVariant(QMetaType::fromType<QString>()));
                break;
            case qvx::Valor::Entero:
                q.addBindValue(v.datos.toLongLong());
                break;
            case qvx::Valor::Real:
                q.addBindValue(v.datos.toDouble());
                break;
            case qvx::Valor::Binario:
                q.addBindValue(pg ? QVariant(QStringLiteral("\\x") + QString::fromLatin1(v.datos.toHex()))
                                  : QVariant(v.datos));
                break;
            case qvx::Valor::Texto:
                q.addBindValue(QString::fromUtf8(v.datos));
                break;
            }
        }
        if (!q.exec()) {
            *why = q.lastError().text();
            return std::nullopt;
        }
    }
    // SQLite has no EXCEPT ALL; the rows of the table are distinct, and the
    // counts are compared apart.
    const QString except = pg ? QStringLiteral("EXCEPT ALL") : QStringLiteral("EXCEPT");
    const std::optional<qlonglong> antes = db.scalar(QStringLiteral("SELECT count(*) FROM FILAS_ANTES"), why);
    const std::optional<qlonglong> vuelta = db.scalar(QStringLiteral("SELECT count(*) FROM FILAS_VUELTA"), why);
    const std::optional<qlonglong> distintas =
        db.scalar(QStringLiteral("SELECT count(*) FROM (SELECT * FROM (SELECT * FROM FILAS_ANTES %1 SELECT * FROM "
                                 "FILAS_VUELTA) a UNION ALL SELECT * FROM (SELECT * FROM FILAS_VUELTA %1 SELECT * "
                                 "FROM FILAS_ANTES) b) x")
                      .arg(except),
                  why);
    if (!antes || !vuelta || !distintas)
        return std::nullopt;
    return *distintas + (*antes > *vuelta ? *antes - *vuelta : *vuelta - *antes);
}

} // namespace

class TestFilas : public QObject
{
    Q_OBJECT

private slots:
    void guardaLasFilasTalCual_data();
    void guardaLasFilasTalCual();
    void cuentaLoMismoGuardeONo_data();
    void cuentaLoMismoGuardeONo();
    void laQueFallaNoGuardaNada_data();
    void laQueFallaNoGuardaNada();
    void sinConfirmarNoGuardaNada();
    void muertoAntesDeConfirmarNoBorraNada();
    void guardaSoloLasDelNumeroExacto_data();
    void guardaSoloLasDelNumeroExacto();
    void servidorDetenidoEnMedio();
};

// Every deletion hands back the rows it removed, equal value by value to
// what another connection read before, its count their number; the table
// of every type comes back whole when its kept rows are written back; the
// other dispatch's rows stay.
void TestFilas::guardaLasFilasTalCual_data()
{
    addEngineColumn();
    QTest::addColumn<QString>("valor");
    QTest::addColumn<bool>("ajenos"); // the database's own output settings other than the server's defaults
    QTest::addColumn<bool>("unoAUno");
    for (Engine engine : {Engine::SQLite, Engine::PostgreSQL}) {
        const QString name = engineName(engine);
        QTest::newRow(qPrintable(name + QStringLiteral(" número"))) << engine << despacho << false << false;
        QTest::newRow(qPrintable(name + QStringLiteral(" comillas")))
            << engine << QStringLiteral("24001IC0'400123K") << false << false;
        QTest::newRow(qPrintable(name + QStringLiteral(" fuera del BMP")))
            << engine << QStringLiteral("24001IC0\U0001F600000123K") << false << false;
    }
    QTest::newRow("PostgreSQL salida de la base ajena") << Engine::PostgreSQL << despacho << true << false;
    QTest::newRow("PostgreSQL uno a uno") << Engine::PostgreSQL << QStringLiteral("24001IC0'400123K") << false << true;
    QTest::newRow("PostgreSQL uno a uno, salida ajena") << Engine::PostgreSQL << despacho << true << true;
}

void TestFilas::guardaLasFilasTalCual()
{
    QFETCH(Engine, engine);
    QFETCH(QString, valor);
    QFETCH(bool, ajenos);
    QFETCH(bool, unoAUno);
    TQV_OPEN_DB(db, engine);
    QString why;
    // Dates in another style, floats rounded, bytea escaped: what the
    // database gives each new session unless the transport sets its own.
    if (ajenos)
        for (const char *ajuste : {"DateStyle = 'SQL, DMY'", "extra_float_digits = -3", "bytea_output = 'escape'"})
            QVERIFY2(db.exec(QStringLiteral("ALTER DATABASE %1 SET %2").arg(db.serverDatabase(), QLatin1String(ajuste)),
                             &why),
                     qPrintable(why));
    QVERIFY2(db.seed(valor, [](int i) { return i % 3; }), "seed");
    QVERIFY2(db.seed(otroDespacho, [](int) { return 1; }), "seed");
    for (const Tabla &t : tablas())
        QVERIFY2(sembrarLlenas(db, t, valor, &why), qPrintable(why));
    QVERIFY2(crearTablaDeTipos(db, valor, &why), qPrintable(why));
    QVERIFY2(db.exec(QStringLiteral("CREATE TABLE FILAS_ANTES AS SELECT * FROM FILAS_TIPOS WHERE IDN_DESPACHO <> '%1'")
                         .arg(otroDespacho),
                     &why),
             qPrintable(why));
    const QList<Tabla> list = tablasDelCaso();
    std::vector<Filas> leidas;
    for (const Tabla &t : list)
        leidas.push_back(antes(db, t, valor));

    std::vector<Respuesta> answers;
    {
        Sesion s(db);
        QVERIFY2(s.error.isEmpty(), qPrintable(s.error));
        answers = borrar(s, valor, true, {}, unoAUno);
    }
    QVERIFY(enOrden(answers));
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const Respuesta &a = answers[i];
        const Tabla &t = list.at(int(i));
        QVERIFY2(a.numero == 0, qPrintable(a.texto));
        QVERIFY2(a.guardadas, qPrintable(t.tabla));
        QVERIFY(a.completo);
        // PostgreSQL commits each deletion before its rows leave the server;
        // SQLite only at the step after its last row.
        QCOMPARE(a.confirmadaAntes, isPostgres(engine));
        QCOMPARE(a.filas, qlonglong(leidas[i].size()));
        QCOMPARE(qlonglong(a.guardadas->filas.size()), a.filas);
        QStringList nombres, tipos;
        for (const auto &[nombre, tipo] : columnasDe(db, t.tabla)) {
            nombres << nombre;
            tipos << tipo;
        }
        QCOMPARE(a.guardadas->columnas, nombres);
        QCOMPARE(a.guardadas->tipos, tipos);
        const Filas guardadas = ordenadas(a.guardadas->filas), esperadas = ordenadas(leidas[i]);
        QVERIFY2(guardadas == esperadas, qPrintable(QStringLiteral("%1:\nguardadas\n%2\nleídas antes\n%3")
                                                        .arg(t.tabla, mostrar(guardadas), mostrar(esperadas))));
        QCOMPARE(db.count(t.tabla, t.columna, valor), 0);
        QCOMPARE(db.count(t.tabla, t.columna, otroDespacho), 1);
    }

    const qvx::FilasGuardadas &tipos = *answers.back().guardadas;
    if (isPostgres(engine)) {
        QCOMPARE(tipos.tipos, (QStringList{QStringLiteral("character varying(16)"), QStringLiteral("integer"),
                                           QStringLiteral("numeric(15,2)"), QStringLiteral("numeric(15,3)"),
                                           QStringLiteral("numeric(40,20)"), QStringLiteral("timestamp with time zone"),
                                           QStringLiteral("date"), QStringLiteral("bytea"), QStringLiteral("text"),
                                           QStringLiteral("double precision"), QStringLiteral("bigint")}));
        // The dates in ISO form, the instant with its offset; the numeric in
        // all its digits.
        const QRegularExpression iso(
            QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d(\\.\\d+)?[+-]\\d\\d(:\\d\\d)?$"));
        bool visto = false;
        for (const auto &fila : tipos.filas) {
            if (fila[5].clase == qvx::Valor::Nulo)
                continue;
            QVERIFY2(iso.match(QString::fromUtf8(fila[5].datos)).hasMatch(), fila[5].datos.constData());
            if (fila[4].datos == "12345678901234567890.12345678901234567890")
                visto = true;
        }
        QVERIFY(visto);
    } else {
        QCOMPARE(tipos.tipos.first(), QStringLiteral("VARCHAR(16)"));
        QCOMPARE(tipos.tipos.at(7), QStringLiteral("BLOB"));
    }
    // NUL and 0xFF among the bytes, an empty value apart from NULL.
    QList<QByteArray> datos;
    for (const auto &fila : tipos.filas)
        datos << (fila[7].clase == qvx::Valor::Nulo ? QByteArray("NULL") : fila[7].datos);
    std::sort(datos.begin(), datos.end());
    QCOMPARE(datos, (QList<QByteArray>{QByteArray(""), QByteArray("\x00\xff\x00", 3), QByteArray("NULL")}));
    const std::optional<qlonglong> distintas = devolver(db, tipos, &why);
    QVERIFY2(distintas, qPrintable(why));
    QCOMPARE(*distintas, 0);
}

// Keeping the rows changes neither the counts nor what is deleted; a
// deletion that does not ask keeps nothing.
void TestFilas::cuentaLoMismoGuardeONo_data()
{
    addEngineColumn();
    QTest::addColumn<bool>("guardar");
    for (Engine engine : {Engine::SQLite, Engine::PostgreSQL})
        for (bool guardar : {false, true})
            QTest::newRow(qPrintable(engineName(engine) +
                                     (guardar ? QStringLiteral(" guardando") : QStringLiteral(" sin guardar"))))
                << engine << guardar;
}

void TestFilas::cuentaLoMismoGuardeONo()
{
    QFETCH(Engine, engine);
    QFETCH(bool, guardar);
    TQV_OPEN_DB(db, engine);
    QString why;
    QVERIFY(db.seed(despacho, [](int i) { return i % 4 + 1; }));
    QVERIFY(db.seed(otroDespacho, [](int) { return 2; }));
    QVERIFY2(crearTablaDeTipos(db, despacho, &why), qPrintable(why));
    std::vector<Respuesta> answers;
    {
        Sesion s(db);
        QVERIFY2(s.error.isEmpty(), qPrintable(s.error));
        answers = borrar(s, despacho, guardar);
    }
    QVERIFY(enOrden(answers));
    for (std::size_t i = 0; i + 1 < answers.size(); ++i) {
        QVERIFY2(answers[i].numero == 0, qPrintable(answers[i].texto));
        QCOMPARE(answers[i].filas, qlonglong(i % 4 + 1));
        QCOMPARE(answers[i].guardadas.has_value(), guardar);
        QCOMPARE(db.count(tablas().at(int(i)).tabla, tablas().at(int(i)).columna, otroDespacho), 2);
    }
    QCOMPARE(answers.back().filas, 3);
    for (qlonglong n : db.counts(despacho))
        QCOMPARE(n, 0);
}

// A deletion that fails, at its start (its table is gone) or after some of
// its rows went (a trigger that aborts on one row), keeps nothing and
// leaves its rows; the deletions before and after it keep theirs.
void TestFilas::laQueFallaNoGuardaNada_data()
{
    addEngineColumn();
    QTest::addColumn<bool>("disparador");
    for (Engine engine : {Engine::SQLite, Engine::PostgreSQL}) {
        QTest::newRow(qPrintable(engineName(engine) + QStringLiteral(" tabla que falta"))) << engine << false;
        QTest::newRow(qPrintable(engineName(engine) + QStringLiteral(" disparador que aborta"))) << engine << true;
    }
}

void TestFilas::laQueFallaNoGuardaNada()
{
    QFETCH(Engine, engine);
    QFETCH(bool, disparador);
    TQV_OPEN_DB(db, engine);
    QString why;
    QVERIFY(db.seed(despacho, 3));
    QVERIFY2(crearTablaDeTipos(db, despacho, &why), qPrintable(why));
    const int medio = 9;
    const Tabla t = tablas().at(medio);
    if (!disparador)
        QVERIFY2(db.exec(QStringLiteral("DROP TABLE %1").arg(t.tabla), &why), qPrintable(why));
    else if (isPostgres(engine)) {
        // The second row's deletion aborts it, the first already gone.
        QVERIFY2(db.exec(QStringLiteral("CREATE FUNCTION frenar() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF "
                                        "(SELECT count(*) FROM %1 WHERE %2 = OLD.%2) < 3 THEN RAISE EXCEPTION "
                                        "'frenado'; END IF; RETURN OLD; END $$")
                             .arg(t.tabla, t.columna),
                         &why),
                 qPrintable(why));
        QVERIFY2(db.exec(QStringLiteral("CREATE TRIGGER frenar AFTER DELETE ON %1 FOR EACH ROW EXECUTE FUNCTION "
                                        "frenar()")
                             .arg(t.tabla),
                         &why),
                 qPrintable(why));
    } else {
        QVERIFY2(db.exec(QStringLiteral("CREATE TRIGGER frenar AFTER DELETE ON %1 WHEN (SELECT count(*) FROM %1 WHERE "
                                        "%2 = OLD.%2) < 2 BEGIN SELECT RAISE(ABORT, 'frenado'); END")
                             .arg(t.tabla, t.columna),
                         &why),
                 qPrintable(why));
    }
    std::vector<Respuesta> answers;
    {
        Sesion s(db);
        QVERIFY2(s.error.isEmpty(), qPrintable(s.error));
        answers = borrar(s, despacho, true);
    }
    QVERIFY(enOrden(answers));
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const Respuesta &a = answers[i];
        if (int(i) == medio) {
            QVERIFY2(a.numero != 0, "the failed deletion answered no error");
            QVERIFY(!a.guardadas);
            if (disparador) {
                QVERIFY2(a.texto.contains(QLatin1String("frenado")), qPrintable(a.texto));
                QCOMPARE(db.count(t.tabla, t.columna, despacho), 3);
            }
            continue;
        }
        QVERIFY2(a.numero == 0, qPrintable(a.texto));
        QVERIFY(a.guardadas && a.completo);
        QCOMPARE(a.filas, 3);
        QCOMPARE(qlonglong(a.guardadas->filas.size()), a.filas);
    }
}

// SQLite: a reader's open transaction holds the commit of the first
// deletion, its rows already read; its lock limit runs out at the step that
// would commit it, which rolls it back. It keeps nothing and its rows stay;
// once the reader lets go, the others delete and keep theirs.
void TestFilas::sinConfirmarNoGuardaNada()
{
    TQV_OPEN_DB(db, Engine::SQLite);
    QString why;
    QVERIFY(db.seed(despacho, 2));
    QVERIFY2(crearTablaDeTipos(db, despacho, &why), qPrintable(why));
    db.writeIni(QStringLiteral("[HISTORIAL]\n") + db.section() + QStringLiteral("timeout_bloqueo=1\n"));
    const std::unique_ptr<Direct> lector = db.direct();
    QVERIFY2(lector->ok(), qPrintable(lector->error()));
    QSqlQuery lectura(lector->db());
    QVERIFY(lectura.exec(QStringLiteral("BEGIN")));
    QVERIFY(lectura.exec(QStringLiteral("SELECT count(*) FROM CARATULA_BULTOS")) && lectura.next());
    std::vector<Respuesta> answers;
    {
        Sesion s(db);
        QVERIFY2(s.error.isEmpty(), qPrintable(s.error));
        answers = borrar(s, despacho, true, [&](std::size_t i) {
            if (i == 0) {
                lectura.finish();
                lectura.exec(QStringLiteral("COMMIT"));
            }
        });
    }
    QVERIFY(enOrden(answers));
    const Tabla primera = tablas().first();
    QCOMPARE(answers[0].numero, 5); // SQLite's SQLITE_BUSY
    QVERIFY(!answers[0].guardadas);
    QCOMPARE(db.count(primera.tabla, primera.columna, despacho), 2);
    for (std::size_t i = 1; i < answers.size(); ++i) {
        QVERIFY2(answers[i].numero == 0, qPrintable(answers[i].texto));
        QVERIFY(answers[i].guardadas && answers[i].completo);
        QCOMPARE(qlonglong(answers[i].guardadas->filas.size()), answers[i].filas);
    }
}

// SQLite: the program killed (SIGKILL) while its first deletion, its rows
// read, waits to commit behind a reader. Nothing of it stays: every row is
// where it was, and the removal done again keeps them all.
void TestFilas::muertoAntesDeConfirmarNoBorraNada()
{
#ifdef Q_OS_WIN
    QSKIP("The child is killed with SIGKILL");
#else
    TQV_OPEN_DB(db, Engine::SQLite);
    QString why;
    QVERIFY(db.seed(despacho, 2));
    QVERIFY2(crearTablaDeTipos(db, despacho, &why), qPrintable(why));
    db.writeIni(QStringLiteral("[HISTORIAL]\n") + db.section() + QStringLiteral("timeout_bloqueo=60\n"));
    const QList<qlonglong> antes = db.counts(despacho);
    const std::unique_ptr<Direct> lector = db.direct();
    QVERIFY2(lector->ok(), qPrintable(lector->error()));
    {
        QSqlQuery lectura(lector->db());
        QVERIFY(lectura.exec(QStringLiteral("BEGIN")));
        QVERIFY(lectura.exec(QStringLiteral("SELECT count(*) FROM CARATULA_BULTOS")) && lectura.next());
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QVXMAIN_INI"), db.iniPath());
        env.insert(QStringLiteral("TQV_GUARDAR_FILAS"), QStringLiteral("1"));
        child.setProcessEnvironment(env);
        child.start(QStringLiteral(QVX_TUBERIA), {despacho});
        QVERIFY2(child.waitForStarted(), qPrintable(child.errorString()));
        // The deletion has made its journal and waits for the reader.
        const QString journal = db.dbPath() + QStringLiteral("-journal");
        QElapsedTimer waited;
        waited.start();
        while (!QFile::exists(journal) && waited.elapsed() < 20000 && child.state() == QProcess::Running)
            QTest::qWait(20);
        QVERIFY2(QFile::exists(journal), child.readAllStandardError().constData());
        QTest::qWait(200);
        QCOMPARE(child.state(), QProcess::Running);
        QVERIFY(child.readAllStandardOutput().isEmpty());
        child.kill();
        QVERIFY(child.waitForFinished(10000));
        lectura.finish();
        QVERIFY(lectura.exec(QStringLiteral("COMMIT")));
    }
    QCOMPARE(db.counts(despacho), antes);
    // The removal done again keeps every row, and the journal the killed
    // one left (never made hot: SQLite ignores it) goes with its commit.
    db.writeIni(QStringLiteral("[HISTORIAL]\n") + db.section());
    std::vector<Respuesta> answers;
    {
        Sesion s(db);
        QVERIFY2(s.error.isEmpty(), qPrintable(s.error));
        answers = borrar(s, despacho, true);
    }
    QVERIFY(enOrden(answers));
    for (int i = 0; i < antes.size(); ++i) {
        QVERIFY2(answers[std::size_t(i)].numero == 0, qPrintable(answers[std::size_t(i)].texto));
        QVERIFY(answers[std::size_t(i)].guardadas && answers[std::size_t(i)].completo);
        QCOMPARE(answers[std::size_t(i)].filas, antes.at(i));
    }
    QVERIFY(!QFile::exists(db.dbPath() + QStringLiteral("-journal")));
#endif
}

// Under a key column that ignores case, the number keeps the rows of its
// own and none of the same number in small letters, which stay.
void TestFilas::guardaSoloLasDelNumeroExacto_data()
{
    addEngineColumn();
    QTest::newRow("SQLite NOCASE") << Engine::SQLite;
    QTest::newRow("PostgreSQL citext") << Engine::PostgreSQL;
}

void TestFilas::guardaSoloLasDelNumeroExacto()
{
    QFETCH(Engine, engine);
    TQV_OPEN_DB(db, engine);
    QString why;
    const QString pequeñas = despacho.toLower();
    QVERIFY2(crearTablaDeTipos(db, despacho, &why, true), qPrintable(why));
    QVERIFY2(
        db.exec(QStringLiteral("INSERT INTO FILAS_TIPOS (IDN_DESPACHO, TEXTO) VALUES ('%1', 'pequeñas')").arg(pequeñas),
                &why),
        qPrintable(why));
    std::vector<Respuesta> answers;
    {
        Sesion s(db);
        QVERIFY2(s.error.isEmpty(), qPrintable(s.error));
        answers = borrar(s, despacho, true);
    }
    QVERIFY(enOrden(answers));
    const Respuesta &a = answers.back();
    QVERIFY2(a.numero == 0, qPrintable(a.texto));
    QVERIFY(a.guardadas && a.completo);
    QCOMPARE(a.filas, 3);
    for (const auto &fila : a.guardadas->filas)
        QCOMPARE(fila[0].datos, despacho.toUtf8());
    const QString exacto = isPostgres(engine)
                               ? QStringLiteral("SELECT count(*) FROM FILAS_TIPOS WHERE IDN_DESPACHO::text = '%1'")
                               : QStringLiteral("SELECT count(*) FROM FILAS_TIPOS WHERE IDN_DESPACHO = '%1' COLLATE "
                                                "BINARY");
    QCOMPARE(db.scalar(exacto.arg(pequeñas)), 1);
    QCOMPARE(db.scalar(exacto.arg(despacho)), 0);
}

// PostgreSQL: the batch's backend stopped (SIGSTOP) while a deletion waits
// on a lock, the rows kept: the cancel returns, the cut ends the wait; the
// deletions answered before it keep their rows, and each one sent and not
// answered is of unknown outcome with no rows, since none came. Nothing
// hangs.
void TestFilas::servidorDetenidoEnMedio()
{
    TQV_OPEN_DB(db, Engine::PostgreSQL);
    QVERIFY(db.seed(despacho, 1));
    QString why;
    QVERIFY2(crearTablaDeTipos(db, despacho, &why), qPrintable(why));
    const int medio = 7;
    const Tabla bloqueada = tablas().at(medio);
    auto otra = db.direct();
    QVERIFY2(otra->ok(), qPrintable(otra->error()));
    QVERIFY(otra->db().transaction());
    QVERIFY2(otra->exec(QStringLiteral("LOCK TABLE %1 IN ACCESS EXCLUSIVE MODE").arg(bloqueada.tabla), &why),
             qPrintable(why));

    auto s = std::make_unique<Sesion>(db);
    QVERIFY2(s->error.isEmpty(), qPrintable(s->error));
    auto answers = std::async(std::launch::async, [&] { return borrar(*s, despacho, true); });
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
    s->transporte->interrumpir();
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
            QVERIFY(got[i].guardadas && got[i].completo && got[i].guardadas->filas.size() == 1);
        } else {
            QCOMPARE(got[i].numero, int(qvx::ErrOutcomeUnknown));
            QVERIFY(!got[i].guardadas);
        }
    }
}

QTEST_GUILESS_MAIN(TestFilas)
#include "tst_filas.moc"
