#!/usr/bin/env python3
# The job path's table from the outputs that bench/job-path leaves in its output directory
# (spawn.txt, ledger.json, status.txt):  bench/job_path_table.py build/release/job-path
import json, re, statistics, sys
out = sys.argv[1]
spawn = open(out + "/spawn.txt").read()
def row(name, text):
    m = re.search(r"^\s*" + re.escape(name) + r"\s+([\d.]+)\s*/\s*([\d.]+)\s*/\s*([\d.]+)", text, re.M)
    return tuple(float(x) for x in m.groups()) if m else None
def section(title):
    i = spawn.find(title)
    return spawn[i:] if i >= 0 else ""
jobs, cpu, pss = section("jobs/s"), section("CPU ms per job"), section("Pss KiB per job")
rp, fe, ps = row("RunProcess", jobs), row("fork+exec", jobs), row("posix_spawn", jobs)
crp, cps = row("RunProcess", cpu), row("posix_spawn", cpu)
prp = row("RunProcess: both", pss)

runs = {}
for b in json.load(open(out + "/ledger.json"))["benchmarks"]:
    if b.get("run_type") == "iteration":
        # "BM_Name/real_time" -> "BM_Name"; times in microseconds -> operations per second
        runs.setdefault(b["run_name"].split("/")[0], []).append(1e6 / b["real_time"])
def spread(v):
    v = sorted(v); return (v[0], statistics.median(v), v[-1])
raw = spread(runs["BM_DiskWriteFsync"])
res = spread(runs["BM_LedgerReserve"])
rc = spread(runs["BM_LedgerReserveComplete"])
# Ratios run by run: each ledger run against the flush rate of the same repetition.
def ratios(name):
    return spread([a / f for a, f in zip(runs[name], runs["BM_DiskWriteFsync"])])

st = open(out + "/status.txt").read()
own = re.search(r"agent's own cost\s+min\s+([\d.]+)\s+median\s+([\d.]+)\s+max\s+([\d.]+)", st)
own = tuple(float(x) for x in own.groups())

def mmm(t, fmt="%.2f"):
    return " / ".join(fmt % x for x in t)
rows = [
    ("shell job `true`, 50 in flight, vs fork+exec", "x0.21",
     "x%.2f (%s jobs/s; fork+exec %s)" % (rp[1] / fe[1], mmm(rp, "%.0f"), mmm(fe, "%.0f")), ">= 0.6"),
    ("CPU per shell job vs posix_spawn's", "about x10",
     "x%.2f (%s ms; floor %s)" % (crp[1] / cps[1], mmm(crp), mmm(cps)), "<= 2"),
    ("status round trip: agent's own cost", "1.1 ms",
     "%s ms" % mmm(own, "%.3f"), "<= 0.3 ms"),
    ("ledger reservations vs raw fsync rate", "x0.68-0.74",
     "x%s" % mmm(ratios("BM_LedgerReserve")), ">= 0.9"),
    ("ledger reserve+complete vs raw fsync rate", "",
     "x%s" % mmm(ratios("BM_LedgerReserveComplete")), ">= 0.45"),
    ("  the same, the ledger holding 50,000 records", "",
     "x%s" % mmm(ratios("BM_LedgerReserveCompleteGrown")), ""),
    ("Pss of 100 `sleep 2` jobs with supervisors", "70-80 MB",
     "%.1f MB (%s KiB per job)" % (prp[1] * 100 / 1024, mmm(prp, "%.0f")), "< 30 MB"),
]
print("== the job path (min / median / max over the runs; floors from the same run)")
w = max(len(r[0]) for r in rows)
print("%-*s  %-12s  %-52s  %s" % (w, "what", "before", "now", "goal"))
for r in rows:
    print("%-*s  %-12s  %-52s  %s" % (w, r[0], r[1], r[2], r[3]))
