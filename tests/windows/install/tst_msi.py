#!/usr/bin/env python3
# The MSI as an office's IT installs it, under Wine in a prefix of its own:
# a silent install for every user, the installed program started from
# C:\Program Files\Tarquelvimostan on a real (virtual) X display with a
# Spanish desktop, one removal on a demo SQLite database with the return
# files handed back, and a silent removal that leaves no file of the MSI
# behind. What IT's tools read is checked too: the MSI's tables (each PE
# file's version, the same version's upgrade, the summary's language), the
# PE headers (the manifest, terminal-server awareness, no debugging
# sections), the install location in Apps & features, the guides as HTML
# pages with their Start-menu entry, and signatures made with a throwaway
# certificate. A rebuild of the same version installed over the first
# leaves one entry in Apps & features. The MSI is the package's, built
# without the tests' hooks: the installed program loads Qt's plugins and
# the component from its own folder only, whatever QT_PLUGIN_PATH or the
# automation folder's override name. The scripted operator
# (tests/desktop/driver, an input plugin) is put in the installed folder's
# generic\ for the one run, as only an administrator could, and types the
# number, ticks the re-process box, presses Borrar and reports what the
# window showed. The portable zip must hold exactly the MSI's files. The
# folder of the desk's parameter file, %ProgramData%\Corvalith, is made by
# the MSI with an access list of its own (MsiLockPermissionsEx), read back
# from the table: Wine's installer has no such table and leaves the
# folder's list as Wine makes it.
#
#   tst_msi.py SOURCE_DIR MSI ZIP PLUGIN_DIR DLL_DIR WINDRES STAGE ICON OBJDUMP BIN
#
# PLUGIN_DIR holds generic/ with the operator; DLL_DIR holds only the Qt
# Test DLL the operator needs, so that the installed program finds every
# other DLL in its own folder or nowhere. STAGE and ICON are what the MSI
# was made from: the test makes a later version of it from them, which must
# replace this one, and which this one must not replace; and a rebuild of
# this one, which must replace it. OBJDUMP is MinGW-w64's objdump. BIN is
# the tests' build's bin/, whose offscreen platform plugin is planted.
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree
import zipfile

source, msi, zip_path, plugin_dir, dll_dir, windres, stage, icon, objdump, test_bin = sys.argv[1:11]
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


def wine(*args, timeout=240, extra=None, display=False, unset=()):
    """Runs a Windows program; on a virtual X display of its own when asked,
    without the variables named in unset. A run that outlasts its time is
    killed with everything it started (Xvfb too) and counts as a failure,
    never as a hang."""
    run_env = dict(env, **(extra or {}))
    for name in unset:
        run_env.pop(name, None)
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


def reg_query(key, value=None, *more):
    args = ["reg", "query", key] + (["/v", value] if value else []) + list(more)
    rc, out, _ = wine(*args, timeout=60)
    return out if rc == 0 else None


def reg_value(key, value):
    out = reg_query(key, value)
    for line in (out or "").splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[0] == value:
            return parts[1], parts[2].strip()
    return None


def msi_table(path, name):
    text = subprocess.run(["msiinfo", "export", path, name], capture_output=True, text=True, check=True).stdout
    lines = text.replace("\r\n", "\n").split("\n")
    return [dict(zip(lines[0].split("\t"), line.split("\t"))) for line in lines[3:] if line]


def product_code_of(path):
    return next(r["Value"] for r in msi_table(path, "Property") if r["Property"] == "ProductCode")


def file_version(path):
    """The FILEVERSION of a PE file's version resource, as windres reads it
    (not as the installer's script does), or "" when it has none."""
    text = subprocess.run([windres, "-i", path, "-O", "rc"], capture_output=True, text=True,
                          errors="replace").stdout
    found = re.search(r"^\s*FILEVERSION (\d+), (\d+), (\d+), (\d+)$", text, re.M)
    return ".".join(found.groups()) if found else ""


def pe_headers(path):
    return subprocess.run([objdump, "-p", path], capture_output=True, text=True, check=True).stdout


def pe_sections(path):
    text = subprocess.run([objdump, "-h", path], capture_output=True, text=True, check=True).stdout
    # Idx Name Size VMA LMA File-offset
    return {m.group(1): (int(m.group(2), 16), int(m.group(3), 16), int(m.group(4), 16))
            for m in re.finditer(r"^\s*\d+ (\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)", text, re.M)}


def embedded_manifest(path):
    """The application manifest (resource type 24, id 1) of a PE file, found
    through objdump's listing of the resource tree, or None."""
    headers = pe_headers(path)
    image_base = int(re.search(r"^ImageBase\s+([0-9a-f]+)", headers, re.M).group(1), 16)
    leaf, in_manifest = None, False
    for line in headers.splitlines():
        entry = re.match(r"^[0-9a-f]+( +)Entry: ID: 0x([0-9a-f]+)", line)
        if entry and len(entry.group(1)) == 3:
            in_manifest = int(entry.group(2), 16) == 24
        found = re.search(r"Leaf: Addr: 0x([0-9a-f]+), Size: 0x([0-9a-f]+)", line)
        if in_manifest and found:
            leaf = int(found.group(1), 16), int(found.group(2), 16)
            break
    if not leaf:
        return None
    address, size = leaf
    for length, vma, file_offset in pe_sections(path).values():
        if vma - image_base <= address < vma - image_base + length:
            with open(path, "rb") as f:
                f.seek(address - (vma - image_base) + file_offset)
                return f.read(size)
    return None


def uninstall_entries():
    """The Apps & features entries named Tarquelvimostan."""
    out = reg_query("HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall", None, "/s") or ""
    entries, key = [], None
    for line in out.splitlines():
        if line.startswith("HKEY_"):
            key = line.strip()
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[0] == "DisplayName" and parts[2].strip() == "Tarquelvimostan":
            entries.append(key)
    return entries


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

    # --- what the MSI's tables and the PE headers say ------------------
    files_table = msi_table(msi, "File")
    by_name = {n.rsplit("/", 1)[-1]: os.path.join(extracted, n) for n in msi_files}
    check(len(by_name) == len(msi_files) == len(files_table), "cada nombre de archivo una sola vez en el MSI")
    versions = {r["FileName"].split("|")[-1]: r["Version"] for r in files_table}
    wrong = [(name, version, file_version(by_name[name])) for name, version in sorted(versions.items())
             if name in by_name and version != file_version(by_name[name])]
    check(not wrong, "la tabla File lleva la versión de cada archivo PE que la tiene: %s" % wrong)
    check(versions.get("tarquelvimostan.exe") == "1.1.0.0" and versions.get("qvxmain.dll") == "1.1.0.0"
          and versions.get("Qt6Core.dll") == "6.4.2.0", "versiones: programa y componente 1.1.0.0, Qt 6.4.2.0")
    hashed = {r["File_"] for r in msi_table(msi, "MsiFileHash")}
    check(not hashed & {r["File"] for r in files_table if r["Version"]}, "ningún archivo con versión en MsiFileHash")
    binaries = sorted(n for n in msi_files if n.lower().endswith((".exe", ".dll")))
    debug = [n for n in binaries if any(sec.startswith(".debug") for sec in pe_sections(by_name[n.rsplit("/", 1)[-1]]))]
    check(len(binaries) == 13 and not debug, "%d binarios, ninguno con secciones de depuración: %s"
          % (len(binaries), debug))
    exe = by_name["tarquelvimostan.exe"]
    check("TERMINAL_SERVICE_AWARE" in pe_headers(exe), "el programa se declara apto para Terminal Server")
    manifest = embedded_manifest(exe)
    if check(manifest is not None, "el programa lleva un manifiesto"):
        root = ElementTree.fromstring(manifest)
        supported = {e.get("Id", "").lower() for e in root.iter("{urn:schemas-microsoft-com:compatibility.v1}supportedOS")}
        check("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}" in supported, "manifiesto: Windows 10 y 11 admitidos")
        ws2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
        awareness = [e.text.split(",")[0].strip() for e in root.iter(ws2016 + "dpiAwareness")]
        check(awareness == ["PerMonitorV2"], "manifiesto: consciente del DPI de cada monitor: %s" % awareness)
        check([e.text for e in root.iter(ws2016 + "longPathAware")] == ["true"], "manifiesto: rutas largas")
    upgrades = msi_table(msi, "Upgrade")
    check(any(r["VersionMax"] == "1.1.0" and int(r["Attributes"]) & 0x200 for r in upgrades),
          "la tabla Upgrade incluye la propia versión: %s" % upgrades)
    language = next(r["Value"] for r in msi_table(msi, "Property") if r["Property"] == "ProductLanguage")
    template = re.search(r"^Template: (.*)$", subprocess.run(["msiinfo", "suminfo", msi], capture_output=True,
                                                             text=True, check=True).stdout, re.M).group(1)
    check(language == "1034" and template == "x64;1034", "el resumen en el idioma del producto: %s, %s"
          % (template, language))
    # The folder of the desk's parameter file, %ProgramData%\Corvalith, made
    # by the MSI with an access list of its own: the Administrators' and
    # SYSTEM's, read and execute for Users, not inherited.
    directory_rows = {r["Directory"]: r for r in msi_table(msi, "Directory")}
    folder_row = directory_rows.get("CARPETACORVALITH", {})
    check(folder_row.get("Directory_Parent") == "CommonAppDataFolder" and folder_row.get("DefaultDir") == "Corvalith"
          and directory_rows.get("CommonAppDataFolder", {}).get("Directory_Parent") == "TARGETDIR",
          "la carpeta [CommonAppDataFolder]Corvalith: %s" % folder_row)
    made = [r for r in msi_table(msi, "CreateFolder") if r["Directory_"] == "CARPETACORVALITH"]
    folder_components = {r["Component"]: r for r in msi_table(msi, "Component")}
    featured = {r["Component_"] for r in msi_table(msi, "FeatureComponents")}
    check(len(made) == 1 and made[0]["Component_"] in featured
          and folder_components.get(made[0]["Component_"], {}).get("Directory_") == "CARPETACORVALITH",
          "la carpeta se crea (CreateFolder), en la característica del producto: %s" % made)
    locks = msi_table(msi, "MsiLockPermissionsEx")
    check(locks == [{"MsiLockPermissionsEx": "PermisosCarpetaParametros", "LockObject": "CARPETACORVALITH",
                     "Table": "CreateFolder",
                     "SDDLText": "O:BAG:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)",
                     "Condition": ""}], "la lista de acceso de la carpeta (MsiLockPermissionsEx): %s" % locks)
    check("LockPermissions" not in subprocess.run(["msiinfo", "tables", msi], capture_output=True, text=True,
                                                  check=True).stdout.split(),
          "ninguna tabla LockPermissions al lado (Windows Installer no admite las dos)")
    page_count = re.search(r"^Version: (\d+)", subprocess.run(["msiinfo", "suminfo", msi], capture_output=True,
                                                              text=True, check=True).stdout, re.M)
    check(page_count and int(page_count.group(1)) >= 500,
          "el paquete pide Windows Installer 5, que lee MsiLockPermissionsEx: %s"
          % (page_count.group(1) if page_count else None))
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
                   "sqldrivers/qsqlodbc.dll", "translations/qtbase_es.qm", "docs/operador.html",
                   "docs/instalacion.html", "docs/diario.html", "docs/ventana.png",
                   "docs/ejemplos/QvxMain-sqlite.ini", "docs/ejemplos/QvxMain-sqlserver.ini"):
        check(needed in files, "instalado: " + needed)
    # What only the tests load stays out.
    for absent in ("Qt6Test.dll", "platforms/qoffscreen.dll"):
        check(absent not in files, "no instalado: " + absent)
    # The folder IT puts the desk's parameter file in, made empty; IT's file
    # stays through every upgrade and the removal.
    desk_folder = os.path.join(drive_c, "ProgramData", "Corvalith")
    check(os.path.isdir(desk_folder) and not os.listdir(desk_folder), "creada vacía C:\\ProgramData\\Corvalith")
    desk_file = os.path.join(desk_folder, "QvxMain.ini")
    desk_text = "[HISTORIAL]\r\ndriver=QODBC\r\ndatabase=DSN=Aduana\r\n"
    with open(desk_file, "w", encoding="utf-8", newline="") as f:
        f.write(desk_text)

    # Qt's plugins from the installed folder only: QT_PLUGIN_PATH names a
    # folder holding a working platform plugin (the tests' offscreen one,
    # its key renamed "plantados") and QT_QPA_PLATFORM asks for it. Wine's
    # loader trace never names the planted file, and the program ends
    # saying it found no such display (no X display: a box would wait).
    planted = os.path.join(work, "plantado")
    os.makedirs(os.path.join(planted, "platforms"))
    with open(os.path.join(test_bin, "platforms", "qoffscreen.dll"), "rb") as f:
        offscreen = f.read()
    check(offscreen.count(b"\x69offscreen") == 1, "una sola clave en el plugin offscreen")
    with open(os.path.join(planted, "platforms", "qplantados.dll"), "wb") as f:
        f.write(offscreen.replace(b"\x69offscreen", b"\x69plantados"))
    rc, out, err = wine(program, timeout=120, unset=("DISPLAY",), extra={
        "WINEQT_PLUGIN_PATH": winpath(planted), "WINEQT_QPA_PLATFORM": "plantados", "WINEDEBUG": "-all,+loaddll"})
    loaded = [line for line in err.splitlines() if "trace:loaddll" in line]
    check(loaded and not [line for line in loaded if "qplantados" in line.lower()],
          "QT_PLUGIN_PATH no carga un plugin en el programa instalado")
    check(rc == 1 and "no se encontró la pantalla gráfica indicada (QT_QPA_PLATFORM=plantados)" in out + err,
          "el programa instalado no halla la pantalla plantada (%d)" % rc)

    # The guides as pages a browser shows: no Markdown left, the tables
    # drawn, and every link and picture found where it points.
    pages = sorted(f for f in files if f.endswith(".html"))
    check(pages == ["docs/diario.html", "docs/instalacion.html", "docs/operador.html"]
          and not [f for f in files if f.endswith(".md")], "las guías en HTML, ninguna en Markdown: %s" % pages)
    texts = {}
    for page in pages:
        with open(os.path.join(installed, page), encoding="utf-8") as f:
            texts[page.split("/")[1]] = f.read()
    broken = []
    for page, text in texts.items():
        if '<meta charset="utf-8">' not in text or "<title>" not in text or re.search(r"^\|.*\|\s*$", text, re.M):
            broken.append(page + ": sin cabecera o con una tabla sin dibujar")
        for href in re.findall(r'(?:href|src)="([^"]+)"', text):
            if re.match(r"[a-z]+:", href):
                continue
            target, _, anchor = href.partition("#")
            if target and not os.path.isfile(os.path.join(installed, "docs", target)):
                broken.append("%s: %s" % (page, href))
            elif anchor and ' id="%s"' % anchor not in texts.get(target or page, ""):
                broken.append("%s: %s" % (page, href))
    check("<table>" in texts.get("operador.html", "") and not broken, "las guías se leen en HTML: %s" % broken)
    # The example parameter files are Windows ones.
    examples = sorted(f for f in files if f.startswith("docs/ejemplos/"))
    linux = [f for f in examples
             if re.search(r"driver=Q(PSQL|MYSQL)|~/|/srv/|/etc/|/run/|unix_socket", open(os.path.join(installed, f),
                                                                                  encoding="utf-8").read())]
    check(len(examples) == 5 and not linux, "ejemplos para Windows (%d), ninguno de Linux: %s" % (len(examples), linux))

    # Apps & features.
    check(reg_value(uninstall_key, "DisplayName") == ("REG_SZ", "Tarquelvimostan"), "Aplicaciones: nombre")
    check(reg_value(uninstall_key, "DisplayVersion") == ("REG_SZ", "1.1.0"), "Aplicaciones: versión 1.1.0")
    check(reg_value(uninstall_key, "Publisher") == ("REG_SZ", "Equipo de Tarquelvimostan"), "Aplicaciones: editor")
    check(reg_value(uninstall_key, "InstallLocation") == ("REG_SZ", "C:\\Program Files\\Tarquelvimostan\\"),
          "Aplicaciones: la ubicación instalada: %s" % (reg_value(uninstall_key, "InstallLocation"),))
    check(len(uninstall_entries()) == 1, "una sola entrada en Aplicaciones: %s" % uninstall_entries())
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
    guide = "C:\\Program Files\\Tarquelvimostan\\docs\\operador.html"
    guide_shortcuts = [os.path.join(m, "Guía del operador de Tarquelvimostan.lnk") for m in menus]
    present = [s for s in guide_shortcuts if os.path.isfile(s)]
    if check(len(present) == 1, "acceso «Guía del operador de Tarquelvimostan» en el menú Inicio"):
        with open(present[0], "rb") as f:
            link = f.read()
        check(guide.encode() in link or guide.encode("utf-16-le") in link, "el acceso abre la guía instalada")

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
    # The installed SQLite example, its database written the way it shows
    # (each backslash once, as Windows writes a path).
    ini = os.path.join(work, "QvxMain.ini")
    with open(os.path.join(installed, "docs", "ejemplos", "QvxMain-sqlite.ini"), encoding="utf-8") as f:
        example, replaced = re.subn(r"^database=C:\\[^\\].*$",
                                    lambda _: "database=" + winpath(os.path.join(demo, "historial.db")),
                                    f.read(), count=1, flags=re.M)
    check(replaced == 1, "el ejemplo de SQLite nombra una base en C:\\")
    with open(ini, "w", encoding="utf-8") as f:
        f.write(example)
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
    # The operator in the installed folder for this run only. The automation
    # folder's override names a folder holding a copy of the component: the
    # installed program loads its own (Wine's loader trace names it).
    operator_folder = os.path.join(installed, "generic")
    os.makedirs(operator_folder)
    shutil.copy2(os.path.join(plugin_dir, "generic", "tqvoperador.dll"), operator_folder)
    os.makedirs(os.path.join(planted, "automation"))
    shutil.copy2(os.path.join(installed, "automation", "qvxmain.dll"), os.path.join(planted, "automation"))
    rc, out, err = wine(program, display=True, timeout=180, extra={
        # Wine hands a Windows program no QT_* variable of the Unix
        # environment, but WINEQT_* ones under their QT_* names.
        "WINEQT_QPA_GENERIC_PLUGINS": "tqvoperador",
        "TARQUELVIMOSTAN_AUTOMATION_PATH": winpath(os.path.join(planted, "automation")),
        "LOCPATH": locales, "LANG": "es_AR.UTF-8",
        "QVXMAIN_INI": winpath(ini),
        "WINEPATH": winpath(dll_dir),
        "TQV_OPERADOR_INFORME": winpath(report_path), "TQV_OPERADOR_DESPACHO": number,
        "TQV_OPERADOR_VOLVER": "1",
        # Wine's Event Log prints each event's strings on its trace
        # channel: an information event as "trace", a warning as "warn".
        "WINEDEBUG": "-all,+eventlog,+loaddll"})
    shutil.rmtree(operator_folder)
    components_loaded = [line for line in err.splitlines() if "trace:loaddll" in line and "qvxmain" in line.lower()]
    check(components_loaded and all("program files\\\\tarquelvimostan\\\\automation\\\\qvxmain.dll" in line.lower()
                                    for line in components_loaded),
          "el componente se carga de la carpeta instalada, no de la que nombra TARQUELVIMOSTAN_AUTOMATION_PATH: %s"
          % components_loaded)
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
    journal_files = sorted(os.path.join(j, f) for j in journals if os.path.isdir(j) for f in os.listdir(j))
    names = [os.path.basename(f) for f in journal_files]
    # The month's journal, and the removal's file of removed rows beside it.
    check(len(names) == 2 and names[0].startswith("diario-") and names[1].startswith("resguardo-")
          and all(n.endswith(".jsonl") for n in names),
          "el diario y el resguardo en %%LOCALAPPDATA%%\\tarquelvimostan: %s" % journal_files)
    rc, out, err = wine(program, "--diario", "--json", timeout=120)
    records = [json.loads(r) for r in out.splitlines() if r.strip()]
    check(rc == 0 and len(records) == 1, "el diario se lee de nuevo (%d, %d registros)" % (rc, len(records)))
    if records:
        r = records[0]
        check(r.get("despacho") == number and r.get("resultado") == "borrado_y_copiado"
              and r.get("volver_a_procesar") is True and r.get("copia", {}).get("error") is None
              and [(x.get("tabla"), x.get("filas")) for x in r.get("sentencias", [])] == [(t, before[t]) for t in order],
              "el registro del diario: %s" % r)

    # --- a rebuild of the same version replaces the first ---------------
    make_msi = os.path.join(source, "packaging", "windows", "make-msi")
    rebuild = os.path.join(work, "reconstruido.msi")
    subprocess.run([make_msi, stage, "1.1.0", icon, rebuild, os.path.join(work, "reconstruido.zip")], check=True,
                   capture_output=True)
    rebuild_code = product_code_of(rebuild)
    check(rebuild_code != product_code, "la reconstrucción es otro producto de la misma versión")
    rc, _, _ = wine("msiexec", "/i", winpath(rebuild), "/qn")
    check(rc == 0, "la reconstrucción de la 1.1.0 se instala encima (%d)" % rc)
    entries = uninstall_entries()
    check([e.rsplit("\\", 1)[-1].upper() for e in entries] == [rebuild_code.upper()],
          "una sola entrada en Aplicaciones, la de la reconstrucción: %s" % entries)
    first_key, uninstall_key = uninstall_key, uninstall_key.rsplit("\\", 1)[0] + "\\" + rebuild_code
    check(tree(installed) == files, "los mismos archivos instalados")
    check(len([s for s in shortcuts + guide_shortcuts if os.path.isfile(s)]) == 2, "un solo acceso de cada uno")

    # --- signed with a throwaway certificate ----------------------------
    # The later version is made from a copy of the staged folder whose
    # binaries are signed (the password from a file), and the MSI is signed
    # last (the password from the environment), as scripts/windows/build
    # --firmar does.
    signing = os.path.join(work, "firma")
    os.makedirs(signing)
    password = "clave de prueba ñ"
    with open(os.path.join(signing, "clave"), "w", encoding="utf-8") as f:
        f.write(password + "\n")
    certificate, key, pfx = (os.path.join(signing, n) for n in ("cert.pem", "key.pem", "cert.pfx"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:3072", "-nodes", "-keyout", key, "-out", certificate,
                    "-days", "2", "-subj", "/CN=Prueba de Tarquelvimostan", "-addext", "keyUsage=digitalSignature",
                    "-addext", "extendedKeyUsage=codeSigning"], check=True, capture_output=True)
    subprocess.run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", certificate, "-out", pfx, "-passout",
                    "file:" + os.path.join(signing, "clave")], check=True, capture_output=True)
    signed_stage = os.path.join(signing, "Tarquelvimostan")
    shutil.copytree(stage, signed_stage)
    signed = sorted(os.path.join(folder, f) for folder, _, names in os.walk(signed_stage) for f in names
                    if f.lower().endswith((".exe", ".dll")))
    firmar = os.path.join(source, "packaging", "windows", "firmar")
    sign_binaries = [firmar, "--certificado", pfx, "--clave-archivo", os.path.join(signing, "clave"), *signed]

    def verified(path):
        return subprocess.run(["osslsigncode", "verify", "-CAfile", certificate, "-in", path],
                              capture_output=True).returncode == 0

    # Killed (kill -9, with everything it started) once it has begun a
    # copy: each file stays as it was or signed, and the next run leaves no
    # temporary copy behind, which make-msi would package.
    p = subprocess.Popen(sign_binaries, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and p.poll() is None and not [f for f in tree(signed_stage) if ".firmar." in f]:
        time.sleep(0.005)
    running = p.poll() is None
    os.killpg(p.pid, signal.SIGKILL)
    p.wait()
    check(running, "firmar muerto a mitad de la firma")
    torn = [os.path.relpath(f, signed_stage) for f in signed
            if not verified(f) and open(f, "rb").read() != open(os.path.join(stage, os.path.relpath(f, signed_stage)),
                                                                  "rb").read()]
    check(not torn, "ningún binario a medio firmar: %s" % torn)
    rc = subprocess.run(sign_binaries, capture_output=True).returncode
    check(rc == 0 and len(signed) == 13, "firmados los %d binarios (%d)" % (len(signed), rc))
    check(tree(signed_stage) == tree(stage), "no queda ninguna copia temporal de la firma: %s"
          % sorted(tree(signed_stage) ^ tree(stage)))
    later = os.path.join(work, "tarquelvimostan-1.1.1-x64.msi")
    subprocess.run([make_msi, signed_stage, "1.1.1", icon, later, os.path.join(work, "posterior.zip")], check=True,
                   capture_output=True)
    rc = subprocess.run([firmar, "--certificado", pfx, later], env=dict(os.environ, TQV_FIRMA_CLAVE=password),
                        capture_output=True).returncode
    check(rc == 0, "firmado el MSI (%d)" % rc)

    unverified = [os.path.relpath(f, signing) for f in signed + [later] if not verified(f)]
    check(not unverified, "cada firma se verifica: %s" % unverified)
    # A file this certificate did not sign does not pass for one it did.
    check(not verified(os.path.join(stage, "tarquelvimostan.exe")), "un binario no firmado con este certificado no se verifica")
    later_code = product_code_of(later)
    later_key = uninstall_key.rsplit("\\", 1)[0] + "\\" + later_code

    # --- a later version replaces this one, never the other way ----------
    rc, _, _ = wine("msiexec", "/i", winpath(later), "/qn")
    check(rc == 0, "la versión 1.1.1 se instala encima (%d)" % rc)
    check(reg_query(uninstall_key) is None and reg_query(first_key) is None, "la 1.1.0 ya no está en Aplicaciones")
    check(reg_value(later_key, "DisplayVersion") == ("REG_SZ", "1.1.1"), "la 1.1.1 está en Aplicaciones")
    check(len(uninstall_entries()) == 1, "una sola entrada en Aplicaciones")
    check(tree(installed) == files, "los mismos archivos instalados")
    check(len([s for s in shortcuts + guide_shortcuts if os.path.isfile(s)]) == 2, "un solo acceso de cada uno")
    check(verified(os.path.join(installed, "tarquelvimostan.exe")) and
          verified(os.path.join(installed, "automation", "qvxmain.dll")), "instalados los binarios firmados")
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
    check(not any(os.path.exists(s) for s in shortcuts + guide_shortcuts), "no queda ningún acceso del menú")
    check(reg_query(uninstall_key) is None, "no queda la entrada de Aplicaciones")
    check(reg_query(event_key) is None, "no queda la fuente del registro de eventos")
    check(reg_query("HKLM\\Software\\Tarquelvimostan") is None, "no queda la clave de la máquina")
    # What the operator made is the operator's: the journal and the saved
    # folders stay.
    check(journal_files and all(os.path.isfile(j) for j in journal_files), "el diario del operador queda")
    check(reg_value(settings, "RUTARETORIGEN") is not None, "las carpetas del operador quedan")
    check(os.path.isfile(desk_file) and open(desk_file, encoding="utf-8", newline="").read() == desk_text,
          "el archivo de parámetros de IT queda en C:\\ProgramData\\Corvalith")
    check(not os.path.exists(os.path.join(env["HOME"], "data", "applications")), "nada en el menú del escritorio Unix")
finally:
    subprocess.run(["wineserver", "-k"], env=env, capture_output=True)
    subprocess.run(["wineserver", "-w"], env=env, capture_output=True)
    shutil.rmtree(work, ignore_errors=True)

if failures:
    print("%d comprobaciones fallaron" % len(failures))
    sys.exit(1)
