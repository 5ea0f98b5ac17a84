#!/usr/bin/env python3
# packaging/windows/firmar, the signing that scripts/windows/build --firmar
# does, on copies of the staged program, component and MSI, with a
# throwaway certificate and a timestamp server of the test's own (openssl
# ts behind a local HTTP server): the password from a file or from the
# environment, a wrong one refused with the file left as it was, a signed
# file signed anew, an RFC 3161 timestamp, and a timestamp server that
# stops answering (SIGSTOP), which must fail within the set bound and leave
# nothing behind. Each signature is checked with osslsigncode verify.
#
#   tst_firmar.py SOURCE_DIR STAGE MSI
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

source, stage, msi = sys.argv[1:4]
firmar = os.path.join(source, "packaging", "windows", "firmar")
failures = []


def check(condition, what):
    print(("ok     " if condition else "FALLA  ") + what, flush=True)
    if not condition:
        failures.append(what)
    return condition


def read(path):
    with open(path, "rb") as f:
        return f.read()


def run(*args, env=None, timeout=120):
    return subprocess.run(list(args), capture_output=True, text=True, errors="replace", env=env, timeout=timeout)


def verify(path, certificate, tsa=None):
    args = ["osslsigncode", "verify", "-CAfile", certificate, "-in", path]
    if tsa:
        args += ["-TSA-CAfile", tsa]
    return run(*args)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


work = tempfile.mkdtemp(prefix="tst_firmar.")
servers = []
try:
    password = "clave de prueba ñ"
    password_file = os.path.join(work, "clave")
    with open(password_file, "w", encoding="utf-8") as f:
        f.write(password + "\n")
    certificate, key, pfx = (os.path.join(work, n) for n in ("cert.pem", "key.pem", "cert.pfx"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:3072", "-nodes", "-keyout", key, "-out", certificate,
                    "-days", "2", "-subj", "/CN=Prueba de Tarquelvimostan", "-addext", "keyUsage=digitalSignature",
                    "-addext", "extendedKeyUsage=codeSigning"], check=True, capture_output=True)
    subprocess.run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", certificate, "-out", pfx, "-passout",
                    "file:" + password_file], check=True, capture_output=True)

    files = os.path.join(work, "archivos")
    os.makedirs(files)
    exe, dll, package = (os.path.join(files, n) for n in ("tarquelvimostan.exe", "qvxmain.dll", "instalador.msi"))
    shutil.copy2(os.path.join(stage, "tarquelvimostan.exe"), exe)
    shutil.copy2(os.path.join(stage, "automation", "qvxmain.dll"), dll)
    shutil.copy2(msi, package)
    originals = {p: read(p) for p in (exe, dll, package)}
    modes = {p: os.stat(p).st_mode for p in originals}
    clean_env = {k: v for k, v in os.environ.items() if k not in ("TQV_FIRMA_CLAVE", "TQV_FIRMA_ESPERA")}

    def leftovers():
        return sorted(n for n in os.listdir(files) if n.startswith(".firmar."))

    # --- the password from a file, then from the environment -----------
    p = run(firmar, "--certificado", pfx, "--clave-archivo", password_file, exe, dll, env=clean_env)
    check(p.returncode == 0, "firmados el programa y el componente, clave de un archivo: %s" % p.stderr.strip())
    p = run(firmar, "--certificado", pfx, package, env=dict(clean_env, TQV_FIRMA_CLAVE=password))
    check(p.returncode == 0, "firmado el MSI, clave del entorno: %s" % p.stderr.strip())
    for path in (exe, dll, package):
        name = os.path.basename(path)
        v = verify(path, certificate)
        check(v.returncode == 0 and "Number of verified signatures: 1" in v.stdout, "firma verificada: " + name)
        check(os.stat(path).st_mode == modes[path], "los permisos de %s quedan" % name)
    check(not leftovers(), "ninguna copia temporal: %s" % leftovers())

    # --- a signed file signed anew: one signature, not two ---------------
    # (with the password in a file written on Windows, its line ended by
    # CR LF)
    windows_password_file = os.path.join(work, "clave-windows")
    with open(windows_password_file, "wb") as f:
        f.write(password.encode("utf-8") + b"\r\n")
    p = run(firmar, "--certificado", pfx, "--clave-archivo", windows_password_file, dll, env=clean_env)
    v = verify(dll, certificate)
    check(p.returncode == 0 and v.returncode == 0 and "Number of verified signatures: 1" in v.stdout,
          "firmado de nuevo, una sola firma")

    # --- a wrong password is refused, and the file stays as it was --------
    fresh = os.path.join(files, "otro.dll")
    shutil.copy2(os.path.join(stage, "automation", "qvxmain.dll"), fresh)
    p = run(firmar, "--certificado", pfx, fresh, env=dict(clean_env, TQV_FIRMA_CLAVE="otra clave"))
    check(p.returncode != 0 and "no se pudo firmar" in p.stderr, "una clave errada se rechaza: %s" % p.stderr.strip())
    check(read(fresh) == originals[dll] and not leftovers(), "el archivo queda como estaba, sin copias temporales")
    p = run(firmar, fresh, env=clean_env)
    check(p.returncode == 2, "sin certificado: uso (%d)" % p.returncode)

    # --- a timestamp server of the test's own ------------------------------
    tsa = os.path.join(work, "tsa")
    os.makedirs(tsa)
    tsa_cert, tsa_key = os.path.join(tsa, "tsa.pem"), os.path.join(tsa, "tsa.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", tsa_key, "-out", tsa_cert,
                    "-days", "2", "-subj", "/CN=Sellos de prueba", "-addext", "keyUsage=critical,digitalSignature",
                    "-addext", "extendedKeyUsage=critical,timeStamping"], check=True, capture_output=True)
    with open(os.path.join(tsa, "serial"), "w") as f:
        f.write("01\n")
    config = os.path.join(tsa, "ts.cnf")
    with open(config, "w") as f:
        f.write("[ tsa ]\ndefault_tsa = sellos\n[ sellos ]\nserial = %s\ncrypto_device = builtin\n"
                "signer_cert = %s\ncerts = %s\nsigner_key = %s\nsigner_digest = sha256\n"
                "default_policy = 1.2.3.4.1\ndigests = sha256, sha384, sha512\naccuracy = secs:1\n"
                "ess_cert_id_alg = sha256\n" % (os.path.join(tsa, "serial"), tsa_cert, tsa_cert, tsa_key))
    server_code = r"""
import http.server, os, subprocess, sys, tempfile
class Sellos(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers["Content-Length"]))
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "q"), "wb") as f:
                f.write(query)
            subprocess.run(["openssl", "ts", "-reply", "-config", sys.argv[2], "-queryfile", os.path.join(d, "q"),
                            "-out", os.path.join(d, "r")], check=True, capture_output=True)
            with open(os.path.join(d, "r"), "rb") as f:
                reply = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Sellos).serve_forever()
"""
    port = free_port()
    server = subprocess.Popen([sys.executable, "-c", server_code, str(port), config], start_new_session=True)
    servers.append(server)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.05)
    url = "http://127.0.0.1:%d/" % port
    stamped = os.path.join(files, "sellado.dll")
    shutil.copy2(os.path.join(stage, "automation", "qvxmain.dll"), stamped)
    p = run(firmar, "--certificado", pfx, "--clave-archivo", password_file, "--sello", url, stamped,
            env=dict(clean_env, TQV_FIRMA_ESPERA="30"))
    v = verify(stamped, certificate, tsa_cert)
    check(p.returncode == 0 and v.returncode == 0 and "Timestamp time:" in v.stdout
          and "Timestamp Server Signature verification: ok" in v.stdout,
          "firma con sello de tiempo verificada: %s" % (p.stderr.strip() or v.stdout[-300:]))
    check("Timestamp time:" not in verify(exe, certificate).stdout, "sin --sello, ningún sello")

    # --- the timestamp server stops answering ------------------------------
    os.kill(server.pid, signal.SIGSTOP)
    stopped = os.path.join(files, "detenido.dll")
    shutil.copy2(os.path.join(stage, "automation", "qvxmain.dll"), stopped)
    started = time.monotonic()
    p = subprocess.Popen([firmar, "--certificado", pfx, "--sello", url, stopped], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=dict(clean_env, TQV_FIRMA_ESPERA="3", TQV_FIRMA_CLAVE=password),
                         start_new_session=True)
    # Meanwhile, what every user of the machine may read: the command lines
    # in /proc. The password must be on none of them.
    seen, exposed = 0, False
    while p.poll() is None and time.monotonic() - started < 60:
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                line = read("/proc/%s/cmdline" % pid)
            except OSError:
                continue
            if b"osslsigncode" in line:
                seen += 1
                exposed = exposed or password.encode() in line
        time.sleep(0.05)
    if p.poll() is None:
        os.killpg(p.pid, signal.SIGKILL)
    _, err = p.communicate()
    err = err.decode("utf-8", "replace")
    elapsed = time.monotonic() - started
    check(p.returncode == 1 and "servidor de sellos" in err and elapsed < 15,
          "un servidor de sellos detenido: falla en %.1f s: %s" % (elapsed, err.strip()))
    check(seen > 0 and not exposed, "la clave en ninguna línea de órdenes (%d vistas)" % seen)
    check(read(stopped) == originals[dll] and not leftovers(), "el archivo queda como estaba, sin copias temporales")
    os.kill(server.pid, signal.SIGCONT)
finally:
    for server in servers:
        os.killpg(server.pid, signal.SIGKILL)
        server.wait()
    shutil.rmtree(work, ignore_errors=True)

if failures:
    print("%d comprobaciones fallaron" % len(failures))
    sys.exit(1)
