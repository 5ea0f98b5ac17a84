// A removal deletes the rows whose key is the typed number exactly, character
// for character, whatever the collation of the key columns: one that ignores
// case (SQLite's NOCASE, PostgreSQL's citext, MariaDB's _ci collations), one
// that ignores accents too (a non-deterministic ICU collation, MariaDB's
// defaults), one that ignores trailing blanks (SQLite's RTRIM, MariaDB's PAD
// SPACE collations), on every driver path to each engine; and the operator's
// own number still deletes its own rows, a number with an accent on a latin1
// column among them.
//
// Every case starts from the same rows: each of the nineteen tables, its key
// column remade under the case's collation (with its index), holds one row
// of each form of one dispatch: its number in capitals, in small letters,
// with an accented letter, with a blank at position 16, and without that
// blank. Any of them typed deletes its own row and leaves the other four.
#include "support/ClearanceDb.h"
#include "support/ExpectedLog.h"
#include "support/MessageBoxRecorder.h"
#include "support/Qvx.h"

#include "removal/Mod_Main.h"
#include "window/Frm_Tarquelvimostan.h"

#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtTest/QTest>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>

using namespace tqvtest;

namespace
{

const QString mayusculas = QStringLiteral("24001IC04000123K");
const QString minusculas = QStringLiteral("24001ic04000123k");
const QString acentuado = QStringLiteral("24001\u00CDC04000123K"); // Í in the free positions 6 to 9
const QString conBlanco = QStringLiteral("24001IC04000123 ");      // a blank at position 16
const QString sinBlanco = QStringLiteral("24001IC04000123");

const QStringList formas{mayusculas, minusculas, acentuado, conBlanco, sinBlanco};

// A collation of the key columns: what the database needs first (an
// extension, a collation of its own) and the key column's type.
struct Intercalacion {
    const char *nombre;
    QStringList antes;
    QString tipo; // empty: the schema's own column
};

QList<Intercalacion> intercalaciones(Engine engine)
{
    if (engine == Engine::SQLite)
        return {{"la del esquema", {}, {}},
                {"NOCASE", {}, QStringLiteral("VARCHAR(16) COLLATE NOCASE")},
                {"RTRIM", {}, QStringLiteral("VARCHAR(16) COLLATE RTRIM")}};
    if (isPostgres(engine))
        return {{"la del esquema", {}, {}},
                {"citext", {QStringLiteral("CREATE EXTENSION IF NOT EXISTS citext")}, QStringLiteral("citext")},
                // Level 1: neither case nor accents count.
                {"ICU no determinista",
                 {QStringLiteral("CREATE COLLATION tqv_primaria (provider = icu, locale = 'und-u-ks-level1', "
                                 "deterministic = false)")},
                 QStringLiteral("VARCHAR(16) COLLATE tqv_primaria")}};
    // The server's default is read when the case runs (see tipoDelServidor).
    return {{"la del esquema", {}, {}},
            {"la predeterminada del servidor", {}, QStringLiteral("servidor")},
            {"utf8mb4_general_ci", {}, QStringLiteral("VARCHAR(16) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci")},
            {"latin1", {}, QStringLiteral("VARCHAR(16) CHARACTER SET latin1")}};
}

// A key column in the server's own default character set and collation, as
// a database created with the server's defaults has.
QString tipoDelServidor(ClearanceDb &db, QString *why)
{
    QSqlQuery q(db.db());
    if (!q.exec(QStringLiteral("SELECT @@character_set_server, @@collation_server")) || !q.next()) {
        *why = q.lastError().text();
        return {};
    }
    return QStringLiteral("VARCHAR(16) CHARACTER SET %1 COLLATE %2").arg(q.value(0).toString(), q.value(1).toString());
}

// Remakes the nineteen tables with only their key column, of the given type,
// and its index.
bool rehacer(ClearanceDb &db, const Intercalacion &c, QString *why)
{
    for (const QString &s : c.antes)
        if (!db.exec(s, why))
            return false;
    if (c.tipo.isEmpty())
        return true;
    QString tipo = c.tipo;
    if (tipo == QLatin1String("servidor") && (tipo = tipoDelServidor(db, why)).isEmpty())
        return false;
    for (const Tabla &t : tablas())
        if (!db.exec(QStringLiteral("DROP TABLE %1").arg(t.tabla), why) ||
            !db.exec(QStringLiteral("CREATE TABLE %1 (%2 %3 NOT NULL)").arg(t.tabla, t.columna, tipo), why) ||
            !db.exec(QStringLiteral("CREATE INDEX IX_%1 ON %1 (%2)").arg(t.tabla, t.columna), why))
            return false;
    return true;
}

bool sembrar(ClearanceDb &db, QString *why)
{
    for (const Tabla &t : tablas())
        for (const QString &f : formas)
            if (!db.insert(t.tabla, t.columna, f, 1)) {
                *why = QStringLiteral("no se pudo sembrar «%1» en %2").arg(f, t.tabla);
                return false;
            }
    return true;
}

// The keys a table holds, read back and sorted: compared here, as text, and
// not by the database under the column's collation.
QStringList claves(ClearanceDb &db, const Tabla &t)
{
    QSqlQuery q(db.db());
    QStringList keys;
    if (!q.exec(QStringLiteral("SELECT %1 FROM %2").arg(t.columna, t.tabla)))
        return {QStringLiteral("(error: %1)").arg(q.lastError().text())};
    while (q.next())
        keys << q.value(0).toString();
    keys.sort();
    return keys;
}

QString mostrar(const QStringList &keys)
{
    QStringList shown;
    for (const QString &k : keys)
        shown << QLatin1Char('[') + k + QLatin1Char(']');
    return shown.join(QLatin1Char(' '));
}

} // namespace

class TestExacta : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup() { m_settings.reset(); }
    void onlyTheTypedForm_data();
    void onlyTheTypedForm();
    void smallLettersInTheWindow();

private:
    std::unique_ptr<QTemporaryDir> m_settings;
};

void TestExacta::init()
{
    m_settings = std::make_unique<QTemporaryDir>();
    QVERIFY(m_settings->isValid());
    qputenv("XDG_CONFIG_HOME", m_settings->path().toLocal8Bit());
}

void TestExacta::onlyTheTypedForm_data()
{
    addEngineColumn();
    QTest::addColumn<int>("intercalacion");
    QTest::addColumn<QString>("numero");
    const QList<std::pair<const char *, QString>> typed{{"mayúsculas", mayusculas},
                                                        {"minúsculas", minusculas},
                                                        {"acentuado", acentuado},
                                                        {"blanco en la 16", conBlanco},
                                                        {"sin el blanco", sinBlanco}};
    for (Engine e : allPaths()) {
        const QList<Intercalacion> list = intercalaciones(e);
        for (int c = 0; c < list.size(); ++c)
            for (const auto &[name, numero] : typed)
                QTest::addRow("%s/%s/%s", qPrintable(engineName(e)), list[c].nombre, name) << e << c << numero;
    }
}

// The nineteen statements of the typed form, as the removal runs them
// through the component: each deletes exactly that form's row and answers 1,
// and the other four forms stay in every table.
void TestExacta::onlyTheTypedForm()
{
    QFETCH(Engine, engine);
    QFETCH(int, intercalacion);
    QFETCH(QString, numero);
    TQV_OPEN_DB(db, engine);
    QString why;
    QVERIFY2(rehacer(db, intercalaciones(engine).at(intercalacion), &why), qPrintable(why));
    QVERIFY2(sembrar(db, &why), qPrintable(why));

    const QList<Tabla> list = tablas();
    QStringList answers;
    {
        automation::ObjectPtr qvx;
        TQV_TRY(qvx = newQvx());
        TQV_TRY(qvx->call(QStringLiteral("LoadParameters"), {}));
        for (const Tabla &t : list) {
            QVariant n;
            const auto e = errorOf([&] { n = ejecutar(*qvx, Mod_Main::Sentencia(t.tabla, t.columna, numero)); });
            answers << (e ? QStringLiteral("error %1").arg(e->number()) : n.toString());
            if (e)
                qInfo("%s: %s", qPrintable(t.tabla), qPrintable(e->description()));
        }
    }

    QStringList expected = formas;
    expected.removeOne(numero);
    expected.sort();
    QStringList problems;
    for (int i = 0; i < list.size(); ++i) {
        const QStringList left = claves(db, list[i]);
        if (left != expected || answers[i] != QLatin1String("1"))
            problems << QStringLiteral("%1: respondió %2, quedan %3").arg(list[i].tabla, answers[i], mostrar(left));
    }
    QVERIFY2(problems.isEmpty(), qPrintable(QStringLiteral("%1 de %2 tablas; se esperaba que quedaran %3; ")
                                                .arg(problems.size())
                                                .arg(list.size())
                                                .arg(mostrar(expected)) +
                                            problems.mid(0, 3).join(QStringLiteral("; "))));
}

// The operator types the number in small letters into the window on a
// database whose key columns ignore case: the run deletes that number's rows
// and nothing of the dispatch in capitals.
void TestExacta::smallLettersInTheWindow()
{
    TQV_OPEN_DB(db, Engine::SQLite);
    QString why;
    QVERIFY2(rehacer(db, intercalaciones(Engine::SQLite).at(1), &why), qPrintable(why));
    QVERIFY(db.seed(mayusculas, [](int i) { return i % 3 + 1; }));
    QVERIFY(db.seed(minusculas, [](int) { return 1; }));

    MessageBoxRecorder boxes;
    Frm_Tarquelvimostan form;
    auto *numero = form.findChild<QLineEdit *>(QStringLiteral("txt_despacho"));
    auto *borrar = form.findChild<QPushButton *>(QStringLiteral("Cmd_Borrar"));
    auto *log = form.findChild<QPlainTextEdit *>(QStringLiteral("Txt_Log"));
    QVERIFY(numero && borrar && log);
    form.show();
    numero->selectAll();
    QTest::keyClicks(numero, minusculas);
    QCOMPARE(numero->text(), minusculas);
    QTest::mouseClick(borrar, Qt::LeftButton);
    QTRY_VERIFY(!form.removalRunning());

    QVERIFY2(boxes.shown.isEmpty(), qPrintable(boxes.shown.value(0).text));
    QCOMPARE(lineasDeBorrado(log->toPlainText()), lineasEsperadas(minusculas, [](int) { return 1; }));
    const QList<Tabla> list = tablas();
    for (int i = 0; i < list.size(); ++i) {
        const QStringList left = claves(db, list[i]);
        QCOMPARE(left.count(minusculas), 0);
        QCOMPARE(left.count(mayusculas), i % 3 + 1);
    }
}

QTEST_MAIN(TestExacta)
#include "tst_exacta.moc"
