#!/usr/bin/env python3
"""Large downloads by the launcher against curl over the same server.

Two files of N MiB (256 by default): random bytes, and repeated text. Each is downloaded by the
launcher ("3" from the menu, the file missing from the data folder) and by
`curl --compressed -o FILE` (which offers gzip and undoes it, as the launcher does) from:

- the shard service over the plain folder, which decides for itself whether to compress;
- nginx over the same file published with `emberholt-shard publish --gzip` (gzip_static).

Printed: minimum and median time of interleaved runs with their ratios to curl's, and the bytes
on the wire (counted by a relay in a separate run, headers and the manifest included) with
their ratio. With --wine the Windows build under Wine is timed too. Everything runs on
127.0.0.1 in a scratch folder that is removed at the end.
Usage: bench/download_bench.py [--size-mib N] [--runs N] [--wine]
"""
import argparse
import os
import shutil
import subprocess
import tempfile

from benchlib import (ByteCounter, Nginx, Shard, WinePrefix, check_output, interleaved,
                      launcher_folder, print_table, publish, run_timed, set_launcher_port,
                      write_random, write_text)

REFERENCE = "curl --compressed"


def prepare_folders(scratch, kind, writer, size):
    """The plain folder for the shard service and the published one for nginx, sharing the
    file's bytes through a hard link."""
    plain = os.path.join(scratch, kind, "plain")
    published = os.path.join(scratch, kind, "site", "patch")
    os.makedirs(plain)
    os.makedirs(published)
    writer(os.path.join(plain, "big.mul"), size)
    os.link(os.path.join(plain, "big.mul"), os.path.join(published, "big.mul"))
    publish(published, gzip=True)
    return plain, published


def measure_server(scratch, label, port, clients, runs):
    fetched = os.path.join(scratch, "fetched.mul")
    url = "http://127.0.0.1:%d/patch/big.mul"

    def curl(at_port):
        return ["curl", "-s", "--compressed", "-o", fetched, url % at_port]

    def launcher_run(client, argv):
        def run():
            elapsed, result = run_timed(argv, "3\n", cwd=client["folder"], env=client["env"])
            check_output(result, "1 game file(s) updated.")
            return elapsed
        return run

    def reference():
        elapsed, result = run_timed(curl(port))
        if result.returncode != 0:
            raise SystemExit("curl failed: %s" % result.stderr.decode())
        return elapsed

    def clear(_name):
        for path in [fetched] + [os.path.join(c["data"], "big.mul") for c in clients.values()]:
            if os.path.exists(path):
                os.remove(path)

    actions = {REFERENCE: reference}
    for name, client in clients.items():
        set_launcher_port(client["folder"], client["data"], port, client["windows"])
        actions[name] = launcher_run(client, client["argv"])
    print_table(label, interleaved(actions, runs, clear), REFERENCE)

    counter = ByteCounter(port)
    clear(None)
    subprocess.run(curl(counter.port), check=True)
    curl_bytes = counter.take()
    for name, client in clients.items():
        clear(None)
        set_launcher_port(client["folder"], client["data"], counter.port, client["windows"])
        launcher_run(client, client["argv"])()
        launcher_bytes = counter.take()
        print("  bytes on the wire: %s %d, %s %d, ratio %.3f" %
              (REFERENCE, curl_bytes, name, launcher_bytes, launcher_bytes / curl_bytes))
    counter.stop()
    clear(None)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mib", type=int, default=256)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--wine", action="store_true", help="also time the Windows build")
    args = parser.parse_args()
    size = args.size_mib << 20

    scratch = tempfile.mkdtemp(prefix="emberholt-bench-")
    servers = []
    wine = None
    try:
        clients = {}
        builds = [("launcher (native)", False)]
        if args.wine:
            wine = WinePrefix(scratch)
            builds.append(("launcher (wine)", True))
        for name, windows in builds:
            tag = "wine" if windows else "native"
            data = os.path.join(scratch, "data-" + tag)
            os.makedirs(data)
            open(os.path.join(data, "hues.mul"), "wb").write(b"hues")
            folder, argv = launcher_folder(scratch, "launcher-" + tag, data, 9, windows)
            clients[name] = {"folder": folder, "argv": argv, "data": data, "windows": windows,
                             "env": wine.env if windows else None}

        for kind, writer in (("random", write_random), ("text", write_text)):
            plain, published = prepare_folders(scratch, kind, writer, size)
            shard = Shard(plain, scratch)
            nginx = Nginx(published, os.path.join(scratch, kind, "nginx"))
            servers = [shard, nginx]
            for label, server in (("the shard service", shard), ("nginx with gzip_static", nginx)):
                measure_server(scratch, "%d MiB of %s from %s" % (args.size_mib, kind, label),
                               server.port, clients, args.runs)
            for server in servers:
                server.stop()
            servers = []
            shutil.rmtree(os.path.join(scratch, kind))
    finally:
        for server in servers:
            server.stop()
        if wine:
            wine.stop()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
