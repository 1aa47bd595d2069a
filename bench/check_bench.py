#!/usr/bin/env python3
"""The check of the game files before the game against the full check, over a data folder of
N MiB (1024 by default) in eight files that the manifest lists as they are:

1. "1) Play" with the digest record written by an earlier run and every file unchanged since:
   the launcher takes the digests from the record. The whole run is timed, from the start of the
   launcher to its end (ClassicUO does not start here), against `openssl dgst -sha256` over the
   same files.
2. "3) Update game files", which reads and hashes every file (two at a time on a machine with two
   cores or more), against the same openssl command.

The commands are interleaved, each run once per round, and the minimum and median of the rounds
are printed with their ratios to openssl's. Files are written once and read from the page cache
afterwards, which one untimed run of each command fills. With --wine the Windows build under
Wine is timed too (against native openssl: Wine's SHA-256 is plain C, and each Wine start costs
about a second). Everything runs on 127.0.0.1 in a scratch folder that is removed at the end.
--baseline PATH times a native launcher of another build, an older commit's say, in the same rounds.
Usage: bench/check_bench.py [--size-mib N] [--runs N] [--wine] [--baseline PATH]
"""
import argparse
import os

import benchlib
import shutil
import tempfile
import time

from benchlib import (Shard, WinePrefix, check_output, interleaved, launcher_folder, print_table,
                      run_timed, write_random)

REFERENCE = "openssl dgst -sha256"
FILE_COUNT = 8


def launcher_run(folder, argv, env, answer, expected):
    def run():
        elapsed, result = run_timed(argv, answer, cwd=folder, env=env)
        check_output(result, expected)
        return elapsed
    return run


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--wine", action="store_true", help="also time the Windows build")
    parser.add_argument("--baseline", help="a native emberholt of another build, timed beside")
    args = parser.parse_args()

    scratch = tempfile.mkdtemp(prefix="emberholt-bench-")
    shard = None
    wine = None
    try:
        data = os.path.join(scratch, "data")
        os.makedirs(data)
        open(os.path.join(data, "hues.mul"), "wb").write(b"hues")
        names = ["file%d.mul" % i for i in range(FILE_COUNT)]
        files = [os.path.join(data, name) for name in names]
        settled = time.time() - 3600
        for path in files:
            write_random(path, (args.size_mib << 20) // FILE_COUNT)
            # Long untouched, as game files are: the record may vouch for them.
            os.utime(path, (settled, settled))
        shard = Shard(data, scratch)

        builds = [("native", False, benchlib.LAUNCHER)]
        if args.baseline:
            builds.append(("baseline native", False, args.baseline))
        if args.wine:
            wine = WinePrefix(scratch)
            builds.append(("windows under wine", True, benchlib.LAUNCHER_EXE))
        play = {REFERENCE: lambda: run_timed(["openssl", "dgst", "-sha256"] + files)[0]}
        full = dict(play)
        for label, windows, program in builds:
            benchlib.LAUNCHER, benchlib.LAUNCHER_EXE = program, program
            folder, argv = launcher_folder(scratch, "launcher-" + label.replace(" ", "-"), data,
                                           shard.port, windows)
            env = wine.env if windows else None
            check = launcher_run(folder, argv, env, "3\n", "Game files are up to date.")
            # The service's first hashing of the folder and the launcher's first record, out of
            # the figures.
            check()
            full["launcher 3 (%s)" % label] = check
            play["launcher 1 (%s)" % label] = launcher_run(
                folder, argv, env, "1\n\n", "Game files are up to date.")
        for action in play.values():
            action()  # the page cache, for every command alike

        print_table("Play's check of %d MiB in %d files, unchanged since the record"
                    % (args.size_mib, FILE_COUNT), interleaved(play, args.runs), REFERENCE)
        print_table("Full check (\"3\") of %d MiB in %d files on %d cores"
                    % (args.size_mib, FILE_COUNT, os.cpu_count()),
                    interleaved(full, args.runs), REFERENCE)
    finally:
        if shard:
            shard.stop()
        if wine:
            wine.stop()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
