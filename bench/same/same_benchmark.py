#!/usr/bin/env python3
"""SAME decoder benchmark: our samedec beside multimon-ng (and the reference
samedec, where one is installed) on the same audio, and beside the genie
bound.

For every point (an SNR, a bit-rate error or a carrier offset) it generates
alerts with random headers (1..31 location codes) and random seeds with
same-encode (22050 Hz, 3 header bursts, 8 s tone, 5 s voice, 3 EOM bursts,
peak level 0.1 of full scale so that 16 bits do not clip the noise; SNR =
mean AFSK burst power over the variance of full-band white noise added over
the whole file), runs both decoders on each file and counts, per trial:
  exact  - the header was printed, and nothing else that starts with ZCZC
  wrong  - some other ZCZC line was printed (a wrong or truncated header)
  missed - no header at all
It also sums the decoders' CPU time (user + sys of the child processes) per
hour of audio, and, for our samedec, the delay from the end of the first
header burst to the first header line (audio time, from its -v diagnostics).

The genie (same-genie, built beside same-encode) is told the bit timing, the
carrier phase, the channel and the header's length, decides each bit
coherently from the three bursts combined and decodes under the header
syntax: its exact % is the bound no receiver beats. Beside it the benchmark
prints what each piece of that knowledge is worth (the genie without the
phase, without the syntax, from one burst alone, and under our receiver's
rule of printing only what is certain) and what our receiver would have
decoded had it printed its best guess, and the dB gaps at 50 % and 95 %.

Only the Python standard library is used.
"""

import argparse
import concurrent.futures
import shutil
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


# The fade grid: sine fades of every rate and depth, alone and with one echo,
# with the noise after the fading (the level fades over steady noise) and
# before it (signal and noise fade together, as where the receiver's own audio
# stages change the level).
GRID_NOISE = [("noise after the fading", []), ("noise before the fading", ["--noise-before-fading"])]

# The genie's print rule: our receiver's bounds on the expected number of
# wrong characters (message_assembler.h).
EARLY_BOUND = 1e-4
FINAL_BOUND = 1e-3


def child_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def classify(lines, header):
    headers = [l for l in lines if l.startswith("ZCZC")]
    if any(h != header for h in headers):
        return "wrong"
    return "exact" if headers else "missed"


def genie_results(lines, header):
    """The genie's decodes, classified (None where it does not model the channel)."""
    kinds = {}
    for line in lines:
        parts = line.split(" ", 2)
        if len(parts) == 3:
            kinds[parts[0]] = (float(parts[1]), parts[2])
    if "coherent" not in kinds:
        return None
    ok = {k: text == header for k, (_, text) in kinds.items()}
    # Printed under our rule: all three bursts within the final bound, or a
    # burst alone within the early one.
    printed = None
    if kinds["coherent"][0] <= FINAL_BOUND:
        printed = kinds["coherent"][1]
    for k in ("burst1", "burst2", "burst3"):
        if printed is None and k in kinds and kinds[k][0] <= EARLY_BOUND:
            printed = kinds[k][1]
    return {
        "genie": "exact" if ok["coherent"] else "wrong",
        "genie_rule": "missed" if printed is None else ("exact" if printed == header else "wrong"),
        "genie_nc": "exact" if ok["noncoherent"] else "wrong",
        "genie_bits": "exact" if ok["nosyntax"] else "wrong",
        "genie_one": "exact" if any(ok.get(k) for k in ("burst1", "burst2", "burst3"))
        else "wrong",
    }


def run_trial(job):
    (bindir, header, seed, snr, baud, offset, workdir, with_multimon, extra, reference,
     genie, amplitude) = job
    raw = os.path.join(workdir, "trial_%d_%d.raw" % (os.getpid(), seed))
    cmd = [os.path.join(bindir, "same-encode"), "-H", header, "-o", raw, "-f", "raw",
           "-r", str(RATE), "--seed", str(seed), "--baud-error", repr(baud),
           "--freq-offset", repr(offset), "-a", repr(amplitude)] + list(extra)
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
        # Its best guess: what it printed, else the most likely text it had
        # after its last header burst.
        best = None
        for line in ours.stderr.splitlines():
            m = re.search(r"decoded burst [123] of transmission: .*best candidate: (ZCZC\S*) \(",
                          line)
            if m:
                best = m.group(1)
        result["ours_best"] = ("exact" if result["ours"] == "exact" or best == header
                               else "missed")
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
        if reference:
            before = child_cpu()
            with open(raw, "rb") as audio:
                ref = subprocess.run([reference, "-r", str(RATE), "--file", "-"], stdin=audio,
                                     capture_output=True, text=True)
            result["ref_cpu"] = child_cpu() - before
            result["ref"] = classify(ref.stdout.splitlines(), header)
        if genie:
            g = subprocess.run([os.path.join(bindir, "same-genie"), "--file", raw, "-H", header,
                                "-r", str(RATE), "--seed", str(seed), "--baud-error", repr(baud),
                                "--freq-offset", repr(offset), "-a", repr(amplitude)]
                               + list(extra),
                               capture_output=True, text=True, check=True)
            result.update(genie_results(g.stdout.splitlines(), header) or {})
    finally:
        os.remove(raw)
    return result


def run_point(pool, args, workdir, snr, baud, offset, trials, seed_base, extra=()):
    rng = random.Random(seed_base)
    jobs = [(args.bindir, random_header(rng, args.odd_headers), seed_base + i, snr, baud, offset,
             workdir, not args.no_multimon, tuple(extra), args.reference, args.genie,
             args.amplitude)
            for i in range(trials)]
    return list(pool.map(run_trial, jobs))


def pct(results, key, value):
    return 100.0 * sum(1 for r in results if r.get(key) == value) / len(results)


def has(results, key):
    return any(key in r for r in results)


def decoders(args):
    keys = [("ours", "ours")]
    if not args.no_multimon:
        keys.append(("mm", "multimon"))
    if args.reference:
        keys.append(("ref", "samedec (reference)"))
    return keys


def row(label, results, args):
    cells = [label]
    for key, _ in decoders(args):
        cells += ["%6.1f" % pct(results, key, v) for v in ("exact", "wrong", "missed")]
    if args.genie:
        cells.append("%6.1f" % pct(results, "genie", "exact") if has(results, "genie")
                     else "     -")
    lat = [r["latency"] for r in results if r.get("latency") is not None]
    cells.append("%8.1f" % (1000 * statistics.median(lat)) if lat else "     -  ")
    return " | ".join(cells)


def header_line(first, args):
    cols = [first]
    for _, name in decoders(args):
        cols += [name + " exact %", "wrong %", "missed %"]
    if args.genie:
        cols.append("genie exact %")
    cols.append("ours: median ms from end of burst 1 to first header")
    return " | ".join(cols)


# The bound table's columns: what the genie loses without each piece of its
# knowledge, and what our receiver has and prints.
BOUND_COLUMNS = [
    ("genie", "genie"),
    ("genie_nc", "genie without the phase"),
    ("genie_bits", "genie without the syntax"),
    ("genie_one", "genie from one burst"),
    ("genie_rule", "genie printing only what is certain"),
    ("ours_best", "ours, best guess"),
    ("ours", "ours"),
]


def crossing(points, key, level):
    """The SNR (dB) where exact % of `key` first reaches `level` coming down
    from the highest SNR, linearly interpolated; None outside the points."""
    pts = sorted(points, key=lambda p: -p[0])
    prev = None
    for snr, results in pts:
        value = pct(results, key, "exact")
        if value < level:
            if prev is None:
                return None
            (s0, v0) = prev
            return s0 + (snr - s0) * (v0 - level) / (v0 - value)
        prev = (snr, value)
    return None


def print_bound(points, args):
    if not points or not has(points[0][1], "genie"):
        return
    print("\nHow far from the limit: exact %% per SNR (%d trials per point)" % args.trials)
    print(" | ".join(["SNR dB"] + [name for _, name in BOUND_COLUMNS]))
    for snr, results in sorted(points, key=lambda p: -p[0]):
        print(" | ".join(["%+.1f" % snr] + ["%6.1f" % pct(results, key, "exact")
                                            for key, _ in BOUND_COLUMNS]))
    wrong = sum(1 for _, rs in points for r in rs if r.get("genie_rule") == "wrong")
    print("genie printing only what is certain: %d wrong headers" % wrong)
    for level in (50.0, 95.0):
        g = crossing(points, "genie", level)
        if g is None:
            print("at %.0f %%: the genie's crossing lies outside the SNR points" % level)
            continue
        cells = ["genie reaches %.0f %% at %+.2f dB; needing more:" % (level, g)]
        for key, name in BOUND_COLUMNS[1:]:
            c = crossing(points, key, level)
            cells.append("%s %s" % (name, "%.2f dB" % (c - g) if c is not None else "-"))
        print("; ".join(cells))


def grid_cell(results, args):
    keys = [k for k, _ in decoders(args)]
    cell = "/".join("%3.0f" % pct(results, k, "exact") for k in keys)
    if args.genie and has(results, "genie"):
        cell += "/%3.0f" % pct(results, "genie", "exact")
    wrong = [pct(results, k, "wrong") for k in keys]
    if any(wrong):
        cell += " w" + "/".join("%.0f" % w for w in wrong)
    return cell


def is_ours(program):
    """True for a build of our own samedec (the package installs one)."""
    try:
        text = subprocess.run([program, "--help"], capture_output=True, text=True,
                              timeout=10).stderr
    except (OSError, subprocess.SubprocessError):
        return True
    return "usage: samedec -r RATE [-v] [--file PATH]" in text


def run_grid(pool, args, workdir):
    rates = [float(x) for x in args.grid_rates.split(",") if x]
    depths = [float(x) for x in args.grid_depths.split(",") if x]
    snrs = [float(x) for x in args.grid_snr.split(",") if x]
    names = "/".join(name for _, name in decoders(args)) + ("/genie" if args.genie else "")
    print("\nFade grid: sine fades, %d trials per cell; exact %% %s "
          "(w: wrong %% where any)" % (args.trials, names))
    everything = []
    case = 0
    for noise_name, noise_args in GRID_NOISE:
        for echo in ([], ["--echo", args.grid_echo]):
            print("\n%s, %s" % (noise_name, "echo %s" % args.grid_echo if echo else "no echo"))
            print(" | ".join(["depth", "Hz"] + ["%+.0f dB" % snr for snr in snrs]))
            for depth in depths:
                for rate in rates:
                    extra = ["--fade", "sine", "--fade-depth", repr(depth), "--fade-hz",
                             repr(rate)] + echo + noise_args
                    cells = ["%3.0f %%" % (100 * depth), "%4g" % rate]
                    for snr in snrs:
                        res = run_point(pool, args, workdir, snr, 0.0, 0.0, args.trials,
                                        2000000 + 1000 * case, extra)
                        case += 1
                        everything += res
                        cells.append(grid_cell(res, args))
                    print(" | ".join(cells), flush=True)
    wrong = {k: sum(1 for r in everything if r.get(k) == "wrong") for k, _ in decoders(args)}
    print("\nFade grid, wrong headers in %d trials: %s" % (
        len(everything), ", ".join("%s %d" % (name, wrong[k]) for k, name in decoders(args))))
    return everything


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
    parser.add_argument("--no-grid", action="store_true",
                        help="with --channels, leave out the fade grid")
    parser.add_argument("--grid-rates", default="2,5,10", help="fade grid: sine rates in Hz")
    parser.add_argument("--grid-depths", default="0.6,0.75,0.9", help="fade grid: depths")
    parser.add_argument("--grid-snr", default="10,6,3,0", help="fade grid: SNR points in dB")
    parser.add_argument("--grid-echo", default="2:0.4",
                        help="fade grid: the echo (DELAY_MS:LEVEL) of the rows with one")
    parser.add_argument("--reference", default=None,
                        help="the reference samedec to run beside ours (default: a samedec on "
                             "the PATH other than ours, if any; \"none\": none)")
    parser.add_argument("--no-genie", action="store_true", help="leave out the genie bound")
    parser.add_argument("--amplitude", type=float, default=0.1,
                        help="peak level of the alerts (default 0.1, so that 16 bits do not clip "
                             "the noise at the lowest SNRs)")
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
    if args.reference is None:
        found = shutil.which("samedec")
        if found and not is_ours(found):
            args.reference = found
    elif args.reference == "none":
        args.reference = None
    if args.reference:
        args.reference = os.path.abspath(args.reference)
        print("reference samedec: %s" % args.reference)
    else:
        print("reference samedec: not installed (its columns are left out)")
    args.genie = not args.no_genie and os.access(os.path.join(args.bindir, "same-genie"), os.X_OK)
    if not args.no_genie and not args.genie:
        print("no same-genie in %s: the bound is left out" % args.bindir)

    all_results = []
    points = []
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
                print(header_line("SNR dB", args))
                for i, snr in enumerate(snrs):
                    res = run_point(pool, args, workdir, snr, 0.0, 0.0, args.trials,
                                    900000 + 10000 * j + 1000 * i, extra)
                    all_results += res
                    print(row("%+.1f" % snr, res, args), flush=True)
            if not args.no_grid:
                all_results += run_grid(pool, args, workdir)
            args.snr = ""
            args.baud = ""
            args.offset = ""
            clean = []
        else:
            print("SNR sweep: %d trials per point, %d Hz, 3 bursts, 8 s tone, 5 s voice"
                  % (args.trials, RATE))
            print(header_line("SNR dB", args))
            clean = run_point(pool, args, workdir, None, 0.0, 0.0, args.trials, 1)
            all_results += clean
            print(row("clean", clean, args), flush=True)
        for i, snr in enumerate(float(s) for s in args.snr.split(",") if s):
            res = run_point(pool, args, workdir, snr, 0.0, 0.0, args.trials, 1000 * (i + 2))
            all_results += res
            points.append((snr, res))
            print(row("%+.1f" % snr, res, args), flush=True)
        print_bound(points, args)
        if args.baud:
            print("\nBit-rate error sweep at %+.1f dB" % args.sweep_snr)
            print(header_line("error %", args))
            for i, baud in enumerate(float(s) for s in args.baud.split(",")):
                res = run_point(pool, args, workdir, args.sweep_snr, baud, 0.0, args.trials,
                                500000 + 1000 * i)
                all_results += res
                print(row("%+.1f" % (100 * baud), res, args), flush=True)
        if args.offset:
            print("\nCarrier offset sweep at %+.1f dB" % args.sweep_snr)
            print(header_line("offset Hz", args))
            for i, off in enumerate(float(s) for s in args.offset.split(",")):
                res = run_point(pool, args, workdir, args.sweep_snr, 0.0, off, args.trials,
                                700000 + 1000 * i)
                all_results += res
                print(row("%+.0f" % off, res, args), flush=True)

    hours = sum(r["audio"] for r in all_results) / 3600.0
    print("\nCPU over %.2f h of audio at %d Hz (user+sys seconds per audio hour; %% of one core):"
          % (hours, RATE))
    ours_cpu = sum(r["ours_cpu"] for r in all_results)
    print("  samedec     %7.2f s/h  %.3f %%" % (ours_cpu / hours, 100 * ours_cpu / hours / 3600))
    if mm:
        mm_cpu = sum(r["mm_cpu"] for r in all_results)
        print("  multimon-ng %7.2f s/h  %.3f %%" % (mm_cpu / hours, 100 * mm_cpu / hours / 3600))
    if args.reference:
        ref_cpu = sum(r["ref_cpu"] for r in all_results)
        print("  samedec (reference) %7.2f s/h  %.3f %%"
              % (ref_cpu / hours, 100 * ref_cpu / hours / 3600))
    lat = [r["latency"] for r in clean if r.get("latency") is not None]
    if lat:
        print("First header on a clean signal, audio time after the end of burst 1: "
              "median %.1f ms, max %.1f ms; bursts printed per alert: %.2f, NNNN per alert: %.2f"
              % (1000 * statistics.median(lat), 1000 * max(lat),
                 statistics.mean(r["ours_bursts"] for r in clean),
                 statistics.mean(r["ours_eom"] for r in clean)))


if __name__ == "__main__":
    main()
