#!/usr/bin/env python3
# The MSI as an office's IT installs it, under Wine in a prefix of its own:
# a silent install for every user, the installed program started from
# C:\Program Files\Tarquelvimostan on a real (virtual) X display with a
# Spanish desktop, one removal on a demo SQLite database with the return
# files handed back, and a silent removal that leaves no file of the MSI
# behind. The scripted operator (tests/desktop/driver, an input plugin
# loaded from QT_PLUGIN_PATH) types the number, ticks the re-process box,
# presses Borrar and reports what the window showed. The portable zip must
# hold exactly the MSI's files.
#
#   tst_msi.py SOURCE_DIR MSI ZIP PLUGIN_DIR DLL_DIR WINDRES STAGE ICON
#
# PLUGIN_DIR holds generic/ with the operator; DLL_DIR holds only the Qt
# Test DLL the operator needs, so that the installed program finds every
# other DLL in its own folder or nowhere. STAGE and ICON are what the MSI
# was made from: the test makes a later version of it from them, which must
# replace this one, and which this one must not replace.
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import zipfile

source, msi, zip_path, plugin_dir, dll_dir, windres, stage, icon = sys.argv[1:9]
failures = []


def check(condition, what):
    print(("ok     " if condition else "FALLA  ") + what, flush=True)
    if not condition:
        failures.append(what)
    return condition


def winpath(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


work = tempfile.mkdtemp(prefix="tst_msi.", dir=os.path.dirname(os.path.abspath(msi)))
prefix = os.path.join(work, "wine")
env = dict(os.environ)
env.update(
    WINEPREFIX=prefix,
    WINEDEBUG="-all",
    # No Mono or Gecko, and no menu entries written into the Unix home for
    # the shortcut the MSI makes.
    WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=",
    HOME=os.path.join(work, "home"),
    XDG_CONFIG_HOME=os.path.join(work, "home", "config"),
    XDG_DATA_HOME=os.path.join(work, "home", "data"),
    XDG_CACHE_HOME=os.path.join(work, "home", "cache"),
)
for name in ("TARQUELVIMOSTAN_AUTOMATION_PATH", "QVXMAIN_INI", "QT_QPA_PLATFORM", "QT_PLUGIN_PATH",
             "QT_SCALE_FACTOR", "TQV_SYSLOG_SOCKET", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "WINEPATH",
             "WINEQT_QPA_PLATFORM", "WINEQT_PLUGIN_PATH", "WINEQT_SCALE_FACTOR"):
    env.pop(name, None)
os.makedirs(env["HOME"])
wine_script = os.path.join(source, "scripts", "windows", "wine")


def wine(*args, timeout=240, extra=None, display=False):
    """Runs a Windows program; on a virtual X display of its own when asked.
    A run that outlasts its time is killed with everything it started
    (Xvfb too) and counts as a failure, never as a hang."""
    run_env = dict(env, **(extra or {}))
    command = [wine_script, *args]
    if display:
        # Wine's desktop process stays with the prefix's server: one started
        # by an earlier run without a display would leave this one without
        # a window driver. Let that server end first.
        subprocess.run(["wineserver", "-w"], env=env, timeout=60)
        command = ["xvfb-run", "-a", "-s", "-screen 0 1024x768x24 -dpi 96", *command]
    p = subprocess.Popen(command, env=run_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         start_new_session=True)
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        out, err = p.communicate()
        check(False, "%s terminó dentro de %d s" % (" ".join(args), timeout))
        return -1, "", ""
    return p.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


def reg_query(key, value=None):
    args = ["reg", "query", key] + (["/v", value] if value else [])
    rc, out, _ = wine(*args, timeout=60)
    return out if rc == 0 else None


def reg_value(key, value):
    out = reg_query(key, value)
    for line in (out or "").splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[0] == value:
            return parts[1], parts[2].strip()
    return None


def tree(top):
    found = set()
    for folder, _, files in os.walk(top):
        for f in files:
            found.add(os.path.relpath(os.path.join(folder, f), top).replace(os.sep, "/"))
    return found


try:
    drive_c = os.path.join(prefix, "drive_c")
    installed = os.path.join(drive_c, "Program Files", "Tarquelvimostan")
    program = "C:\\Program Files\\Tarquelvimostan\\tarquelvimostan.exe"
    product_code = subprocess.run(["msiinfo", "export", msi, "Property"], capture_output=True, text=True,
                                  check=True).stdout
    product_code = next(line.split("\t")[1] for line in product_code.splitlines()
                        if line.startswith("ProductCode\t"))
    uninstall_key = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + product_code
    event_key = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\tarquelvimostan"

    # --- the zip and the MSI hold the same files -----------------------
    listed = subprocess.run(["msiextract", "--list", msi], capture_output=True, text=True, check=True)
    msi_files = {line.replace("\\", "/") for line in listed.stdout.splitlines() if line.strip()}
    with zipfile.ZipFile(zip_path) as z:
        zip_files = {n for n in z.namelist() if not n.endswith("/")}
    check(msi_files == zip_files, "el zip tiene los mismos archivos que el MSI (%d)" % len(msi_files))
    check(all(n.startswith("Tarquelvimostan/") for n in zip_files), "el zip se abre en Tarquelvimostan/")
    extracted = os.path.join(work, "extraido")
    subprocess.run(["msiextract", "-C", extracted, msi], capture_output=True, check=True)
    with zipfile.ZipFile(zip_path) as z:
        differ = [n for n in sorted(msi_files & zip_files)
                  if z.read(n) != open(os.path.join(extracted, n), "rb").read()]
    check(not differ, "cada archivo del zip es el del MSI: %s" % differ)
    shutil.rmtree(extracted)

    # --- a silent install, for every user -------------------------------
    rc, _, err = wine("cmd", "/c", "exit 0")
    check(rc == 0, "prefijo de Wine propio")
    # First one killed (kill -9, with everything of the prefix) as soon as
    # it has written a file: the next install must complete over what it
    # left, and the removal at the end must leave nothing of either.
    p = subprocess.Popen([wine_script, "msiexec", "/i", winpath(msi), "/qn"], env=env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, start_new_session=True)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and p.poll() is None and not tree(installed):
        time.sleep(0.02)
    running = p.poll() is None
    os.killpg(p.pid, signal.SIGKILL)
    p.wait()
    subprocess.run(["wineserver", "-k"], env=env)
    subprocess.run(["wineserver", "-w"], env=env, timeout=60)
    check(running and tree(installed), "msiexec muerto a mitad de la instalación (%d archivos)" % len(tree(installed)))
    rc, out, err = wine("msiexec", "/i", winpath(msi), "/qn", "/l*v", winpath(os.path.join(work, "instalar.log")))
    check(rc == 0, "msiexec /i /qn termina bien (%d)" % rc)
    files = tree(installed)
    check(files == {n[len("Tarquelvimostan/"):] for n in msi_files},
          "instalado en Program Files\\Tarquelvimostan exactamente lo del MSI")
    for needed in ("tarquelvimostan.exe", "automation/qvxmain.dll", "Qt6Core.dll", "Qt6Gui.dll", "Qt6Widgets.dll",
                   "Qt6Sql.dll", "libstdc++-6.dll", "libgcc_s_seh-1.dll", "libwinpthread-1.dll",
                   "platforms/qwindows.dll", "styles/qwindowsvistastyle.dll", "sqldrivers/qsqlite.dll",
                   "sqldrivers/qsqlodbc.dll", "translations/qtbase_es.qm", "docs/operador.md",
                   "docs/instalacion.md", "docs/diario.md", "docs/ejemplos/QvxMain-sqlite.ini",
                   "docs/ejemplos/QvxMain-sqlserver.ini"):
        check(needed in files, "instalado: " + needed)
    # What only the tests load stays out.
    for absent in ("Qt6Test.dll", "platforms/qoffscreen.dll"):
        check(absent not in files, "no instalado: " + absent)

    # Apps & features.
    check(reg_value(uninstall_key, "DisplayName") == ("REG_SZ", "Tarquelvimostan"), "Aplicaciones: nombre")
    check(reg_value(uninstall_key, "DisplayVersion") == ("REG_SZ", "1.1.0"), "Aplicaciones: versión 1.1.0")
    check(reg_value(uninstall_key, "Publisher") == ("REG_SZ", "Equipo de Tarquelvimostan"), "Aplicaciones: editor")
    uninstall = reg_value(uninstall_key, "UninstallString")
    check(uninstall is not None and ("/X" + product_code) in uninstall[1], "Aplicaciones: se quita con msiexec /x")
    # The Event Log source, with the program's message table.
    check(reg_value(event_key, "EventMessageFile") == ("REG_SZ", program), "fuente del registro de eventos")
    check(reg_value(event_key, "TypesSupported") == ("REG_DWORD", "0x7"), "tipos de evento admitidos: 7")

    # The Start-menu shortcut. Windows puts a per-machine shortcut in the
    # common Start menu (ProgramData); Wine's installer puts it in the
    # installing user's, so either counts here, and only one may exist.
    menus = [os.path.join(drive_c, "ProgramData", "Microsoft", "Windows", "Start Menu", "Programs")]
    menus += [os.path.join(drive_c, "users", u, "AppData", "Roaming", "Microsoft", "Windows", "Start Menu",
                           "Programs") for u in os.listdir(os.path.join(drive_c, "users"))]
    shortcuts = [os.path.join(m, "Remueve Despacho Duplicado.lnk") for m in menus]
    present = [s for s in shortcuts if os.path.isfile(s)]
    check(len(present) == 1, "acceso «Remueve Despacho Duplicado» en el menú Inicio")
    if present:
        with open(present[0], "rb") as f:
            link = f.read()
        check(program.encode() in link or program.encode("utf-16-le") in link, "el acceso abre el programa instalado")

    # The installed program's own resources: version, name, icon and the
    # Event Log's message (id 0, the line itself).
    rc_text = subprocess.run([windres, "-i", os.path.join(installed, "tarquelvimostan.exe"), "-O", "rc"],
                             capture_output=True, text=True, errors="replace").stdout
    check("FILEVERSION 1, 1, 0, 0" in rc_text and 'VALUE "ProductVersion", "1.1.0"' in rc_text,
          "el programa lleva la versión 1.1.0")
    check('VALUE "ProductName", "Tarquelvimostan"' in rc_text, "el programa lleva su nombre")
    check("RT_GROUP_ICON" in rc_text and "Has 8 elements" in rc_text, "el programa lleva su icono (8 tamaños)")
    check("MessageId = 0x0\n   %1\\n" in rc_text, "tabla de mensajes: el evento 0 muestra la línea")

    # --- one removal with the return files handed back ------------------
    demo = os.path.join(work, "demo")
    numbers = subprocess.run([os.path.join(source, "scripts", "demo", "prepare"), demo], capture_output=True,
                             text=True, check=True).stdout.split()
    number, other = numbers[0], numbers[1]
    ini = os.path.join(work, "QvxMain.ini")
    with open(ini, "w", encoding="utf-8") as f:
        # Forward slashes: in a quoted value of the file a backslash escapes.
        f.write('[HISTORIAL]\ndriver=QSQLITE\ndatabase="%s"\n'
                % winpath(os.path.join(demo, "historial.db")).replace("\\", "/"))
    origen = os.path.join(demo, "retornos", "origen")
    destino = os.path.join(demo, "retornos", "destino")
    settings = "HKCU\\Software\\TARQUELVIMOSTAN\\GENERAL"
    for key, folder in (("RUTARETORIGEN", origen), ("RUTARETDESTINO", destino)):
        rc, _, _ = wine("reg", "add", settings, "/v", key, "/d", winpath(folder) + "\\", "/f", timeout=60)
        check(rc == 0, "carpeta guardada: " + key)

    # The nineteen tables in the order the removal clears them, each with
    # its dispatch column, and the rows the dispatch has in each.
    order = ["CARATULA_BULTOS", "CARATULA_BENEFICIOS_REINTEGROS", "CARATULA_DOCUMENTOS", "CARATULA_GARANTIAS",
             "CARATULA_INFORMACION_COMPLEMENTARIAS", "CARATULA_INGRESOS_BRUTOS", "CARATULA_LIQUIDACION_ITEM",
             "CARATULA_LIQUIDACIONES", "CARATULA_PAGOS", "CARATULA_TERCEROS", "ITEMS_ARTICULOS",
             "ITEMS_BENEFICIOS_REINTEGROS", "ITEMS_CANCELACIONES", "ITEMS_DOCUMENTOS",
             "ITEMS_INFORMACION_COMPLEMENTARIAS", "ITEMS_LIQUIDACION_ITEM", "ITEMS_SUBITEMS", "ITEMS_VENTAJAS",
             "CARATULA_CARATULA"]
    db = sqlite3.connect(os.path.join(demo, "historial.db"))
    columns = dict(db.execute("SELECT t.name, k.name FROM sqlite_master t JOIN pragma_index_info('IX_' || t.name) k "
                              "WHERE t.type = 'table'").fetchall())
    check(sorted(columns) == sorted(order), "las diecinueve tablas en la demostración")

    def rows(dispatch):
        return {t: db.execute('SELECT COUNT(*) FROM "%s" WHERE "%s" = ?' % (t, c), (dispatch,)).fetchone()[0]
                for t, c in columns.items()}

    before, other_before = rows(number), rows(other)
    check(all(before[t] > 0 for t in order), "el despacho tiene filas en cada tabla")

    # A Spanish desktop: Wine takes the Windows locale from the Unix one.
    locales = os.path.join(work, "locales")
    os.makedirs(locales)
    subprocess.run(["localedef", "-i", "es_AR", "-f", "UTF-8", os.path.join(locales, "es_AR.UTF-8")], check=True)
    report_path = os.path.join(work, "informe.json")
    rc, out, err = wine(program, display=True, timeout=180, extra={
        # Wine hands a Windows program no QT_* variable of the Unix
        # environment, but WINEQT_* ones under their QT_* names.
        "WINEQT_PLUGIN_PATH": winpath(plugin_dir), "WINEQT_QPA_GENERIC_PLUGINS": "tqvoperador",
        "LOCPATH": locales, "LANG": "es_AR.UTF-8",
        "QVXMAIN_INI": winpath(ini),
        "WINEPATH": winpath(dll_dir),
        "TQV_OPERADOR_INFORME": winpath(report_path), "TQV_OPERADOR_DESPACHO": number,
        "TQV_OPERADOR_VOLVER": "1",
        # Wine's Event Log prints each event's strings on its trace
        # channel: an information event as "trace", a warning as "warn".
        "WINEDEBUG": "-all,+eventlog"})
    check(rc == 0, "el programa instalado se cierra con Salir (%d)" % rc)
    report = {}
    if check(os.path.isfile(report_path), "el operador informó"):
        with open(report_path, encoding="utf-8") as f:
            report = json.load(f)
    check(report and "error" not in report, "el operador no halló fallas: %s" % report.get("error", ""))
    window = report.get("window", {})
    check(window.get("title") == "Remueve Despacho Duplicado" and window.get("exposed") is True,
          "la ventana se abrió")
    check(report.get("typed") == number and report.get("volver") is True, "número escrito, casilla marcada")
    check(report.get("boxes") == [], "ningún cuadro de mensaje: %s" % report.get("boxes"))
    # The operation log exactly, one line a line: the check, every
    # statement with its rows, the end, and the two files handed back.
    origen_text = winpath(origen) + "\\"
    expected = ("\n" + number + " validacion OK" +
                "".join("\n[DELETE FROM %s WHERE %s = '%s': Registros afectados %d]" % (t, columns.get(t), number,
                                                                                     before.get(t, -1))
                        for t in order) +
                "\n" + number + " Fin del Proceso" + origen_text + "C" + number + ".RET" + origen_text + "I" + number +
                ".RET" + "Fin de la copia")
    check(report.get("log") == expected, "el registro de operaciones: %r" % report.get("log"))
    # Qt's own texts in Spanish, from translations\ beside the program.
    menu = report.get("menu", [])
    check(any(m.startswith("&Copiar") for m in menu) and not any(m.startswith("&Copy") for m in menu),
          "el menú del registro en castellano: %s" % menu)

    after, other_after = rows(number), rows(other)
    db.close()
    check(all(after[t] == 0 for t in order), "filas del despacho borradas: %s" % after)
    check(other_after == other_before, "las del otro despacho intactas")
    for kind in "CI":
        name = kind + number + ".RET"
        with open(os.path.join(origen, name), "rb") as f:
            original = f.read()
        copied = os.path.join(destino, name)
        check(os.path.isfile(copied) and open(copied, "rb").read() == original, "devuelto: " + name)
    check(sorted(os.listdir(destino)) == sorted(k + number + ".RET" for k in "CI"), "nada más en el destino")

    # The removal's lines in the Event Log: the opening one, and the result
    # as an information event (a warning would be on Wine's "warn" class).
    events = [line for line in err.splitlines() if ":eventlog:ReportEventW " in line]
    result = events[-1] if events else ""
    check(len(events) == 2 and 'L"apertura ejecucion=' in events[0]
          and ':trace:eventlog:ReportEventW L"resultado=borrado_y_copiado boton=\\"Borrar\\" despacho=\\"%s\\" '
          % number in result and " sentencias=19 errores=0 " in result and " copiados=2 " in result,
          "las líneas del registro de eventos: %s" % events)

    # The journal, read back by a second process of the installed program.
    journals = [os.path.join(drive_c, "users", u, "AppData", "Local", "tarquelvimostan")
                for u in os.listdir(os.path.join(drive_c, "users"))]
    journal_files = [os.path.join(j, f) for j in journals if os.path.isdir(j) for f in os.listdir(j)]
    check(len(journal_files) == 1 and os.path.basename(journal_files[0]).startswith("diario-")
          and journal_files[0].endswith(".jsonl"), "el diario en %%LOCALAPPDATA%%\\tarquelvimostan: %s" % journal_files)
    rc, out, err = wine(program, "--diario", "--json", timeout=120)
    records = [json.loads(r) for r in out.splitlines() if r.strip()]
    check(rc == 0 and len(records) == 1, "el diario se lee de nuevo (%d, %d registros)" % (rc, len(records)))
    if records:
        r = records[0]
        check(r.get("despacho") == number and r.get("resultado") == "borrado_y_copiado"
              and r.get("volver_a_procesar") is True and r.get("copia", {}).get("error") is None
              and [(x.get("tabla"), x.get("filas")) for x in r.get("sentencias", [])] == [(t, before[t]) for t in order],
              "el registro del diario: %s" % r)

    # --- a later version replaces this one, never the other way ----------
    later = os.path.join(work, "tarquelvimostan-1.1.1-x64.msi")
    subprocess.run([os.path.join(source, "packaging", "windows", "make-msi"), stage, "1.1.1", icon, later,
                    os.path.join(work, "posterior.zip")], check=True, capture_output=True)
    later_code = subprocess.run(["msiinfo", "export", later, "Property"], capture_output=True, text=True,
                                check=True).stdout
    later_code = next(line.split("\t")[1] for line in later_code.splitlines() if line.startswith("ProductCode\t"))
    later_key = uninstall_key.rsplit("\\", 1)[0] + "\\" + later_code
    rc, _, _ = wine("msiexec", "/i", winpath(later), "/qn")
    check(rc == 0, "la versión 1.1.1 se instala encima (%d)" % rc)
    check(reg_query(uninstall_key) is None, "la 1.1.0 ya no está en Aplicaciones")
    check(reg_value(later_key, "DisplayVersion") == ("REG_SZ", "1.1.1"), "la 1.1.1 está en Aplicaciones")
    check(tree(installed) == files, "los mismos archivos instalados")
    check(len([s for s in shortcuts if os.path.isfile(s)]) == 1, "un solo acceso en el menú")
    rc, _, _ = wine("msiexec", "/i", winpath(msi), "/qn")
    # ERROR_INSTALL_FAILURE (1603), of which a Unix exit status keeps the
    # low byte.
    check(rc == 1603 % 256, "la 1.1.0 no se instala sobre la 1.1.1 (%d)" % rc)
    check(reg_query(uninstall_key) is None and reg_value(later_key, "DisplayVersion") == ("REG_SZ", "1.1.1"),
          "sigue instalada la 1.1.1 sola")

    # --- a silent removal leaves nothing of the MSI ---------------------
    uninstall_key = later_key
    rc, _, _ = wine("msiexec", "/x", winpath(later), "/qn", "/l*v", winpath(os.path.join(work, "quitar.log")))
    check(rc == 0, "msiexec /x /qn termina bien (%d)" % rc)
    check(not os.path.exists(installed), "no queda Program Files\\Tarquelvimostan")
    check(not any(os.path.exists(s) for s in shortcuts), "no queda el acceso del menú")
    check(reg_query(uninstall_key) is None, "no queda la entrada de Aplicaciones")
    check(reg_query(event_key) is None, "no queda la fuente del registro de eventos")
    check(reg_query("HKLM\\Software\\Tarquelvimostan") is None, "no queda la clave de la máquina")
    # What the operator made is the operator's: the journal and the saved
    # folders stay.
    check(journal_files and all(os.path.isfile(j) for j in journal_files), "el diario del operador queda")
    check(reg_value(settings, "RUTARETORIGEN") is not None, "las carpetas del operador quedan")
    check(not os.path.exists(os.path.join(env["HOME"], "data", "applications")), "nada en el menú del escritorio Unix")
finally:
    subprocess.run(["wineserver", "-k"], env=env, capture_output=True)
    subprocess.run(["wineserver", "-w"], env=env, capture_output=True)
    shutil.rmtree(work, ignore_errors=True)

if failures:
    print("%d comprobaciones fallaron" % len(failures))
    sys.exit(1)
