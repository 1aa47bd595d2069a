#!/usr/bin/env python3
"""Patcher benchmarks, each against a reference run in the same run:

1. Checking an up-to-date data folder of at least 1 GiB ("3" from the menu, nothing to
   download) against `openssl dgst -sha256` over the same files; for the native build and,
   with --wine, for the Windows build under Wine.
2. Downloading a changed 1 GiB file from the local shard service against `curl` fetching the
   same file plus `openssl dgst -sha256` of it, with the launcher's peak resident memory, and
   the peak for a 1 MiB file beside it.

Everything runs on 127.0.0.1 in a scratch folder that is removed at the end.
Usage: bench/patch_bench.py [--wine] [--size-mib N]
"""
import argparse
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LAUNCHER = os.path.join(ROOT, "build/linux/emberholt")
LAUNCHER_EXE = os.path.join(ROOT, "build/windows/emberholt.exe")
SHARD = os.path.join(ROOT, "build/linux/tools/shard/emberholt-shard")


def run_timed(argv, stdin_text="", env=None, cwd=None):
    """Wall time and peak resident memory (KiB) of one child run."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    start = time.perf_counter()
    result = subprocess.run(argv, input=stdin_text.encode(), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env, cwd=cwd, timeout=1800)
    elapsed = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    return elapsed, (peak if peak > before else None), result


def peak_rss_of(argv, stdin_text, cwd):
    """Peak resident memory of one run, measured in a fresh process so earlier children do not
    mask it."""
    probe = ("import resource,subprocess,sys;"
             "subprocess.run(sys.argv[2:],input=sys.argv[1].encode(),stdout=subprocess.DEVNULL,"
             "stderr=subprocess.DEVNULL);"
             "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    out = subprocess.run([sys.executable, "-c", probe, stdin_text] + argv, cwd=cwd,
                         stdout=subprocess.PIPE, check=True, timeout=1800)
    return int(out.stdout)


def best_of(count, action):
    return min(action() for _ in range(count))


def write_random(path, size):
    with open("/dev/urandom", "rb") as source, open(path, "wb") as target:
        left = size
        while left:
            chunk = source.read(min(left, 8 << 20))
            target.write(chunk)
            left -= len(chunk)


def start_shard(root, scratch):
    process = subprocess.Popen([SHARD, "--root", root, "--port", "0", "--accounts",
                                os.path.join(scratch, "accounts")],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = process.stdout.readline()
    if not line.startswith("listening on "):
        process.kill()
        raise SystemExit("the shard service did not start")
    return process, int(line.rsplit(":", 1)[1])


def launcher_folder(scratch, name, data, port, windows):
    folder = os.path.join(scratch, name)
    os.makedirs(os.path.join(folder, "cuo"))
    open(os.path.join(folder, "cuo", "ClassicUO.exe"), "w").close()
    program = LAUNCHER_EXE if windows else LAUNCHER
    shutil.copy(program, folder)

    def seen(path):
        return "Z:" + path.replace("/", "\\") if windows else path

    def quoted(text):
        return text.replace("\\", "\\\\")

    with open(os.path.join(folder, "emberholt.json"), "w") as config:
        config.write('{"server":"127.0.0.1","api_port":%d,"uo_path":"%s","classicuo_path":"%s",'
                     '"english":true}' % (port, quoted(seen(data)),
                                          quoted(seen(os.path.join(folder, "cuo")))))
    argv = ["wine", os.path.join(folder, "emberholt.exe")] if windows else \
        [os.path.join(folder, "emberholt")]
    return folder, argv


def check_output(result, expected):
    text = result.stdout.decode()
    if expected not in text:
        raise SystemExit("unexpected launcher output:\n" + text)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", action="store_true", help="also time the Windows build")
    parser.add_argument("--size-mib", type=int, default=1024)
    args = parser.parse_args()
    size = args.size_mib << 20

    scratch = tempfile.mkdtemp(prefix="emberholt-bench-")
    shard = None
    try:
        # An up-to-date data folder: four files sharing the size, and hues.mul.
        data = os.path.join(scratch, "data")
        os.makedirs(data)
        names = ["hues.mul"] + ["map%d.mul" % i for i in range(4)]
        open(os.path.join(data, "hues.mul"), "wb").write(b"hues")
        for name in names[1:]:
            write_random(os.path.join(data, name), size // 4)
        shard, port = start_shard(data, scratch)
        subprocess.run(["curl", "-s", "-o", "/dev/null",
                        "http://127.0.0.1:%d/patch/manifest.json" % port], check=True)

        files = [os.path.join(data, name) for name in names]
        openssl = best_of(3, lambda: run_timed(["openssl", "dgst", "-sha256"] + files)[0])
        print("Up-to-date check of %d MiB in %d files" % (args.size_mib, len(files)))
        print("  openssl dgst -sha256     %7.2f s" % openssl)
        builds = [("native", False)] + ([("windows under wine", True)] if args.wine else [])
        for label, windows in builds:
            folder, argv = launcher_folder(scratch, "check-" + label.split()[0], data, port,
                                           windows)

            def check():
                elapsed, _, result = run_timed(argv, "3\n", cwd=folder)
                check_output(result, "Game files are up to date.")
                return elapsed

            check()  # Wine's first start in a prefix, and the page cache, out of the figure
            launcher = best_of(3, check)
            print("  launcher (%s)%s %7.2f s   ratio %.2f" %
                  (label, " " * max(1, 11 - len(label)), launcher, launcher / openssl))
        shard.terminate()
        shard.wait()

        # A changed file to download: 1 GiB, and 1 MiB for the memory comparison.
        for label, download_size in (("%d MiB" % args.size_mib, size), ("1 MiB", 1 << 20)):
            patch_root = os.path.join(scratch, "patch-" + label.replace(" ", ""))
            os.makedirs(patch_root)
            write_random(os.path.join(patch_root, "big.mul"), download_size)
            shard, port = start_shard(patch_root, scratch)
            subprocess.run(["curl", "-s", "-o", "/dev/null",
                            "http://127.0.0.1:%d/patch/manifest.json" % port], check=True)
            target = os.path.join(scratch, "target-" + label.replace(" ", ""))
            os.makedirs(target)
            open(os.path.join(target, "hues.mul"), "wb").write(b"hues")
            folder, argv = launcher_folder(scratch, "download-" + label.replace(" ", ""),
                                           target, port, False)

            def reference():
                fetched = os.path.join(scratch, "fetched.mul")
                start = time.perf_counter()
                # Offers gzip as the launcher does, so both get the same reply.
                subprocess.run(["curl", "-s", "--compressed", "-o", fetched,
                                "http://127.0.0.1:%d/patch/big.mul" % port], check=True)
                subprocess.run(["openssl", "dgst", "-sha256", fetched], check=True,
                               stdout=subprocess.DEVNULL)
                elapsed = time.perf_counter() - start
                os.remove(fetched)
                return elapsed

            def download():
                for leftover in ("big.mul", "big.mul.orig"):
                    path = os.path.join(target, leftover)
                    if os.path.exists(path):
                        os.remove(path)
                elapsed, _, result = run_timed(argv, "3\n", cwd=folder)
                check_output(result, "1 game file(s) updated.")
                return elapsed

            curl_time = best_of(2, reference)
            launcher_time = best_of(2, download)
            os.remove(os.path.join(target, "big.mul"))
            peak = peak_rss_of(argv, "3\n", folder)
            print("Download of a changed %s file" % label)
            print("  curl --compressed + openssl dgst%7.2f s" % curl_time)
            print("  launcher (native)                %7.2f s   ratio %.2f   peak memory %.1f MiB" %
                  (launcher_time, launcher_time / curl_time, peak / 1024))
            shard.terminate()
            shard.wait()
            shard = None
    finally:
        if shard:
            shard.send_signal(signal.SIGTERM)
            shard.wait()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
