#!/usr/bin/env python3
"""Block-delta updates against a whole download and Debian's zsync, over nginx.

One random file of N MiB (256 by default) is published with `emberholt-shard publish` (which
writes its two control files) in the changed forms below; the player's data folder holds the
original. For each change, interleaved runs of:

- the launcher's delta ("3" from the menu, the manifest naming the control files), which reads
  and hashes the old file before it knows that the file changed;
- the same delta at the check before the game ("1" from the menu) of a player whose digest record
  already holds the old file's digest (made, untimed, by a run against the original's folder just
  before), so that the check reads nothing;
- the launcher's full download (the same folder, its manifest without "Deltas");
- `zsync -i OLD URL` with publish's 4 KiB control file, as zsync is used on its own.

Printed per change: minimum and median wall time with ratios to the full download, the CPU time
(user and system) of each command's minimum run against one `openssl dgst -sha256` pass over the
file, bytes on the wire (counted by a relay in a separate run, heads and manifest included) and
the launcher's peak memory. With --wine the Windows build under Wine is measured too. Everything
runs on 127.0.0.1 in a scratch folder that is removed at the end.
Usage: bench/delta_bench.py [--size-mib N] [--runs N] [--wine] [--only TEXT]...
"""
import argparse
import json
import os
import resource
import shutil
import subprocess
import tempfile
import time

from benchlib import (ByteCounter, Nginx, WinePrefix, check_output, interleaved,
                      launcher_folder, low_and_median, peak_rss_of, print_table, publish,
                      set_launcher_port, write_random)

FULL = "launcher full download"
RECORDED = "delta, digest recorded (%s)"
MIB = 1 << 20


def random_bytes(count, seed):
    state = seed
    out = bytearray(count)
    for i in range(count):
        state = (state * 1103515245 + 12345) & 0xffffffff
        out[i] = state >> 24
    return bytes(out)


def changes(size):
    """Each kind of change as a function of the original file's path to the changed content's
    writing into a target path."""
    def overwrite(old, new, at, count, seed):
        with open(old, "rb") as source:
            data = bytearray(source.read())
        data[at:at + count] = random_bytes(count, seed)
        with open(new, "wb") as target:
            target.write(data)

    def scattered(old, new):
        with open(old, "rb") as source:
            data = bytearray(source.read())
        for edit in range(10):
            at = 4096 + edit * (size // 11)
            data[at:at + 4096] = random_bytes(4096, 50 + edit)
        with open(new, "wb") as target:
            target.write(data)

    def inserted(old, new):
        with open(old, "rb") as source:
            data = source.read()
        with open(new, "wb") as target:
            target.write(data[:1000] + random_bytes(100, 5) + data[1000:])

    def appended(old, new):
        shutil.copyfile(old, new)
        with open(new, "ab") as target:
            target.write(os.urandom(MIB))

    return [
        ("4 KiB overwritten in the middle", lambda o, n: overwrite(o, n, size // 2, 4096, 99)),
        ("1 byte changed", lambda o, n: overwrite(o, n, size // 3, 1, 7)),
        ("100 bytes inserted near the start", inserted),
        ("1 MiB appended", appended),
        ("ten scattered 4 KiB edits", scattered),
        ("an unrelated file", lambda o, n: write_random(n, size)),
        ("the same content", lambda o, n: shutil.copyfile(o, n)),
    ]


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed_with_cpu(argv, stdin_text, cwd, env):
    cpu = children_cpu()
    start = time.perf_counter()
    result = subprocess.run(argv, input=stdin_text.encode(), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, cwd=cwd, env=env, timeout=1800)
    return time.perf_counter() - start, children_cpu() - cpu, result


def strip_deltas(manifest_path, target_path):
    with open(manifest_path) as source:
        listed = json.load(source)
    for entry in listed["files"]:
        entry.pop("Deltas", None)
    with open(target_path, "w") as target:
        json.dump(listed, target, indent=2)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mib", type=int, default=256)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--wine", action="store_true", help="also measure the Windows build")
    parser.add_argument("--only", action="append", default=[],
                        help="measure only the changes whose names hold this text (repeatable)")
    args = parser.parse_args()
    size = args.size_mib << 20

    scratch = tempfile.mkdtemp(prefix="emberholt-bench-")
    os.chmod(scratch, 0o755)
    wine = None
    try:
        original = os.path.join(scratch, "original.mul")
        write_random(original, size)
        sha_cpu = []
        for _ in range(3):
            _, cpu, _ = timed_with_cpu(["openssl", "dgst", "-sha256", original], "", None, None)
            sha_cpu.append(cpu)
        print("one openssl dgst -sha256 pass: CPU min %.2f s" % min(sha_cpu))

        builds = [("native", False)]
        if args.wine:
            wine = WinePrefix(scratch)
            builds.append(("wine", True))
        clients = {}
        for tag, windows in builds:
            data = os.path.join(scratch, "data-" + tag)
            os.makedirs(data)
            open(os.path.join(data, "hues.mul"), "wb").write(b"hues")
            folder, argv = launcher_folder(scratch, "launcher-" + tag, data, 9, windows)
            clients[tag] = {"folder": folder, "argv": argv, "data": data, "windows": windows,
                            "env": wine.env if windows else None}

        site = os.path.join(scratch, "site")
        delta = os.path.join(site, "delta")
        whole = os.path.join(site, "whole")
        same = os.path.join(scratch, "site-original")
        os.makedirs(same)
        os.link(original, os.path.join(same, "big.mul"))
        publish(same, gzip=False)
        readable(same)
        servers = []
        try:
            servers = [Nginx(same, os.path.join(scratch, "nginx-original"))]
            same_port = servers[0].port
            for kind, change in changes(size):
                if args.only and not any(part in kind for part in args.only):
                    continue
                for folder in (delta, whole):
                    shutil.rmtree(folder, ignore_errors=True)
                    os.makedirs(folder)
                change(original, os.path.join(delta, "big.mul"))
                publish(delta, gzip=False)
                os.link(os.path.join(delta, "big.mul"), os.path.join(whole, "big.mul"))
                strip_deltas(os.path.join(delta, "manifest.json"),
                             os.path.join(whole, "manifest.json"))
                readable(site)
                changed = [Nginx(delta, os.path.join(scratch, "nginx-delta")),
                           Nginx(whole, os.path.join(scratch, "nginx-whole"))]
                servers += changed
                measure(scratch, kind, changed[0].port, changed[1].port, same_port, clients,
                        original, size, args.runs, min(sha_cpu))
                for server in changed:
                    server.stop()
                    servers.remove(server)
        finally:
            for server in servers:
                server.stop()
    finally:
        if wine:
            wine.stop()
        shutil.rmtree(scratch, ignore_errors=True)


def readable(folder):
    for path, _, files in os.walk(folder):
        os.chmod(path, 0o755)
        for name in files:
            os.chmod(os.path.join(path, name), 0o644)


def measure(scratch, kind, delta_port, whole_port, same_port, clients, original, size, runs,
            sha_cpu):
    out = os.path.join(scratch, "zsync-out.mul")
    cpu = {}
    ports = {}

    def restore(_name=None):
        for client in clients.values():
            for name in ("big.mul", "big.mul.orig", "big.mul.tmp"):
                path = os.path.join(client["data"], name)
                if os.path.exists(path):
                    os.remove(path)
            shutil.copyfile(original, os.path.join(client["data"], "big.mul"))
        for path in (out, out + ".part", out + ".zs-old"):
            if os.path.exists(path):
                os.remove(path)

    def timed_update(name, client, answers):
        """One timed update against the server of NAME, its CPU time kept."""
        set_launcher_port(client["folder"], client["data"], ports[name], client["windows"])
        elapsed, used, result = timed_with_cpu(client["argv"], answers, client["folder"],
                                               client["env"])
        check_output(result, "Game file" if kind == "the same content" else "game file")
        cpu.setdefault(name, []).append(used)
        return elapsed

    def launcher(name, client):
        return lambda: timed_update(name, client, "3\n")

    def recorded(name, client):
        """The check before the game, with the old file's digest in the record."""
        def run():
            # As a player's old file is: written long before the record's check, so that the
            # record may be trusted.
            long_ago = time.time() - 3600
            os.utime(os.path.join(client["data"], "big.mul"), (long_ago, long_ago))
            set_launcher_port(client["folder"], client["data"], same_port, client["windows"])
            _, _, result = timed_with_cpu(client["argv"], "3\n", client["folder"], client["env"])
            check_output(result, "Game files are up to date")
            return timed_update(name, client, "1\n\n")
        return run

    def zsync():
        elapsed, used, result = timed_with_cpu(
            ["zsync", "-q", "-i", original, "-o", out,
             "http://127.0.0.1:%d/patch/big.mul.4k.zsync" % ports["zsync -i"]], "", scratch,
            None)
        if result.returncode != 0:
            raise SystemExit("zsync failed: %s" % result.stderr.decode())
        cpu.setdefault("zsync -i", []).append(used)
        return elapsed

    actions = {}
    for tag, client in clients.items():
        actions["%s (%s)" % (FULL, tag)] = launcher("%s (%s)" % (FULL, tag), client)
        actions["launcher delta (%s)" % tag] = launcher("launcher delta (%s)" % tag, client)
        actions[RECORDED % tag] = recorded(RECORDED % tag, client)
    actions["zsync -i"] = zsync

    def use(port_of):
        for name in actions:
            ports[name] = port_of(whole_port if name.startswith(FULL) else delta_port)

    use(lambda port: port)
    times = interleaved(actions, runs, restore)
    print_table("%d MiB, %s" % (size >> 20, kind), times, "%s (native)" % FULL)
    for name, samples in cpu.items():
        low, median = low_and_median(samples)
        print("  CPU %-30s min %6.2f s  median %6.2f s  = %.2f sha256 passes" %
              (name, low, median, low / sha_cpu))

    counters = {port: ByteCounter(port) for port in (delta_port, whole_port)}
    use(lambda port: counters[port].port)
    for name, action in actions.items():
        restore()
        action()
        counter = counters[whole_port if name.startswith(FULL) else delta_port]
        print("  bytes on the wire: %-30s %d" % (name, counter.take()))
    for counter in counters.values():
        counter.stop()
    for tag, client in clients.items():
        restore()
        set_launcher_port(client["folder"], client["data"], delta_port, client["windows"])
        peak = peak_rss_of(client["argv"], "3\n", client["folder"], client["env"])
        # Under Wine the process holds Wine's own libraries and heaps as well.
        print("  peak memory: launcher delta (%s) %.1f MiB" % (tag, peak / 1024))
    restore()


if __name__ == "__main__":
    main()
