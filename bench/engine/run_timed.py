#!/usr/bin/env python3
"""Runs one quenvale command and reports what its progress lines say about its speed.

Every standard-output line is stamped with the time it arrived; the peak anonymous memory
(RssAnon: the mapped model file is not counted) is sampled every 5 ms. Prints one line:
  turbo: prompt-pass tokens/s (prompt start to the first new token) and steady decode
         tokens/s (between the second and the last "Generated" line, 5 tokens apart);
  ghost: seconds per token (median time between "Token" lines) and the last seq_len.
usage: run_timed.py LABEL COMMAND...
"""
import re
import statistics
import subprocess
import sys
import threading
import time


def sample_anon(pid, peak, done):
    while not done.is_set():
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("RssAnon:"):
                        peak[0] = max(peak[0], int(line.split()[1]))
        except OSError:
            return
        time.sleep(0.005)


def main():
    label, cmd = sys.argv[1], sys.argv[2:]
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    peak, done = [0], threading.Event()
    sampler = threading.Thread(target=sample_anon, args=(proc.pid, peak, done))
    sampler.start()
    lines = [(time.monotonic(), line) for line in proc.stdout]
    proc.wait()
    done.set()
    sampler.join()
    wall = time.monotonic() - start
    if proc.returncode != 0:
        sys.stdout.write("".join(l for _, l in lines))
        sys.exit(f"{label}: exit status {proc.returncode}")
    fields = [f"{label:<14}", f"wall={wall:.2f}s", f"peak_anon={peak[0] / 1024:.0f}MB"]
    prompt = [(t, l) for t, l in lines if "TURBO Inference starting" in l]
    generated = [(t, int(re.search(r"Generated (\d+)", l).group(1)))
                 for t, l in lines if "🚀 Generated" in l]
    steps = [t for t, l in lines if l.startswith("🔢 Token")]
    if prompt and generated:
        n = int(re.search(r"\((\d+) prompt tokens", prompt[0][1]).group(1))
        fields.append(f"prompt_tokens={n}")
        fields.append(f"prompt_pass={n / (generated[0][0] - prompt[0][0]):.1f}tok/s")
        if len(generated) >= 3:
            (t0, n0), (t1, n1) = generated[1], generated[-1]
            fields.append(f"decode={(n1 - n0) / (t1 - t0):.1f}tok/s")
    if len(steps) >= 2:
        gaps = [b - a for a, b in zip(steps, steps[1:])]
        seq = re.findall(r"seq_len=(\d+)", "".join(l for _, l in lines))
        fields.append(f"ghost={statistics.median(gaps):.3f}s/token at seq_len={seq[-1]}")
    print(" ".join(fields))


main()
