"""What the patcher benchmarks share: the built programs, the servers they download from (the
shard service and nginx, each started as a process of the benchmark on 127.0.0.1), a launcher
folder beside a data folder, a relay that counts the bytes on the wire, and interleaved timing
with the minimum and median of several runs.
"""
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LAUNCHER = os.path.join(ROOT, "build/linux/emberholt")
LAUNCHER_EXE = os.path.join(ROOT, "build/windows/emberholt.exe")
SHARD = os.path.join(ROOT, "build/linux/tools/shard/emberholt-shard")
NGINX = "/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else "nginx"


def run_timed(argv, stdin_text="", cwd=None, env=None):
    """Wall time of one child run, and its result."""
    start = time.perf_counter()
    result = subprocess.run(argv, input=stdin_text.encode(), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, cwd=cwd, env=env, timeout=1800)
    return time.perf_counter() - start, result


def peak_rss_of(argv, stdin_text, cwd, env=None):
    """Peak resident memory (KiB) of one run, measured in a fresh process so that earlier
    children do not mask it."""
    probe = ("import resource,subprocess,sys;"
             "subprocess.run(sys.argv[2:],input=sys.argv[1].encode(),stdout=subprocess.DEVNULL,"
             "stderr=subprocess.DEVNULL);"
             "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    out = subprocess.run([sys.executable, "-c", probe, stdin_text] + argv, cwd=cwd, env=env,
                         stdout=subprocess.PIPE, check=True, timeout=1800)
    return int(out.stdout)


def interleaved(actions, runs, prepare=None):
    """Runs every action once per round, in turn, so that a busy moment of the machine falls on
    all of them alike. prepare(name), when given, runs untimed before each action."""
    times = {name: [] for name in actions}
    for _ in range(runs):
        for name, action in actions.items():
            if prepare:
                prepare(name)
            times[name].append(action())
    return times


def low_and_median(samples):
    return min(samples), statistics.median(samples)


def print_table(title, times, reference):
    """One line per command: minimum and median, and their ratios to the reference's."""
    ref_min, ref_median = low_and_median(times[reference])
    print(title)
    width = max(len(name) for name in times)
    for name, samples in times.items():
        low, median = low_and_median(samples)
        ratio = "" if name == reference else \
            "   ratio min %.2f median %.2f" % (low / ref_min, median / ref_median)
        print("  %-*s  min %7.2f s  median %7.2f s%s" % (width, name, low, median, ratio))


def write_random(path, size):
    with open("/dev/urandom", "rb") as source, open(path, "wb") as target:
        left = size
        while left:
            chunk = source.read(min(left, 8 << 20))
            target.write(chunk)
            left -= len(chunk)


def write_text(path, size):
    """Repeated lines of text, as compressible as a log."""
    line = b"The quick brown fox jumps over the lazy dog while the patcher counts bytes.\n"
    block = line * ((8 << 20) // len(line))
    with open(path, "wb") as target:
        left = size
        while left:
            piece = block[:min(left, len(block))]
            target.write(piece)
            left -= len(piece)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for_port(port, process, seconds=10):
    deadline = time.time() + seconds
    while time.time() < deadline and process.poll() is None:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def publish(folder, gzip=True):
    subprocess.run([SHARD, "publish", folder] + (["--gzip"] if gzip else []), check=True,
                   stdout=subprocess.DEVNULL)


class Shard:
    """The shard service over a folder, on a free port."""

    def __init__(self, root, scratch):
        accounts = os.path.join(scratch, "accounts-%d" % id(self))
        self.process = subprocess.Popen([SHARD, "--root", root, "--port", "0", "--accounts",
                                         accounts], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("listening on "):
            self.stop()
            raise SystemExit("the shard service did not start")
        self.port = int(line.rsplit(":", 1)[1])

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait()


class Nginx:
    """nginx serving `served` as /patch/ with gzip_static, everything it writes in `work`. With
    keepalive off it answers one request per connection, so that a relay in front can tell the
    bytes of one reply from the next."""

    def __init__(self, served, work, keepalive=True):
        self.keepalive = keepalive
        os.makedirs(work, exist_ok=True)
        # Its workers run as another user when started as root: the served folder and the
        # benchmark's folders above it must be open to others.
        os.chmod(served, 0o755)
        folder = os.path.dirname(served)
        while folder != "/":
            mode = os.stat(folder).st_mode
            if not mode & 0o001:
                os.chmod(folder, mode | 0o011)
            folder = os.path.dirname(folder)
        self.process = None
        for _ in range(5):
            self.port = free_port()
            config = os.path.join(work, "nginx.conf")
            with open(config, "w") as out:
                out.write(self.config(served, work))
            self.process = subprocess.Popen(
                [NGINX, "-e", os.path.join(work, "error.log"), "-c", config, "-p", work],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
            if wait_for_port(self.port, self.process):
                return
            self.stop()
        raise SystemExit("nginx did not start")

    def config(self, served, work):
        temporary = "".join("  %s_temp_path %s;\n" % (kind, os.path.join(work, kind))
                            for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        return ("daemon off;\nworker_processes 1;\npid %s;\nerror_log %s;\n"
                "events { worker_connections 64; }\nhttp {\n%s  access_log off;\n"
                "  sendfile on;\n  default_type application/octet-stream;\n  gzip off;\n%s"
                "  server {\n    listen 127.0.0.1:%d;\n    location /patch/ {\n"
                "      alias %s/;\n      gzip_static on;\n    }\n  }\n}\n"
                % (os.path.join(work, "nginx.pid"), os.path.join(work, "error.log"), temporary,
                   "" if self.keepalive else "  keepalive_timeout 0;\n", self.port, served))

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()


class ByteCounter:
    """A relay in front of a server that counts the bytes the server sends to its clients.
    It slows the transfer down, so it serves for counting only, never for timing."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.received = 0
        self.lock = threading.Lock()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def accept_loop(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.target_port))
            threading.Thread(target=self.pump, args=(client, server, False), daemon=True).start()
            threading.Thread(target=self.pump, args=(server, client, True), daemon=True).start()

    def pump(self, source, target, counted):
        buffer = bytearray(1 << 20)
        try:
            while True:
                got = source.recv_into(buffer)
                if not got:
                    break
                target.sendall(memoryview(buffer)[:got])
                if counted:
                    with self.lock:
                        self.received += got
        except OSError:
            pass
        for end in (source, target):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def take(self):
        """The bytes counted since the last call."""
        time.sleep(0.2)  # the last pieces of a transfer that has just ended
        with self.lock:
            received, self.received = self.received, 0
        return received

    def stop(self):
        self.listener.close()


class WinePrefix:
    """A throwaway Wine prefix for the Windows build, made before anything is timed.

    Its wineserver stays up until stop(): one that exits after its idle delay (3 s, shorter than
    many native runs between two Wine runs) costs the next Wine start about 3 s more for starting
    Wine's own services again, which no Windows machine pays."""

    def __init__(self, scratch):
        self.env = dict(os.environ, WINEPREFIX=os.path.join(scratch, "wineprefix"),
                        WINEDEBUG="-all")
        subprocess.run(["wineboot", "-i"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300)
        self.server = start_persistent_wineserver(self.env)

    def stop(self):
        stop_wineserver(self.server, self.env)


def start_persistent_wineserver(env):
    """Waits for the prefix's current wineserver to end, then starts one that stays up, and
    Wine's services with it: they live as long as the server and keep the standard handles of
    the program that started them, so a timed program must not be the one."""
    subprocess.run(["wineserver", "-w"], env=env, timeout=300)
    server = subprocess.Popen(["wineserver", "-f", "-p"], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    subprocess.run(["wine", "cmd", "/c", "exit"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    return server


def stop_wineserver(server, env):
    subprocess.run(["wineserver", "-k"], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    server.wait()


def launcher_folder(scratch, name, data, port, windows):
    """A folder with the launcher, a stand-in ClassicUO and a configuration naming the data
    folder and the port; returns the folder and the command that starts the launcher."""
    folder = os.path.join(scratch, name)
    os.makedirs(os.path.join(folder, "cuo"))
    open(os.path.join(folder, "cuo", "ClassicUO.exe"), "w").close()
    shutil.copy(LAUNCHER_EXE if windows else LAUNCHER, folder)
    set_launcher_port(folder, data, port, windows)
    argv = ["wine", os.path.join(folder, "emberholt.exe")] if windows else \
        [os.path.join(folder, "emberholt")]
    return folder, argv


def set_launcher_port(folder, data, port, windows):
    def seen(path):
        return "Z:" + path.replace("/", "\\") if windows else path

    def quoted(text):
        return text.replace("\\", "\\\\")

    with open(os.path.join(folder, "emberholt.json"), "w") as config:
        config.write('{"server":"127.0.0.1","api_port":%d,"uo_path":"%s","classicuo_path":"%s",'
                     '"english":true}' % (port, quoted(seen(data)),
                                          quoted(seen(os.path.join(folder, "cuo")))))


def check_output(result, expected):
    text = result.stdout.decode()
    if expected not in text:
        raise SystemExit("unexpected launcher output:\n" + text)
