"""The proxy of bench/contar-idas-vueltas and bench/rtt, and what both share.

A proxy listens on 127.0.0.1 and forwards each TCP connection to a test
server's Unix socket (the test servers listen on nothing else), so a client
reaches the server over TCP as a desk does. Every chunk read on one side is
written to the other side `delay` seconds after it arrived, in the order it
arrived: with a delay of RTT/2 each way, every exchange costs one round trip
of RTT more, as on a network of that latency (the bandwidth stays the
loopback's), and so does the TCP handshake (_relay).

It also counts round trips at the socket: one for each TCP connection (its
handshake) and one for each turn of the talk, bytes from the client followed
by bytes from the server, as they reach the proxy. A server's own first
message (MariaDB's greeting) answers the connection and is not a turn of its
own. The counts are kept per connection, so that a caller can take those of
the connections opened during one removal.
"""

import asyncio
import os
import socket
import statistics
import threading
import time


class Turns:
    """Round trips counted by one proxy, per connection."""

    def __init__(self):
        self.per_connection = []  # turns of each connection, in the order they opened

    @property
    def connections(self):
        return len(self.per_connection)

    def total(self):
        return self.connections + sum(self.per_connection)

    def mark(self):
        return len(self.per_connection)

    def since(self, mark):
        """Round trips of the connections opened after mark()."""
        return sum(1 + t for t in self.per_connection[mark:])


# The event loop's timers wake up to a millisecond late (epoll's timeout is
# in whole milliseconds, rounded up): a hold ends this long before it is due
# and the rest is waited by yielding to the loop until the moment comes.
_SPIN = 0.0015


async def _hold_until(loop, due):
    wait = due - loop.time()
    if wait > _SPIN:
        await asyncio.sleep(wait - _SPIN)
    while loop.time() < due:
        await asyncio.sleep(0)


async def _relay(reader, writer, from_client, state, counter, index, delay, accepted):
    """Copies one direction, each chunk held `delay` seconds, order kept.

    The TCP handshake to the proxy is local and immediate, but over a network
    it costs a round trip before the client can send and the server sees the
    connection half a round trip later still: so nothing passes before
    `accepted` + 3 * delay plus, from the server, the way back (a client's
    first chunk reaches the server 1.5 round trips after its connect began, a
    server's greeting the client after 2, as on the wire)."""
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()
    opened = accepted + 3 * delay

    def due_of(now):
        return max(now + delay, opened) if from_client else max(now, opened) + delay

    async def read_side():
        try:
            while True:
                data = await reader.read(65536)
                now = loop.time()
                if not data:
                    break
                if from_client:
                    state["asked"] = True
                elif state["asked"]:
                    counter.per_connection[index] += 1
                    state["asked"] = False
                queue.put_nowait((due_of(now), data))
        except (ConnectionError, OSError):
            pass
        queue.put_nowait((due_of(loop.time()), None))

    async def write_side():
        try:
            while True:
                due, data = await queue.get()
                if delay > 0:
                    await _hold_until(loop, due)
                if data is None:
                    break
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            try:
                writer.close()
            except Exception:
                pass

    reading = asyncio.ensure_future(read_side())
    try:
        await write_side()
    finally:
        # The other side is gone: nothing more of this direction can pass.
        reading.cancel()
        try:
            await reading
        except (asyncio.CancelledError, Exception):
            pass


async def start_proxy(unix_path, counter, delay=0.0):
    """A proxy on 127.0.0.1 to unix_path; returns (server, port)."""

    async def handle(client_reader, client_writer):
        accepted = asyncio.get_running_loop().time()
        index = len(counter.per_connection)
        counter.per_connection.append(0)
        try:
            server_reader, server_writer = await asyncio.open_unix_connection(unix_path)
        except OSError:
            client_writer.close()
            return
        state = {"asked": False}
        await asyncio.gather(
            _relay(client_reader, server_writer, True, state, counter, index, delay, accepted),
            _relay(server_reader, client_writer, False, state, counter, index, delay, accepted),
        )

    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    return server, server.sockets[0].getsockname()[1]


class ProxyThread:
    """An event loop of its own on a thread, for proxies used by blocking code."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, name="proxy", daemon=True)
        self.thread.start()
        self.servers = []

    def run(self, coro, timeout=30):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def proxy(self, unix_path, delay):
        """(port, Turns) of a new proxy to unix_path holding chunks `delay` s."""
        counter = Turns()
        server, port = self.run(start_proxy(unix_path, counter, delay))
        self.servers.append(server)
        return port, counter

    def echo(self, unix_path):
        """An echo server on unix_path, to time the proxy against."""

        async def handle(reader, writer):
            try:
                while True:
                    data = await reader.read(65536)
                    if not data:
                        break
                    writer.write(data)
                    await writer.drain()
            except (ConnectionError, OSError):
                pass
            finally:
                writer.close()

        async def start():
            return await asyncio.start_unix_server(handle, unix_path)

        self.servers.append(self.run(start()))

    def stop(self):
        async def close_all():
            for s in self.servers:
                s.close()
            # The connections still open (a run cut short) end here too.
            others = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
            for t in others:
                t.cancel()
            await asyncio.wait(others, timeout=2) if others else None
            for s in self.servers:
                try:
                    await asyncio.wait_for(s.wait_closed(), 2)
                except Exception:
                    pass

        try:
            self.run(close_all(), timeout=5)
        except Exception:
            pass
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)


def time_round_trips(connect, count=200):
    """Median of `count` one-byte exchanges on a new connection, in ms."""
    s = connect()
    s.settimeout(10)
    try:
        times = []
        for _ in range(count + 10):
            t0 = time.perf_counter_ns()
            s.sendall(b"x")
            if s.recv(16) != b"x":
                raise RuntimeError("echo answered something else")
            times.append((time.perf_counter_ns() - t0) / 1e6)
        return statistics.median(times[10:])
    finally:
        s.close()


def proxy_cost(proxies, folder, delays):
    """The proxy's own cost: a round trip through it against one without it.

    Returns (direct, {delay: through}) in ms: `direct` to an echo server on a
    Unix socket, `through` to the same echo server through a proxy holding
    each chunk delay/2 each way (delay 0 is the proxy's own cost)."""
    path = os.path.join(folder, "echo.sock")
    proxies.echo(path)

    def unix():
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(path)
        return s

    direct = time_round_trips(unix)
    through = {}
    for d in delays:
        port, _ = proxies.proxy(path, d / 2000.0)

        def tcp(port=port):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            return s

        through[d] = time_round_trips(tcp, 200 if d == 0 else max(10, int(2000 / d)))
    return direct, through


def ini_for(path, port, env):
    """The component's parameter file for one server path through a proxy."""
    pg_db, pg_user = env["TQV_PG_DB"], env["TQV_PG_USER"]
    my_db, my_user = env["TQV_MYSQL_DB"], env["TQV_MYSQL_USER"]
    if path == "qpsql":
        body = f"driver=QPSQL\ndatabase={pg_db}\nhost=127.0.0.1\nport={port}\nuser={pg_user}\n"
    elif path == "psqlodbc":
        body = f'driver=QODBC\ndatabase="{odbc_string(path, port, env)}"\n'
    elif path == "qmariadb":
        body = f"driver=QMARIADB\ndatabase={my_db}\nhost=127.0.0.1\nport={port}\nuser={my_user}\n"
    elif path == "mariadbodbc":
        body = f'driver=QODBC\ndatabase="{odbc_string(path, port, env)}"\n'
    else:
        raise SystemExit(f"unknown path {path}")
    return "[HISTORIAL]\n" + body


def odbc_string(path, port, env):
    """The ODBC connection string of an ODBC path through a proxy."""
    if path == "psqlodbc":
        return (f'DRIVER={{{env["TQV_ODBC_DRIVER"]}}};Server=127.0.0.1;'
                f'Port={port};Database={env["TQV_PG_DB"]};UID={env["TQV_PG_USER"]}')
    return (f'DRIVER={{{env["TQV_MARIADB_ODBC_DRIVER"]}}};SERVER=127.0.0.1;'
            f'PORT={port};DATABASE={env["TQV_MYSQL_DB"]};USER={env["TQV_MYSQL_USER"]}')


def socket_for(path, env):
    """The Unix socket of the test server a path reaches."""
    if path in ("qpsql", "psqlodbc"):
        return os.path.join(env["TQV_PG_HOST"], f".s.PGSQL.{env['TQV_PG_PORT']}")
    return env["TQV_MYSQL_SOCKET"]
