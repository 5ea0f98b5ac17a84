#include "removal/Mod_Main.h"

#include "ProgramInfo.h"
#include "automation/AutomationRegistry.h"
#include "automation/FileSystemObject.h"
#include "journal/Registro.h"
#include "journal/Resguardo.h"
#include "platform/FileSystem.h"
#include "platform/FileSystemWait.h"
#include "widgets/EventPump.h"
#include "widgets/MessageBox.h"

#include <algorithm>
#include <memory>

namespace Mod_Main
{
namespace
{

const QString crlf = QStringLiteral("\r\n");

struct Fallo {
    int numero;
    QString descripcion;
};

// What an error handler knows of the error it caught. Call only from a catch
// block.
Fallo falloActual()
{
    try {
        throw;
    } catch (const automation::AutomationError &e) {
        return {e.number(), e.description()};
    } catch (const std::exception &e) {
        return {automation::ErrUnexpected, QString::fromLocal8Bit(e.what())};
    } catch (...) {
        return {automation::ErrUnexpected, QStringLiteral("Error inesperado")};
    }
}

// The warning box that reports the error being handled. Call only from a
// catch block.
void informarEnVentana(const QString &procedimiento, int paso)
{
    const Fallo f = falloActual();
    msgbox::warning(TituloPrograma(), InformeError(f.numero, f.descripcion, procedimiento, paso));
}

// The journal's note of the deletion's error being handled. Call only from
// a catch block.
void anotarErrorBorrado(journal::Registrador *diario)
{
    if (!diario)
        return;
    const Fallo f = falloActual();
    diario->errorBorrado(f.numero, f.descripcion);
}

// The journal's note of the copy's error being handled. Call only from a
// catch block.
void anotarErrorCopia(journal::Registrador *diario)
{
    if (!diario)
        return;
    const Fallo f = falloActual();
    diario->errorCopia(f.numero, f.descripcion);
}

// The log's report of the error being handled. Call only from a catch
// block.
void informarEnLog(platform::TextBox &log, const QString &procedimiento, int paso)
{
    const Fallo f = falloActual();
    log.append(crlf + InformeError(f.numero, f.descripcion, procedimiento, paso));
}

automation::ObjectRef conexion(automation::Object &qvx)
{
    automation::Value v =
        qvx.call(QStringLiteral("getDataConnectionByEntity"), {QString::fromLatin1(entidadHistorial)});
    if (!v.isObject())
        throw automation::AutomationError(ErrObjectRequired,
                                          QStringLiteral("Se requiere un objeto: la entidad «%1» no dio una conexión")
                                              .arg(QString::fromLatin1(entidadHistorial)));
    return v.object;
}

// Hands the component the removal's statements before the first of them,
// so that it sends them as its wire allows while the window writes and
// pumps; each ejecutar then answers the next one. The connection is asked
// for first, and the journal's opening line is waited for then, as before
// the first statement. A component that cannot take them (an older one
// without the member, a connection that does not open) is used one
// statement at a time, and EjecutarSql reports what fails.
// With guardarFilas the statements are asked to keep the rows they delete.
void anunciar(automation::Object &qvx, const QStringList &sentencias, bool guardarFilas, journal::Registrador *diario)
{
    try {
        const automation::ObjectRef c = conexion(qvx);
        if (diario)
            diario->antesDeSentencia();
        if (guardarFilas) {
            try {
                c->call(QStringLiteral("anunciar"), {QVariant(sentencias), true});
                return;
            } catch (const automation::AutomationError &e) {
                // A component that takes the list alone keeps no rows; its
                // statements are still announced.
                if (e.number() != automation::ErrBadArguments)
                    throw;
            }
        }
        c->call(QStringLiteral("anunciar"), {QVariant(sentencias)});
    } catch (...) {
    }
}

// One value of a kept row as the component hands it: null, or its kind and
// the server's bytes. Text, whole numbers and reals are the server's text
// (the journal decides whether it is valid UTF-8), binary data its bytes.
// A kind this program does not know leaves the row unkept.
std::optional<journal::Valor> valorGuardado(const QVariant &v)
{
    if (!v.isValid() || v.isNull())
        return journal::Valor{};
    const QVariantMap m = v.toMap();
    const QByteArray datos = m.value(QStringLiteral("datos")).toByteArray();
    const QString clase = m.value(QStringLiteral("clase")).toString();
    if (clase == QLatin1String("binario"))
        return journal::Valor{datos};
    if (clase == QLatin1String("texto") || clase == QLatin1String("entero") || clase == QLatin1String("real"))
        return journal::valorDelServidor(datos);
    return std::nullopt;
}

// The rows the connection kept for its last statement, handed to diario;
// where there are none or not all of them, diario is told why. Never throws.
void guardarFilasBorradas(automation::Object &qvx, const QString &sql, journal::Registrador &diario)
{
    const QString tabla = journal::tablaDe(sql);
    const auto noGuardadas = [&](const QString &porque) {
        diario.filasNoGuardadas(
            QStringLiteral("no se guardaron las filas borradas de la tabla %1: %2").arg(tabla, porque));
    };
    try {
        const automation::Value v = conexion(qvx)->call(QStringLiteral("filasGuardadas"), {});
        const QVariantMap m = v.isObject() ? QVariantMap() : v.data.toMap();
        if (m.isEmpty()) {
            noGuardadas(QStringLiteral("la conexión con la base de datos no las conserva"));
            return;
        }
        journal::TablaResguardada t;
        t.tabla = tabla;
        const QStringList columnas = m.value(QStringLiteral("columnas")).toStringList();
        const QStringList tipos = m.value(QStringLiteral("tipos")).toStringList();
        for (qsizetype i = 0; i < columnas.size(); ++i)
            t.columnas.append(journal::Columna{columnas.at(i), tipos.value(i)});
        const QVariantList filas = m.value(QStringLiteral("filas")).toList();
        for (const QVariant &f : filas) {
            journal::Fila fila;
            for (const QVariant &valor : f.toList()) {
                const std::optional<journal::Valor> guardado = valorGuardado(valor);
                if (!guardado) {
                    noGuardadas(QStringLiteral("el componente dio un valor de una clase desconocida"));
                    return;
                }
                fila.append(*guardado);
            }
            t.filas.append(std::move(fila));
        }
        diario.filasBorradas(t);
        // Those kept go to the file; the file is then marked as not whole.
        if (!m.value(QStringLiteral("completo")).toBool())
            noGuardadas(QStringLiteral("el componente no las conservó todas tal como estaban en la base de datos"));
    } catch (const automation::AutomationError &e) {
        noGuardadas(QStringLiteral("el componente no las entrega (error %1: %2)")
                        .arg(QString::number(e.number()), e.description()));
    } catch (...) {
        noGuardadas(QStringLiteral("error inesperado"));
    }
}

QString comoTexto(const automation::Value &v)
{
    if (v.isObject() || !v.data.isValid() || !v.data.canConvert<QString>())
        throw automation::AutomationError(
            ErrTypeMismatch, QStringLiteral("No coinciden los tipos: la cantidad de registros no es un valor"));
    return v.data.toString();
}

// Half a character or a control character fails the number before any
// statement is built. The number reaches the server as a bound value, but a
// NUL ends the text early for a driver that reads C strings and half a
// UTF-16 character is read differently by each driver and each character
// conversion on the way, so the component refuses a statement holding
// either, and each of the nineteen would fail in a box of its own. Tab is a
// control character too and fails here, although the numeric test counts it
// as a blank. A Unicode noncharacter (U+FDD0 to U+FDEF, and the last two
// code points of every plane) fails as well: the log box's widget takes
// U+FDD0 and U+FDD1 for its own block marks and gives back a line break in
// their place, so the log could not show the number as it was typed.
bool textoBienFormado(const QString &texto)
{
    if (!QStringView(texto).isValidUtf16())
        return false;
    if (std::any_of(texto.cbegin(), texto.cend(), [](QChar c) { return c.category() == QChar::Other_Control; }))
        return false;
    const QList<uint> codigos = texto.toUcs4();
    return std::none_of(codigos.cbegin(), codigos.cend(), [](uint c) { return QChar::isNonCharacter(char32_t(c)); });
}

bool esVerdadero(const automation::Value &v)
{
    return !v.isObject() && v.data.metaType() == QMetaType::fromType<bool>() && v.data.toBool();
}

// The error for a source whose name on disk holds another number.
constexpr int ErrFileNotFound = 53;

// Whether the name a source file is stored under holds the dispatch number
// exactly, character for character, where the path asked for holds it. On a
// file system that ignores case (FAT, NTFS, SMB) the name asked for also
// finds a file whose name differs in its letters: another dispatch's, when
// the letters that differ are the number's. The letter before the number and
// the extension after it compare as the file system compares them, so that
// a clearance system that writes ".ret" is served all the same.
bool numeroExacto(const QString &ruta, const QString &guardado, const QString &numero)
{
    qsizetype corte = ruta.lastIndexOf(QLatin1Char('/'));
#ifdef Q_OS_WIN
    corte = std::max({corte, ruta.lastIndexOf(QLatin1Char('\\')), ruta.lastIndexOf(QLatin1Char(':'))});
#endif
    const qsizetype largo = ruta.size() - corte - 1;
    const qsizetype extension = 4; // ".RET"
    return guardado.size() == largo && largo >= numero.size() + extension &&
           QStringView(guardado).mid(largo - extension - numero.size(), numero.size()) == numero;
}

// Refuses a copy whose source, as read, is stored under a name that does not
// hold the number exactly: the check is made on the very file copied.
void comprobarNombre(const platform::PendingCopy &copia, const QString &ruta, const QString &numero)
{
    if (!numeroExacto(ruta, copia.sourceStoredName(), numero))
        throw automation::AutomationError(
            ErrFileNotFound,
            QStringLiteral("No se encontró el archivo «%1»: en su carpeta se llama «%2», que es de otro despacho")
                .arg(ruta, copia.sourceStoredName()));
}

bool copiar(const QString &procedimiento, bool quitarIND, const QString &despacho, const QString &origen,
            const QString &destino, platform::TextBox &log, journal::Registrador *diario)
{
    bool resultado = false;
    try {
        automation::ObjectPtr fso = automation::createObject(QString::fromLatin1(automation::fileSystemObjectProgId));
        const RutasRet r = ArmarRutas(despacho, origen, destino, quitarIND);
        // The number as it stands in the source names.
        const QString numero =
            quitarIND ? QString(despacho).remove(QStringLiteral("IND"), Qt::CaseSensitive) : despacho;
        // Every call into the two folders runs on a thread of its own, within
        // a limit of time without progress, while the window repaints: a
        // share that stops answering leaves the window alive and ends the
        // copy with an error that names the folder, and the thread, if
        // stuck, is left behind owning only what it was given.
        struct Hallazgo {
            bool hayC = false, hayI = false;
        };
        const auto hallazgo = std::make_shared<Hallazgo>();
        const std::shared_ptr<automation::Object> objeto = std::move(fso);
        platform::runFileWork(QStringLiteral("la copia de los archivos de retorno"), [objeto, r, numero, hallazgo] {
            // A file found only under a name that holds another number (in
            // other letters' case) is not this dispatch's: it counts as
            // missing.
            const bool nombreC = numeroExacto(r.origenC, platform::storedName(r.origenC), numero);
            const bool nombreI = numeroExacto(r.origenI, platform::storedName(r.origenI), numero);
            const bool existeC = esVerdadero(objeto->call(QStringLiteral("FILEEXISTS"), {r.origenC}));
            const bool existeI = esVerdadero(objeto->call(QStringLiteral("FILEEXISTS"), {r.origenI}));
            hallazgo->hayC = existeC && nombreC;
            hallazgo->hayI = existeI && nombreI;
            if (!hallazgo->hayC || !hallazgo->hayI)
                return;
            // Both files are copied whole under temporary names first, and
            // put in place only then, C before I, as one pair: a failure of
            // either leaves the pickup folder as it was, never one
            // dispatch's files from two runs. I goes last, as it always has,
            // so that a pickup that waits for I finds C already there.
            platform::PendingCopy copiaC(r.origenC, r.destinoC);
            comprobarNombre(copiaC, r.origenC, numero);
            platform::PendingCopy copiaI(r.origenI, r.destinoI);
            comprobarNombre(copiaI, r.origenI, numero);
            platform::commitPair(copiaC, copiaI);
        });
        const bool hayC = hallazgo->hayC;
        const bool hayI = hallazgo->hayI;
        // Without both files nothing is handed back. Each missing one is named
        // on a line of its own, and what follows starts a new line, or a
        // dispatch already out of the database would look done.
        if (!hayC || !hayI) {
            QString faltan;
            for (const auto &[hay, ruta] : {std::pair{hayC, r.origenC}, std::pair{hayI, r.origenI}})
                if (!hay) {
                    faltan += crlf + QStringLiteral("No se encontró el archivo de origen: ") + ruta;
                    if (diario)
                        diario->faltaOrigen(ruta);
                }
            log.append(faltan + crlf);
        } else {
            if (diario)
                diario->copiado(r.origenC, r.destinoC);
            log.append(r.origenC);
            if (diario)
                diario->copiado(r.origenI, r.destinoI);
            log.append(r.origenI);
            resultado = true;
        }
    } catch (...) {
        anotarErrorCopia(diario);
        informarEnLog(log, procedimiento, 0);
        resultado = false;
    }
    return resultado;
}

} // namespace

const std::array<TablaBorrado, 19> &TablasBorrado()
{
    static constexpr std::array<TablaBorrado, 19> tablas{{
        {"CARATULA_BULTOS", "IDN_DESPACHO"},
        {"CARATULA_BENEFICIOS_REINTEGROS", "IDN_DESPACHO"},
        {"CARATULA_DOCUMENTOS", "IDN_DESPACHO"},
        {"CARATULA_GARANTIAS", "IDN_DESPACHO"},
        {"CARATULA_INFORMACION_COMPLEMENTARIAS", "IDN_DESPACHO"},
        {"CARATULA_INGRESOS_BRUTOS", "IDN_DESPACHO"},
        {"CARATULA_LIQUIDACION_ITEM", "IDN_DESPACHO"},
        {"CARATULA_LIQUIDACIONES", "IDN_DESPACHO"},
        {"CARATULA_PAGOS", "IDN_DESPACHO"},
        {"CARATULA_TERCEROS", "IDN_DESPACHO"},
        {"ITEMS_ARTICULOS", "IDN_DESPACHO"},
        {"ITEMS_BENEFICIOS_REINTEGROS", "IDN_DESPACHO"},
        {"ITEMS_CANCELACIONES", "IDN_DESPACHO"},
        {"ITEMS_DOCUMENTOS", "IDN_DESPACHO"},
        {"ITEMS_INFORMACION_COMPLEMENTARIAS", "IDN_DESPACHO"},
        {"ITEMS_LIQUIDACION_ITEM", "IDN_DESPACHO"},
        {"ITEMS_SUBITEMS", "IDN_DESPACHO"},
        {"ITEMS_VENTAJAS", "IDN_DESPACHO"},
        // The dispatch's header goes last, after every row that refers to it.
        {"CARATULA_CARATULA", "DESPACHO"},
    }};
    return tablas;
}

QString Sentencia(const QString &tabla, const QString &columna, const QString &despacho)
{
    QString literal = despacho;
    literal.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QStringLiteral("DELETE FROM %1 WHERE %2 = '%3'").arg(tabla, columna, literal);
}

QString InformeError(int numero, const QString &descripcion, const QString &procedimiento, int paso)
{
    return QStringLiteral("Error ") + QString::number(numero) + QStringLiteral(" (") + descripcion +
           QStringLiteral(")") + crlf + QStringLiteral("in procedure ") + procedimiento +
           QStringLiteral(" of Módulo Mod_Main - ") + QString::number(paso);
}

QString TituloPrograma()
{
    return QString::fromLatin1(programinfo::title) + QStringLiteral(" - v.") + QString::number(programinfo::major) +
           QLatin1Char('.') + QString::number(programinfo::minor) + QLatin1Char('.') +
           QString::number(programinfo::revision);
}

RutasRet ArmarRutas(const QString &despacho, const QString &origen, const QString &destino, bool quitarIND)
{
    // The number becomes part of a file name: a separator in it would reach
    // another folder, and a NUL would cut the name short. Nor may it hold
    // what Windows refuses in a file name: on NTFS "C00001:ABC000001A.RET"
    // names a stream of the file "C00001", and the others (< > " | ? * and
    // the control characters) make no name of a file there, or one that a
    // share gives another name. The same rule holds on every system, since a
    // Linux desk may hand the files to a Windows share.
    const auto prohibido = [](QChar c) { return c.unicode() < 0x20 || QStringView(u"/\\<>:\"|?*").contains(c); };
    const auto c = std::find_if(despacho.cbegin(), despacho.cend(), prohibido);
    if (c != despacho.cend()) {
        const QString cual = c->unicode() < 0x20
                                 ? QStringLiteral("un carácter de control (U+%1)")
                                       .arg(QString::number(c->unicode(), 16).toUpper().rightJustified(4, u'0'))
                                 : QStringLiteral("«%1»").arg(*c);
        throw automation::AutomationError(
            ErrBadFileName, QStringLiteral("Nombre de archivo incorrecto: el número de despacho «%1» contiene %2, "
                                           "que no puede formar parte de un nombre de archivo")
                                .arg(despacho, cual));
    }

    const auto ruta = [&despacho](const QString &carpeta, const char *letra) {
        return carpeta + QLatin1String(letra) + despacho + QStringLiteral(".RET");
    };
    RutasRet r{ruta(origen, "C"), ruta(origen, "I"), ruta(destino, "C"), ruta(destino, "I")};
    if (quitarIND) {
        r.origenC.remove(QStringLiteral("IND"), Qt::CaseSensitive);
        r.origenI.remove(QStringLiteral("IND"), Qt::CaseSensitive);
    }
    return r;
}

bool ProcesarDespacho(const QString &despacho, platform::TextBox &log, journal::Registrador *diario)
{
    if (!ValidarDespacho(despacho, log, diario))
        return false;
    const bool resultado = BorrarDespacho(despacho, log, diario);
    log.append(crlf + despacho + QStringLiteral(" Fin del Proceso"));
    return resultado;
}

bool ValidarDespacho(const QString &despacho, platform::TextBox &log, journal::Registrador *diario)
{
    return ValidarDespacho(despacho, log, platform::RegionalSettings::user(), diario);
}

bool ValidarDespacho(const QString &despacho, platform::TextBox &log, const platform::RegionalSettings &regional,
                     journal::Registrador *diario)
{
    // Lengths count characters as the operator sees them: a letter outside
    // the BMP is one character, not two UTF-16 units.
    const QList<uint> chars = despacho.toUcs4();
    bool ok = false;
    if (chars.size() == 16 && textoBienFormado(despacho)) {
        const auto pieza = [&chars](qsizetype from, qsizetype n) {
            return QString::fromUcs4(reinterpret_cast<const char32_t *>(chars.constData() + from), n);
        };
        ok = platform::isNumeric(pieza(0, 5), regional) && platform::isNumeric(pieza(9, 6), regional) &&
             !platform::isNumeric(pieza(15, 1), regional);
    }
    log.append(crlf + despacho + (ok ? QStringLiteral(" validacion OK") : QStringLiteral(" validacion Falló")));
    if (diario)
        diario->validacion(ok);
    return ok;
}

bool BorrarDespacho(const QString &despacho, platform::TextBox &log, journal::Registrador *diario)
{
    bool resultado = false;
    try {
        const automation::ObjectPtr qvx = automation::createObject(QString::fromLatin1(qvxProgId));
        qvx->call(QStringLiteral("LoadParameters"), {});
        if (diario)
            diario->componentePreparado(*qvx);
        QStringList sentencias;
        for (const TablaBorrado &t : TablasBorrado())
            sentencias << Sentencia(QString::fromLatin1(t.tabla), QString::fromLatin1(t.columna), despacho);
        // The rows are kept only where the journal keeps a file of them.
        const bool guardarFilas = diario && journal::diasDeResguardo() > 0;
        if (diario && !guardarFilas)
            diario->filasNoGuardadas(QStringLiteral("la retención fijada para el equipo es de 0 días"));
        anunciar(*qvx, sentencias, guardarFilas, diario);
        bool todasBien = true;
        for (const QString &sql : std::as_const(sentencias)) {
            const QString antes = log.text();
            const std::optional<QString> entrada = EjecutarSql(*qvx, sql, diario, guardarFilas);
            // A statement that failed leaves the dispatch partly in the
            // database: every table is still tried, but the removal must not
            // count as done, or its return files would be sent out again.
            if (!entrada)
                todasBien = false;
            log.setText(antes + crlf + entrada.value_or(QString()));
        }
        // The last lines reach the log now but are painted with the closing
        // line and the buttons enabled again, in one pass: what follows until
        // the command ends is quick or pumps for itself (the copy flushes
        // first, the journal paints while it waits for its lock, a report
        // box runs its own loop).
        platform::endFrames();
        resultado = todasBien;
    } catch (...) {
        anotarErrorBorrado(diario);
        informarEnVentana(QStringLiteral("BorrarDespacho"), 0);
        resultado = false;
    }
    if (diario)
        diario->borrado(resultado);
    return resultado;
}

std::optional<QString> EjecutarSql(automation::Object &qvx, const QString &sql, journal::Registrador *diario,
                                   bool guardarFilas)
{
    int paso = 10;
    std::optional<QString> resultado;
    std::optional<qlonglong> filas;
    try {
        paso = 20;
        conexion(qvx)->setProperty(QStringLiteral("sql"), sql);
        paso = 30;
        if (diario)
            diario->antesDeSentencia();
        const automation::Value v = conexion(qvx)->call(QStringLiteral("ejecutar"), {});
        const QString cuenta = comoTexto(v);
        bool entero = false;
        const qlonglong n = v.data.toLongLong(&entero);
        if (entero)
            filas = n;
        resultado = QStringLiteral("[") + sql + QStringLiteral(": Registros afectados ") + cuenta + QStringLiteral("]");
        if (guardarFilas && diario)
            guardarFilasBorradas(qvx, sql, *diario);
        paso = 40;
        platform::pumpEvents();
    } catch (...) {
        // A failure in the pump after the statement ran keeps its entry, as
        // the count was already in hand. The journal gets one entry for the
        // statement either way: its count and the failure together.
        if (diario) {
            const Fallo f = falloActual();
            diario->sentenciaFallida(journal::tablaDe(sql), f.numero, f.descripcion, paso, filas);
        }
        informarEnVentana(QStringLiteral("EjecutarSql"), paso);
        return resultado;
    }
    if (diario)
        diario->sentencia(journal::tablaDe(sql), filas);
    return resultado;
}

bool CopiarRet(const QString &despacho, const QString &origen, const QString &destino, platform::TextBox &log,
               journal::Registrador *diario)
{
    return copiar(QStringLiteral("CopiarRet"), false, despacho, origen, destino, log, diario);
}

bool CopiarRetIND(const QString &despacho, const QString &origen, const QString &destino, platform::TextBox &log,
                  journal::Registrador *diario)
{
    return copiar(QStringLiteral("CopiarRetIND"), true, despacho, origen, destino, log, diario);
}

} // namespace Mod_Main
