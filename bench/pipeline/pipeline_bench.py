#!/usr/bin/env python3
"""Whole-pipeline figures of the real program (prints them; asserts nothing).

usage: pipeline_bench.py BUILD_DIR [--lead-seconds N] [--voice-seconds N] [--rate HZ]

1. CPU: noise-only monitoring (--lead-seconds) and then one SAME alert
   (header bursts, 8 s of 1050 Hz, N s of voice-like noise, EOMs; 20 dB SNR
   over the whole file) is fed to `nimbuswatch --nogui --input -` as fast
   as it is read. The SAME decoder bridge (with its samedec child), the tone
   detector and the recorder all run; user+sys CPU of nimbuswatch and its
   reaped samedec child is scaled to one hour of audio.
2. Memory: the resident set of nimbuswatch (and samedec) sampled while the
   recording is open.
3. Discord: with webhook_enabled and a local HTTPS sink (its own test CA),
   the time from the "EAS Header detected (burst 1)" log line to the post's
   arrival at the sink.
"""
import argparse
import datetime
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HEADER = "ZCZC-WXR-TOR-029077-029043+0030-0010000-KXXX/NWS-"


def header_now():
    now = datetime.datetime.now(datetime.timezone.utc)
    return "ZCZC-WXR-TOR-029077-029043+0100-%03d%02d%02d-KXXX/NWS-" % (
        now.timetuple().tm_yday, now.hour, now.minute)


def write_config(path, out_dir, rate, extra=""):
    with open(path, "w") as f:
        f.write("[audio]\nsample_rate = %d\n[output]\ndirectory = %s\n%s" % (rate, out_dir, extra))


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def generate(bindir, work, rate, voice_seconds, header, lead_seconds=1):
    raw = os.path.join(work, "alert.raw")
    subprocess.run([os.path.join(bindir, "same-encode"), "-H", header, "-o", raw, "-f", "raw",
                    "-r", str(rate), "--voice-seconds", str(voice_seconds), "--snr", "20",
                    "--lead-silence", str(lead_seconds), "--seed", "7"], check=True)
    return raw


def cpu_and_memory(bindir, rate, voice_seconds, lead_seconds):
    work = tempfile.mkdtemp(prefix="nwbench.")
    try:
        # mostly quiet monitoring (noise only, tone detector running), then one alert
        raw = generate(bindir, work, rate, voice_seconds, header_now(), lead_seconds)
        audio_seconds = os.path.getsize(raw) / 2 / rate
        cfg = os.path.join(work, "config.ini")
        write_config(cfg, os.path.join(work, "rec"), rate)
        with open(raw, "rb") as stdin:
            start = time.monotonic()
            proc = subprocess.Popen([os.path.join(bindir, "nimbuswatch"), "--nogui", "-c", cfg,
                                     "--input", "-"], stdin=stdin, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, cwd=work)
            peak_main = peak_child = 0
            while True:
                pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
                if pid:
                    break
                peak_main = max(peak_main, rss_kib(proc.pid))
                for c in children(proc.pid):
                    peak_child = max(peak_child, rss_kib(c))
                time.sleep(0.01)
            proc.returncode = os.waitstatus_to_exitcode(status)
            status = proc.returncode
        wall = time.monotonic() - start
        # wait4's usage covers nimbuswatch and the samedec child it reaped
        cpu = usage.ru_utime + usage.ru_stime
        wavs = glob.glob(os.path.join(work, "rec", "EAS_*.wav"))
        print("pipeline: %.0f s of audio at %d Hz in %.2f s wall, exit %d, %d recording(s)" %
              (audio_seconds, rate, wall, status, len(wavs)))
        print("pipeline: CPU (nimbuswatch + samedec, user+sys) %.3f s = %.1f s per audio hour "
              "= %.3f%% of one core" % (cpu, cpu * 3600 / audio_seconds, cpu * 100 / audio_seconds))
        print("memory: peak VmRSS during the run: nimbuswatch %.1f MiB, samedec %.1f MiB" %
              (peak_main / 1024, peak_child / 1024))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def discord_latency(bindir, rate):
    work = tempfile.mkdtemp(prefix="nwbench.")
    sink = None
    try:
        def ossl(*args):
            subprocess.run(["openssl"] + list(args), check=True, cwd=work,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ossl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
             "ca.pem", "-days", "2", "-subj", "/CN=Bench CA", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
        ossl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out",
             "server.csr", "-subj", "/CN=127.0.0.1")
        with open(os.path.join(work, "ext.cnf"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
        ossl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")
        out = os.path.join(work, "sink")
        sink = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "tests/tools/https_sink.py"),
                                 os.path.join(work, "server.pem"),
                                 os.path.join(work, "server.key"), out, "0"],
                                stderr=subprocess.DEVNULL)
        while not os.path.exists(os.path.join(out, "port")):
            time.sleep(0.02)
        port = open(os.path.join(out, "port")).read().strip()
        raw = generate(bindir, work, rate, 2, header_now())
        cfg = os.path.join(work, "config.ini")
        write_config(cfg, os.path.join(work, "rec"), rate,
                     "[discord]\nenabled = True\nwebhook_url = https://127.0.0.1:%s/api/webhooks/1/t\n"
                     % port)
        env = dict(os.environ, NIMBUSWATCH_CA_FILE=os.path.join(work, "ca.pem"))
        with open(raw, "rb") as stdin:
            subprocess.run([os.path.join(bindir, "nimbuswatch"), "--nogui", "-c", cfg, "--input",
                            "-"], stdin=stdin, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, cwd=work, env=env, timeout=120)
        log = open(glob.glob(os.path.join(work, "rec", "logs", "nimbuswatch_*.log"))[0]).read()
        m = re.search(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d),(\d{3}) \[INFO\] NWRRecorder: EAS Header "
                      r"detected \(burst 1\)", log, re.M)
        metas = sorted(glob.glob(os.path.join(out, "requests", "*.meta")))
        if not m or not metas:
            print("discord: no header line or no post (posts: %d)" % len(metas))
            return
        header_time = time.mktime(time.strptime(m.group(1), "%Y-%m-%d %H:%M:%S")) + \
            int(m.group(2)) / 1000.0
        body_time = os.stat(metas[0].replace(".meta", ".body")).st_mtime
        print("discord: %d post(s); first header line -> post received at the sink: %.0f ms" %
              (len(metas), (body_time - header_time) * 1000))
    finally:
        if sink:
            sink.terminate()
            sink.wait()
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--lead-seconds", type=float, default=600,
                    help="noise-only monitoring before the alert")
    ap.add_argument("--voice-seconds", type=float, default=120)
    ap.add_argument("--rate", type=int, default=22050)
    args = ap.parse_args()
    bindir = os.path.join(os.path.abspath(args.build), "bin")
    cpu_and_memory(bindir, args.rate, args.voice_seconds, args.lead_seconds)
    discord_latency(bindir, args.rate)


if __name__ == "__main__":
    sys.exit(main())
