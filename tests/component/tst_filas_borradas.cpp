// The rows a removal deletes, from the real component to the journal's file
// of removed rows: BorrarDespacho on a real database with a real journal in
// a folder of the case's own. The rows are read first through a connection
// of the test's own; the file must hold exactly them, table by table, and
// the command's record must name it with its digest. A wire that keeps no
// rows leaves the record saying so; a retention of 0 days writes no file.
#include "support/ClearanceDb.h"
#include "support/ScratchFolder.h"

#include "journal/Diario.h"
#include "journal/Lectura.h"
#include "journal/Resguardo.h"
#include "removal/Mod_Main.h"
#include "widgets/TextBox.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QSettings>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>
#include <QtTest/QTest>

using namespace tqvtest;

namespace
{
const QString despacho = QStringLiteral("12345ABCD123456X");

// One value as the test's own connection read it, against the file's.
// Numbers are compared as numbers: the driver hands them as doubles where
// the file keeps the engine's text.
bool igual(const journal::Valor &guardado, const QVariant &leido)
{
    if (std::holds_alternative<std::monostate>(guardado))
        return leido.isNull();
    if (leido.isNull())
        return false;
    const QString texto = std::holds_alternative<QString>(guardado) ? std::get<QString>(guardado)
                                                                    : QString::fromUtf8(std::get<QByteArray>(guardado));
    switch (leido.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float: {
        bool ok = false;
        const double d = texto.toDouble(&ok);
        return ok && d == leido.toDouble();
    }
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return texto == QString::number(leido.toLongLong());
    default:
        return texto == leido.toString();
    }
}

QString mostrar(const journal::Fila &fila)
{
    QStringList partes;
    for (const journal::Valor &v : fila) {
        if (std::holds_alternative<std::monostate>(v))
            partes << QStringLiteral("NULL");
        else if (std::holds_alternative<QString>(v))
            partes << std::get<QString>(v);
        else
            partes << QString::fromLatin1(std::get<QByteArray>(v).toHex());
    }
    return partes.join(QLatin1Char('|'));
}

// The dispatch's rows of one table, read before the removal.
struct Leida {
    QStringList columnas;
    QList<QVariantList> filas;
};

Leida leer(ClearanceDb &db, const QString &tabla, const QString &columna)
{
    Leida l;
    QSqlQuery q(db.db());
    q.prepare(QStringLiteral("SELECT * FROM %1 WHERE %2 = ?").arg(tabla, columna));
    q.addBindValue(despacho);
    if (!q.exec())
        return l;
    const QSqlRecord r = q.record();
    for (int i = 0; i < r.count(); ++i)
        l.columnas << r.fieldName(i);
    while (q.next()) {
        QVariantList fila;
        for (int i = 0; i < r.count(); ++i)
            fila << q.value(i);
        l.filas << fila;
    }
    return l;
}
} // namespace

class TestFilasBorradas : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup() { m_tmp.reset(); }
    void theFileHoldsTheRowsThatWereThere_data();
    void theFileHoldsTheRowsThatWereThere();
    void aWireThatKeepsNoneSaysSo();
    void retentionZeroWritesNone();

private:
    QString carpeta() const { return m_tmp->filePath(QStringLiteral("state/tarquelvimostan")); }
    void fijarDias(int dias);
    // Runs the removal with a record of the journal; answers its outcome.
    bool borrar(bool *ok);

    std::unique_ptr<QTemporaryDir> m_tmp;
    journal::Diario m_diario;
};

void TestFilasBorradas::init()
{
    m_tmp = scratchFolder(QStringLiteral("tqv-filas-borradas"));
    QVERIFY(m_tmp->isValid());
    qputenv("XDG_STATE_HOME", QFile::encodeName(m_tmp->filePath(QStringLiteral("state"))));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_tmp->filePath(QStringLiteral("runtime"))));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_tmp->filePath(QStringLiteral("config"))));
    qputenv("TQV_AJUSTES_SISTEMA", QFile::encodeName(m_tmp->filePath(QStringLiteral("sistema"))));
    qputenv("DIARIO_SYSLOG", "0");
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, m_tmp->filePath(QStringLiteral("sistema")));
}

void TestFilasBorradas::fijarDias(int dias)
{
    QVERIFY(QDir().mkpath(m_tmp->filePath(QStringLiteral("sistema"))));
    QFile f(m_tmp->filePath(QStringLiteral("sistema/TARQUELVIMOSTAN.conf")));
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QVERIFY(f.write("[General]\nRESGUARDO_DIAS=" + QByteArray::number(dias) + "\n") > 0);
}

bool TestFilasBorradas::borrar(bool *ok)
{
    platform::MemoryTextBox log;
    journal::Ejecucion run(m_diario, QStringLiteral("Borrar"), despacho);
    const bool resultado = Mod_Main::BorrarDespacho(despacho, log, &run);
    *ok = run.terminar().isEmpty();
    m_diario.esperarAsentados();
    return resultado;
}

void TestFilasBorradas::theFileHoldsTheRowsThatWereThere_data()
{
    addEngineColumn();
    QTest::newRow("SQLite") << Engine::SQLite;
    QTest::newRow("PostgreSQL (libpq)") << Engine::PostgreSQL;
}

void TestFilasBorradas::theFileHoldsTheRowsThatWereThere()
{
    QFETCH(Engine, engine);
    TQV_OPEN_DB(db, engine);
    QVERIFY(db.seed(despacho, 2));
    // Values of every kind the tables hold, beside the seed's keys.
    QVERIFY(db.exec(QStringLiteral("INSERT INTO CARATULA_BULTOS (IDN_DESPACHO, CANTIDAD, TIPO_EMBALAJE, PESO_BRUTO) "
                                   "VALUES ('%1', 7, 'Ñú', 12.345)")
                        .arg(despacho)));
    QMap<QString, Leida> antes;
    for (const Mod_Main::TablaBorrado &t : Mod_Main::TablasBorrado())
        antes.insert(QString::fromLatin1(t.tabla),
                     leer(db, QString::fromLatin1(t.tabla), QString::fromLatin1(t.columna)));
    QVERIFY(!antes.value(QStringLiteral("CARATULA_BULTOS")).filas.isEmpty());

    bool sinAviso = false;
    QVERIFY(borrar(&sinAviso));
    QVERIFY(sinAviso);
    QCOMPARE(db.counts(despacho), QList<qlonglong>(19, 0));

    const QList<journal::Leido> leidos = journal::ultimosRegistros(5, carpeta());
    QCOMPARE(leidos.size(), 1);
    const std::optional<journal::ResguardoRegistrado> &g = leidos.first().registro.resguardo;
    QVERIFY(g);
    QVERIFY2(g->causa.isEmpty(), qPrintable(g->causa));
    QVERIFY(!g->archivo.isEmpty());
    QCOMPARE(g->sha256.size(), 64);
    const journal::ResguardoLeido leido =
        journal::leerResguardo(QDir(carpeta()).filePath(g->archivo), g->sha256.toLatin1());
    QVERIFY2(leido.problema.isEmpty(), qPrintable(leido.problema));
    QVERIFY(!leido.incompleto);
    QCOMPARE(leido.encabezado.despacho, despacho);
    QCOMPARE(leido.tablas.size(), 19);
    for (const journal::TablaResguardada &t : leido.tablas) {
        QVERIFY2(antes.contains(t.tabla), qPrintable(t.tabla));
        const Leida &l = antes[t.tabla];
        QStringList columnas;
        for (const journal::Columna &c : t.columnas)
            columnas << c.nombre;
        QCOMPARE(columnas, l.columnas);
        QCOMPARE(t.filas.size(), l.filas.size());
        // The deletion hands its rows in an order of its own.
        QList<QVariantList> faltan = l.filas;
        for (const journal::Fila &f : t.filas) {
            QCOMPARE(f.size(), columnas.size());
            const auto igualFila = [&f](const QVariantList &fila) {
                for (qsizetype i = 0; i < fila.size(); ++i)
                    if (!igual(f.at(i), fila.at(i)))
                        return false;
                return true;
            };
            const auto it = std::find_if(faltan.begin(), faltan.end(), igualFila);
            QVERIFY2(it != faltan.end(), qPrintable(t.tabla + QStringLiteral(": ") + mostrar(f)));
            faltan.erase(it);
        }
    }
}

// MariaDB's wire keeps no rows: the removal is as before, no file is made
// and the record says why.
void TestFilasBorradas::aWireThatKeepsNoneSaysSo()
{
    TQV_OPEN_DB(db, Engine::MariaDB);
    QVERIFY(db.seed(despacho, 2));
    bool sinAviso = false;
    QVERIFY(borrar(&sinAviso));
    QVERIFY(sinAviso);
    QCOMPARE(db.counts(despacho), QList<qlonglong>(19, 0));
    QCOMPARE(QDir(carpeta()).entryList({QStringLiteral("resguardo-*")}, QDir::Files), QStringList());
    const QList<journal::Leido> leidos = journal::ultimosRegistros(5, carpeta());
    QCOMPARE(leidos.size(), 1);
    const std::optional<journal::ResguardoRegistrado> &g = leidos.first().registro.resguardo;
    QVERIFY(g);
    QCOMPARE(g->archivo, QString());
    QVERIFY2(g->causa.contains(QStringLiteral("no se guardaron las filas borradas")), qPrintable(g->causa));
}

void TestFilasBorradas::retentionZeroWritesNone()
{
    fijarDias(0);
    TQV_OPEN_DB(db, Engine::SQLite);
    QVERIFY(db.seed(despacho, 2));
    bool sinAviso = false;
    QVERIFY(borrar(&sinAviso));
    QVERIFY(sinAviso);
    QCOMPARE(db.counts(despacho), QList<qlonglong>(19, 0));
    QCOMPARE(QDir(carpeta()).entryList({QStringLiteral("resguardo-*")}, QDir::Files), QStringList());
    const QList<journal::Leido> leidos = journal::ultimosRegistros(5, carpeta());
    QCOMPARE(leidos.size(), 1);
    const std::optional<journal::ResguardoRegistrado> &g = leidos.first().registro.resguardo;
    QVERIFY(g);
    QCOMPARE(g->archivo, QString());
    QVERIFY2(g->causa.contains(QStringLiteral("0 días")), qPrintable(g->causa));
}

QTEST_MAIN(TestFilasBorradas)
#include "tst_filas_borradas.moc"
