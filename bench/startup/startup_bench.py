#!/usr/bin/env python3
"""Start-up time and resident memory of nimbuswatch in console mode.

usage: startup_bench.py BUILD_DIR [--runs N] [--source input|pulse|both] [--settle SECONDS]

For each run: starts BUILD_DIR/bin/nimbuswatch --nogui in a fresh temporary
directory (default settings: SAME decoder and tone detector on), measures the
wall time from the start of the process to the program log line
"Nimbuswatch is now monitoring..." on standard error, lets it monitor for
--settle seconds, reads VmRSS and VmHWM from /proc/<pid>/status, then stops
it with SIGINT and checks that it exits 0.

Sources: "input" reads a generated 22050 Hz WAV file (--input, paced in real
time); "pulse" captures a private PulseAudio null sink through PortAudio
(needs pulseaudio and pactl). Prints one line per run and a summary.
"""
import argparse
import math
import os
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import wave

READY = "Nimbuswatch is now monitoring..."


def write_wav(path, seconds, rate=22050):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        frames = bytearray()
        for i in range(int(seconds * rate)):
            frames += struct.pack("<h", int(3000 * math.sin(2 * math.pi * 440 * i / rate)))
        w.writeframes(bytes(frames))


def start_pulse(d):
    run = os.path.join(d, "run")
    home = os.path.join(d, "home")
    os.makedirs(run, mode=0o700)
    os.makedirs(home)
    with open(os.path.join(d, "test.pa"), "w") as f:
        f.write(".fail\n"
                f"load-module module-native-protocol-unix socket={run}/native auth-anonymous=1\n"
                "load-module module-null-sink sink_name=radio rate=22050 channels=1\n"
                "set-default-source radio.monitor\n")
    env = dict(os.environ, XDG_RUNTIME_DIR=run, HOME=home, PULSE_SERVER=f"unix:{run}/native")
    proc = subprocess.Popen(
        ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--system=false", "-n", "-F",
         os.path.join(d, "test.pa"), f"--log-target=file:{d}/pulse.log", "--log-level=notice"],
        env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        if subprocess.run(["pactl", "info"], env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0:
            return proc, {"XDG_RUNTIME_DIR": run, "HOME": home,
                          "PULSE_SERVER": f"unix:{run}/native", "PULSE_SOURCE": "radio.monitor"}
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    proc.kill()
    sys.exit("PulseAudio did not start")


def proc_status(pid):
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0])  # kB
    return values


def one_run(binary, source, settle):
    d = tempfile.mkdtemp(prefix="nw-startup-")
    pulse = None
    try:
        env = dict(os.environ, HOME=d, XDG_RUNTIME_DIR=d)
        env.pop("NIMBUSWATCH_DEBUG", None)
        args = [binary, "--nogui"]
        if source == "input":
            write_wav(os.path.join(d, "input.wav"), settle + 10)
            args += ["--input", "input.wav"]
            env["PULSE_SERVER"] = f"unix:{d}/no-such-socket"
        else:
            pulse, penv = start_pulse(os.path.join(d, "pulse"))
            env.update(penv)
        ready = threading.Event()
        started = time.monotonic()
        proc = subprocess.Popen(args, cwd=d, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                errors="replace")
        ready_at = [None]

        def read_err():
            for line in proc.stderr:
                if ready_at[0] is None and READY in line:
                    ready_at[0] = time.monotonic()
                    ready.set()

        reader = threading.Thread(target=read_err, daemon=True)
        reader.start()
        if not ready.wait(30):
            proc.kill()
            proc.wait()
            raise RuntimeError("no start-up line within 30 s")
        time.sleep(settle)
        mem = proc_status(proc.pid)
        proc.send_signal(signal.SIGINT)
        code = proc.wait(30)
        reader.join(5)
        if code != 0:
            raise RuntimeError(f"exit status {code} after SIGINT")
        return (ready_at[0] - started) * 1000.0, mem["VmRSS"], mem["VmHWM"]
    finally:
        if pulse is not None:
            pulse.terminate()
            try:
                pulse.wait(10)
            except subprocess.TimeoutExpired:
                pulse.kill()
        shutil.rmtree(d, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--source", choices=["input", "pulse", "both"], default="both")
    parser.add_argument("--settle", type=float, default=5.0,
                        help="seconds of monitoring before the memory is read")
    opts = parser.parse_args()
    binary = os.path.join(os.path.abspath(opts.build_dir), "bin", "nimbuswatch")
    sources = ["input", "pulse"] if opts.source == "both" else [opts.source]
    if "pulse" in sources and not shutil.which("pulseaudio"):
        print("pulseaudio not installed: skipping the pulse source")
        sources.remove("pulse")
    for source in sources:
        results = []
        for i in range(opts.runs):
            ms, rss, hwm = one_run(binary, source, opts.settle)
            results.append((ms, rss, hwm))
            print(f"{source} run {i + 1}: start-up {ms:.1f} ms, VmRSS {rss / 1024:.1f} MiB, "
                  f"VmHWM {hwm / 1024:.1f} MiB (after {opts.settle:.1f} s)")
        times = [r[0] for r in results]
        print(f"{source}: start-up to \"{READY}\" median {statistics.median(times):.1f} ms "
              f"(min {min(times):.1f}, max {max(times):.1f}) over {len(times)} runs; "
              f"VmRSS median {statistics.median(r[1] for r in results) / 1024:.1f} MiB, "
              f"VmHWM max {max(r[2] for r in results) / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
