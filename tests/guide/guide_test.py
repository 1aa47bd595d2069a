#!/usr/bin/env python3
"""Runs the operators' guide as written: every shell block of the README's operator sections and
of tools/shard/README.md, in order, in a scratch folder that stands for the operator's machine.

The guide's example host, paths and ports are replaced by the test's own (SUBSTITUTIONS below).
A block is written for the shell when its fence says sh, bash or shell; other blocks (nginx,
ini, sql, a synopsis) are not commands. A block runs unless a marker comment stands on the lines
right above its fence (blank lines between are allowed):

  <!-- guide-test: skip REASON -->      not run (it needs the internet, root or a real
                                         Windows; REASON says which)
  <!-- guide-test: background -->       started, and left running until every guide has
                                         run; the next block runs once it has printed its
                                         first line (a service's "listening on ...")
  <!-- guide-test: replace OLD => NEW --> OLD replaced by NEW in this block, after the
                                         substitutions; NEW may name the test's variables
                                         ($GUIDE_TSA_CERTS, ...)

Building is left to the other tests: `cmake --build` of a Windows build folder copies the already
built emberholt.exe into it (a native one gets a stand-in that refuses to run), while every
configure runs for real, so a setting the guide names that the build does not know, or a value
it refuses, fails here.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import time

SHELL_LANGUAGES = {"sh", "bash", "shell"}
MARKER = re.compile(r"^<!--\s*guide-test:\s*(skip|background|replace)\b\s*(.*?)\s*-->\s*$")
FENCE = re.compile(r"^\s*(```+)\s*([\w+-]*)\s*$")


def blocks_of(path, section_filter=None):
    """Yields (line number, language, markers, text) for each fenced block of the file, within the
    level-2 sections whose heading section_filter accepts (all when it is None)."""
    lines = open(path, encoding="utf-8").read().split("\n")
    markers, in_section, i = [], section_filter is None, 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("## ") and section_filter is not None:
            in_section = section_filter(line[3:])
        marker = MARKER.match(line.strip())
        fence = FENCE.match(line)
        if marker:
            markers.append((marker.group(1), marker.group(2)))
        elif fence:
            start, body = i + 1, []
            i += 1
            while i < len(lines) and not lines[i].strip().startswith(fence.group(1)):
                body.append(lines[i])
                i += 1
            if in_section:
                text = textwrap.dedent("\n".join(body)) + "\n"
                yield start, fence.group(2).lower(), markers, text
            markers = []
        elif line.strip():
            markers = []
        i += 1


def substituted(text, substitutions):
    for old, new in substitutions:
        text = text.replace(old, new)
    return text


def cmake_stand_in(folder, real_cmake, windows_program):
    """A cmake on PATH that configures for real and builds by copying the built program (the
    Windows build's; a native build gets a stand-in that refuses to run)."""
    script = os.path.join(folder, "cmake")
    with open(script, "w", encoding="utf-8") as out:
        out.write(f"""#!/usr/bin/env bash
# Stands for cmake in the guide's test: configures for real, "builds" by copying.
set -euo pipefail
if [ "${{1:-}}" = "--build" ]; then
  shift
  if [ "$1" = "--preset" ]; then folder="build/$2"; else folder="$1"; fi
  if grep -q '^CMAKE_TOOLCHAIN_FILE' "$folder/CMakeCache.txt"; then
    cp {windows_program!r} "$folder/emberholt.exe"
  else
    # Not the native build's program: that one would reach the host built into it.
    printf '#!/bin/sh\necho "guide test: a native build is not built here" >&2\nexit 1\n' \
      >"$folder/emberholt"
    chmod +x "$folder/emberholt"
  fi
  echo "(guide test: the program copied into $folder)"
  exit 0
fi
output=$({real_cmake!r} "$@" 2>&1) || {{ echo "$output"; exit 1; }}
echo "$output"
if grep -q "Manually-specified variables were not used" <<<"$output"; then
  echo "guide test: the build does not know a setting that the guide names" >&2
  exit 1
fi
""")
    os.chmod(script, 0o755)


class Runner:
    def __init__(self, work, environment):
        self.work = work
        self.environment = environment
        self.background = []
        self.failures = []
        self.ran = 0
        self.skipped = 0

    def run_block(self, where, markers, text):
        for kind, argument in markers:
            if kind == "skip":
                if not argument:
                    self.failures.append(f"{where}: a skip marker without a reason")
                print(f"== {where}: skipped ({argument})")
                self.skipped += 1
                return
            if kind == "replace":
                old, separator, new = argument.partition(" => ")
                if not separator or old not in text:
                    self.failures.append(f"{where}: replace marker finds no {old!r}")
                    return
                text = text.replace(old, os.path.expandvars(new) if "$" in new else new)
        print(f"== {where}: running\n{text}", end="")
        self.ran += 1
        if any(kind == "background" for kind, _ in markers):
            self.start_background(where, text)
            return
        result = subprocess.run(["bash", "-euo", "pipefail", "-c", text], cwd=self.work,
                                env=self.environment, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, timeout=300)
        print(result.stdout, end="")
        if result.returncode != 0:
            self.failures.append(f"{where}: exit status {result.returncode}")

    def start_background(self, where, text):
        log = open(os.path.join(self.work, f"background-{len(self.background)}.log"), "w+b")
        process = subprocess.Popen(["bash", "-euo", "pipefail", "-c", "exec " + text.strip()],
                                   cwd=self.work, env=self.environment, stdout=log,
                                   stderr=subprocess.STDOUT, start_new_session=True)
        self.background.append(process)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and process.poll() is None:
            log.seek(0)
            if b"\n" in log.read():
                break
            time.sleep(0.1)
        log.seek(0)
        output = log.read().decode(errors="replace")
        print(output, end="")
        if process.poll() is not None or "\n" not in output:
            self.failures.append(f"{where}: the background command did not start")

    def stop_background(self):
        for process in self.background:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGTERM)
                process.wait(timeout=20)
        self.background = []


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--native-build", required=True, help="the native build folder")
    parser.add_argument("--windows-exe", required=True)
    parser.add_argument("--port", type=int, required=True, help="three free ports from this one")
    options = parser.parse_args()
    source, work = os.path.abspath(options.source), os.path.abspath(options.work)

    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    # The operator's checkout: the source without its build folders.
    for entry in os.listdir(source):
        if entry not in ("build", ".git"):
            os.symlink(os.path.join(source, entry), os.path.join(work, entry))
    stand_ins = os.path.join(work, ".guide-test-bin")
    os.makedirs(stand_ins)
    native = os.path.abspath(options.native_build)
    cmake_stand_in(stand_ins, shutil.which("cmake"), os.path.abspath(options.windows_exe))
    # What the operator has from elsewhere: a code-signing certificate and its authority's
    # time-stamp server (throwaway ones here), and game files to publish.
    signing = os.path.join(work, ".guide-test-signing")
    subprocess.run([os.path.join(source, "tests/release/make_signing_certs.sh"), signing],
                   check=True)
    shutil.copy(os.path.join(signing, "code.p12"), os.path.join(work, "code-signing.p12"))
    shutil.copy(os.path.join(signing, "password.txt"), os.path.join(work, "code-signing.pass"))
    patch = os.path.join(work, "srv/emberholt/patch")
    os.makedirs(patch)
    for name, content in (("hues.mul", b"hues" * 1000), ("art.mul", bytes(range(256)) * 64)):
        with open(os.path.join(patch, name), "wb") as out:
            out.write(content)

    environment = dict(os.environ)
    environment["PATH"] = os.pathsep.join(
        [stand_ins, os.path.join(native, "tools/shard"), environment.get("PATH", "")])
    environment.update({
        "GUIDE_TSA_CERTS": os.path.join(signing, "tsa-chain.pem"),
        "GUIDE_TSA_KEY": os.path.join(signing, "tsa.key"),
        "GUIDE_TSA_TIME": str(int(time.time())),
        "GUIDE_SIGNING_ROOT": os.path.join(signing, "root.pem"),
    })
    api_port, service_port, trial_port = (str(options.port + i) for i in range(3))
    # The guide's examples, and what stands for them here. The longest first.
    substitutions = [
        ("play.yourshard.example", "localhost"),
        ("/srv/emberholt", os.path.join(work, "srv/emberholt")),
        ("/etc/emberholt", os.path.join(work, "etc/emberholt")),
        ("/path/to/", work + "/"),
        ("--bind 0.0.0.0", "--bind 127.0.0.1"),
        ("2594", api_port),
        ("2595", service_port),
        ("2596", trial_port),
    ]

    runner = Runner(work, environment)
    guides = [
        ("README.md", lambda heading: heading.startswith("For shard operators")),
        ("tools/shard/README.md", None),
    ]
    try:
        for guide, sections in guides:
            ran_before = runner.ran
            for line, language, markers, text in blocks_of(os.path.join(source, guide), sections):
                if language in SHELL_LANGUAGES:
                    runner.run_block(f"{guide}:{line}", markers, substituted(text, substitutions))
            # A guide whose blocks are no longer found would otherwise pass unseen.
            if runner.ran == ran_before:
                runner.failures.append(f"{guide}: no block run")
    finally:
        runner.stop_background()
    print(f"guide test: {runner.ran} blocks run, {runner.skipped} skipped")
    for failure in runner.failures:
        print("FAILED:", failure)
    return 1 if runner.failures else 0


if __name__ == "__main__":
    sys.exit(main())
