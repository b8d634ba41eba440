#!/usr/bin/env python3
"""SAME decoder benchmark: our samedec beside multimon-ng on the same audio.

For every point (an SNR, a bit-rate error or a carrier offset) it generates
alerts with random headers (1..31 location codes) and random seeds with
same-encode (22050 Hz, 3 header bursts, 8 s tone, 5 s voice, 3 EOM bursts;
SNR = mean AFSK burst power over the variance of full-band white noise added
over the whole file), runs both decoders on each file and counts, per trial:
  exact  - the header was printed, and nothing else that starts with ZCZC
  wrong  - some other ZCZC line was printed (a wrong or truncated header)
  missed - no header at all
It also sums the decoders' CPU time (user + sys of the child processes) per
hour of audio, and, for our samedec, the delay from the end of the first
header burst to the first header line (audio time, from its -v diagnostics).

Only the Python standard library is used.
"""

import argparse
import concurrent.futures
import os
import random
import re
import resource
import statistics
import subprocess
import sys
import tempfile

RATE = 22050
BAUD = 3125.0 / 6.0
ORIGINATORS = ["WXR", "EAS", "CIV", "PEP"]
EVENTS = ["TOR", "SVR", "FFW", "RWT", "RMT", "SVS", "WSW", "BZW", "CEM", "EVI", "SPS", "FLW"]
VALID = ["0015", "0030", "0045", "0100", "0130", "0200", "0300", "0600", "0000"]
SENDERS = ["KXXX/NWS", "KLOX/NWS", "WXL58/NW", "KABC/FM ", "TEST    "]
# Well-formed but unusual: short senders, lower case, "." and "-" in the
# sender, a lower-case originator (with --odd-headers, also any day, hour and
# minute digits).
ODD_SENDERS = ["K/NWS", "K", "WXL58/N", "kxxx/nws", "KXXX.NWS", "K-ABC/FM", "k.abc"]
ODD_ORIGINATORS = ["wxr", "Wxr"]


def random_header(rng, odd=False):
    locations = "-".join("%06d" % rng.randrange(1000000) for _ in range(rng.randint(1, 31)))
    if odd:
        return "ZCZC-%s-%s-%s+%04d-%03d%02d%02d-%s-" % (
            rng.choice(ORIGINATORS + ODD_ORIGINATORS), rng.choice(EVENTS), locations,
            rng.randrange(10000), rng.randrange(1000), rng.randrange(100), rng.randrange(100),
            rng.choice(SENDERS + ODD_SENDERS))
    return "ZCZC-%s-%s-%s+%s-%03d%02d%02d-%s-" % (
        rng.choice(ORIGINATORS), rng.choice(EVENTS), locations, rng.choice(VALID),
        rng.randint(1, 366), rng.randrange(24), rng.randrange(60), rng.choice(SENDERS))


# Receiver channels (same-encode options), run at each --channel-snr.
CHANNELS = [
    ("fade sine 90% 0.5 Hz", ["--fade", "sine", "--fade-depth", "0.9", "--fade-hz", "0.5"]),
    ("fade sine 90% 2 Hz", ["--fade", "sine", "--fade-depth", "0.9", "--fade-hz", "2"]),
    ("fade sine 90% 10 Hz", ["--fade", "sine", "--fade-depth", "0.9", "--fade-hz", "10"]),
    ("fade random 90% 3 Hz", ["--fade", "random", "--fade-depth", "0.9", "--fade-hz", "3"]),
    ("fade sine 75% 2 Hz", ["--fade", "sine", "--fade-depth", "0.75", "--fade-hz", "2"]),
    ("fade random 75% 3 Hz", ["--fade", "random", "--fade-depth", "0.75", "--fade-hz", "3"]),
    ("fade sine 75% 2 Hz + echo 0.4 @ 2 ms",
     ["--fade", "sine", "--fade-depth", "0.75", "--fade-hz", "2", "--echo", "2:0.4"]),
    ("echo 0.6 @ 1 ms", ["--echo", "1:0.6"]),
    ("echo 0.6 @ 3 ms", ["--echo", "3:0.6"]),
    ("echo 0.6 @ 10 ms", ["--echo", "10:0.6"]),
    ("echoes 0.5 @ 2 ms + 0.3 @ 5 ms", ["--echo", "2:0.5", "--echo", "5:0.3"]),
    ("band-pass 300-3000 + echo 0.5 @ 3 ms",
     ["--highpass", "300", "--lowpass", "3000", "--echo", "3:0.5"]),
    ("band-pass 300-3000", ["--highpass", "300", "--lowpass", "3000"]),
    ("low-pass 2400", ["--lowpass", "2400"]),
    ("high-pass 1000", ["--highpass", "1000"]),
    ("de-emphasis 75 us", ["--deemphasis", "75"]),
    ("AGC 0.5 s", ["--agc", "0.5"]),
]


def child_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def classify(lines, header):
    headers = [l for l in lines if l.startswith("ZCZC")]
    if any(h != header for h in headers):
        return "wrong"
    return "exact" if headers else "missed"


def run_trial(job):
    (bindir, header, seed, snr, baud, offset, workdir, with_multimon, extra) = job
    raw = os.path.join(workdir, "trial_%d_%d.raw" % (os.getpid(), seed))
    cmd = [os.path.join(bindir, "same-encode"), "-H", header, "-o", raw, "-f", "raw",
           "-r", str(RATE), "--seed", str(seed), "--baud-error", repr(baud),
           "--freq-offset", repr(offset)] + list(extra)
    if snr is not None:
        cmd += ["--snr", repr(snr)]
    subprocess.run(cmd, check=True)
    audio_seconds = os.path.getsize(raw) / 2.0 / RATE
    result = {"audio": audio_seconds}
    try:
        before = child_cpu()
        ours = subprocess.run([os.path.join(bindir, "samedec"), "-r", str(RATE), "-v",
                               "--file", raw], capture_output=True, text=True, check=True)
        result["ours_cpu"] = child_cpu() - before
        result["ours"] = classify(ours.stdout.splitlines(), header)
        result["ours_bursts"] = ours.stdout.splitlines().count(header)
        result["ours_eom"] = ours.stdout.splitlines().count("NNNN")
        # Audio time of the first header line, after the end of burst 1.
        burst_end = 1.0 + (16 + len(header)) * 8 / (BAUD * (1.0 + baud))
        result["latency"] = None
        for line in ours.stderr.splitlines():
            m = re.search(r"\[([0-9.]+) s\] message: (ZCZC\S*)", line)
            if m and m.group(2) == header:
                result["latency"] = float(m.group(1)) - burst_end
                break
        if with_multimon:
            before = child_cpu()
            mm = subprocess.run(["multimon-ng", "-q", "-a", "EAS", "-t", "raw", raw],
                                capture_output=True, text=True)
            result["mm_cpu"] = child_cpu() - before
            lines = [l[len("EAS: "):].strip() for l in mm.stdout.splitlines()
                     if l.startswith("EAS: ")]
            result["mm"] = classify(lines, header)
    finally:
        os.remove(raw)
    return result


def run_point(pool, args, workdir, snr, baud, offset, trials, seed_base, extra=()):
    rng = random.Random(seed_base)
    jobs = [(args.bindir, random_header(rng, args.odd_headers), seed_base + i, snr, baud, offset,
             workdir, not args.no_multimon, tuple(extra)) for i in range(trials)]
    return list(pool.map(run_trial, jobs))


def pct(results, key, value):
    return 100.0 * sum(1 for r in results if r.get(key) == value) / len(results)


def row(label, results, with_multimon):
    cells = [label]
    for key in (["ours", "mm"] if with_multimon else ["ours"]):
        cells += ["%6.1f" % pct(results, key, v) for v in ("exact", "wrong", "missed")]
    lat = [r["latency"] for r in results if r.get("latency") is not None]
    cells.append("%8.1f" % (1000 * statistics.median(lat)) if lat else "     -  ")
    return " | ".join(cells)


def header_line(first, with_multimon):
    cols = [first, "ours exact %", "wrong %", "missed %"]
    if with_multimon:
        cols += ["multimon exact %", "wrong %", "missed %"]
    cols.append("ours: median ms from end of burst 1 to first header")
    return " | ".join(cols)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bindir", default=os.path.join(here, "..", "..", "build", "bin"),
                        help="directory with samedec and same-encode (default build/bin)")
    parser.add_argument("--trials", type=int, default=40, help="trials per point (default 40)")
    parser.add_argument("--snr", default="6,4,2,1,0,-1,-2,-3,-4,-5,-6,-8,-10",
                        help="SNR points in dB, comma separated")
    parser.add_argument("--baud", default="-0.03,-0.02,-0.01,-0.005,0.005,0.01,0.02,0.03",
                        help="bit-rate errors for the sweep (empty: no sweep)")
    parser.add_argument("--offset", default="-30,-15,15,30",
                        help="carrier offsets in Hz for the sweep (empty: no sweep)")
    parser.add_argument("--sweep-snr", type=float, default=10.0,
                        help="SNR of the bit-rate and offset sweeps (default 10 dB)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--no-multimon", action="store_true", help="run our samedec only")
    parser.add_argument("--channels", action="store_true",
                        help="only the receiver-channel table (fading, echoes, filters, AGC)")
    parser.add_argument("--channel-snr", default="10,3,0",
                        help="SNR points of the channel table (default 10,3,0)")
    parser.add_argument("--channel-filter", default="",
                        help="run only the channel cases whose name contains this")
    parser.add_argument("--odd-headers", action="store_true",
                        help="well-formed but unusual headers: senders of 1..8 characters with "
                             "lower case, \".\" or \"-\", lower-case originators, any digits in "
                             "the times")
    args = parser.parse_args()
    args.bindir = os.path.abspath(args.bindir)
    for prog in ("samedec", "same-encode"):
        if not os.access(os.path.join(args.bindir, prog), os.X_OK):
            sys.exit("no %s in %s (build it, or pass --bindir)" % (prog, args.bindir))
    mm = not args.no_multimon

    all_results = []
    with tempfile.TemporaryDirectory(prefix="same-bench-") as workdir, \
            concurrent.futures.ProcessPoolExecutor(max_workers=args.jobs) as pool:
        if args.channels:
            snrs = [float(s) for s in args.channel_snr.split(",") if s]
            print("Receiver channels: %d trials per point, %d Hz; SNR over the bursts as they "
                  "leave the channel" % (args.trials, RATE))
            for j, (name, extra) in enumerate(CHANNELS):
                if args.channel_filter not in name:
                    continue
                print("\n" + name)
                print(header_line("SNR dB", mm))
                for i, snr in enumerate(snrs):
                    res = run_point(pool, args, workdir, snr, 0.0, 0.0, args.trials,
                                    900000 + 10000 * j + 1000 * i, extra)
                    all_results += res
                    print(row("%+.1f" % snr, res, mm), flush=True)
            args.snr = ""
            args.baud = ""
            args.offset = ""
            clean = []
        else:
            print("SNR sweep: %d trials per point, %d Hz, 3 bursts, 8 s tone, 5 s voice"
                  % (args.trials, RATE))
            print(header_line("SNR dB", mm))
            clean = run_point(pool, args, workdir, None, 0.0, 0.0, args.trials, 1)
            all_results += clean
            print(row("clean", clean, mm), flush=True)
        for i, snr in enumerate(float(s) for s in args.snr.split(",") if s):
            res = run_point(pool, args, workdir, snr, 0.0, 0.0, args.trials, 1000 * (i + 2))
            all_results += res
            print(row("%+.1f" % snr, res, mm), flush=True)
        if args.baud:
            print("\nBit-rate error sweep at %+.1f dB" % args.sweep_snr)
            print(header_line("error %", mm))
            for i, baud in enumerate(float(s) for s in args.baud.split(",")):
                res = run_point(pool, args, workdir, args.sweep_snr, baud, 0.0, args.trials,
                                500000 + 1000 * i)
                all_results += res
                print(row("%+.1f" % (100 * baud), res, mm), flush=True)
        if args.offset:
            print("\nCarrier offset sweep at %+.1f dB" % args.sweep_snr)
            print(header_line("offset Hz", mm))
            for i, off in enumerate(float(s) for s in args.offset.split(",")):
                res = run_point(pool, args, workdir, args.sweep_snr, 0.0, off, args.trials,
                                700000 + 1000 * i)
                all_results += res
                print(row("%+.0f" % off, res, mm), flush=True)

    hours = sum(r["audio"] for r in all_results) / 3600.0
    print("\nCPU over %.2f h of audio at %d Hz (user+sys seconds per audio hour; %% of one core):"
          % (hours, RATE))
    ours_cpu = sum(r["ours_cpu"] for r in all_results)
    print("  samedec     %7.2f s/h  %.3f %%" % (ours_cpu / hours, 100 * ours_cpu / hours / 3600))
    if mm:
        mm_cpu = sum(r["mm_cpu"] for r in all_results)
        print("  multimon-ng %7.2f s/h  %.3f %%" % (mm_cpu / hours, 100 * mm_cpu / hours / 3600))
    lat = [r["latency"] for r in clean if r.get("latency") is not None]
    if lat:
        print("First header on a clean signal, audio time after the end of burst 1: "
              "median %.1f ms, max %.1f ms; bursts printed per alert: %.2f, NNNN per alert: %.2f"
              % (1000 * statistics.median(lat), 1000 * max(lat),
                 statistics.mean(r["ours_bursts"] for r in clean),
                 statistics.mean(r["ours_eom"] for r in clean)))


if __name__ == "__main__":
    main()
