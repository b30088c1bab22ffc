"""The table of a run, its JSON, and the throughput plot."""

import json
import os

HEADER = ("measurement", "alertmail", "peer", "ratio", "spread", "floor", "/floor", "target", "met")


def _ratio(value):
    return "" if value is None or value != value else f"{value:.2f}"


def _spread(pair):
    return "" if not pair else f"{pair[0]:.2f}-{pair[1]:.2f}"


def cells(line):
    met = "" if line.met is None else ("yes" if line.met else "NO")
    return (line.title, line.alertmail, line.peer, _ratio(line.ratio), _spread(line.spread), line.floor,
            _ratio(line.floor_ratio), line.target, met)


def table(lines):
    rows = [HEADER] + [cells(line) for line in lines]
    widths = [max(len(r[i]) for r in rows) for i in range(len(HEADER))]
    out = []
    for i, r in enumerate(rows):
        out.append("  ".join(c.ljust(widths[j]) for j, c in enumerate(r)).rstrip())
        if i == 0:
            out.append("  ".join("-" * w for w in widths))
    return "\n".join(out)


LEGEND = ("ratio: alertmail's cost over the peer's (below 1: alertmail costs less), the median of the "
          "per-batch ratios;\nspread: the lowest and highest per-batch ratio; /floor: the same over the floor's "
          "cost; a rate's cost is its time per message.")


def write(out_dir, header, lines, results, notes):
    text = "\n".join(header) + "\n\n" + table(lines) + "\n\n" + LEGEND + "\n"
    if notes:
        text += "\n" + "\n".join(notes) + "\n"
    with open(os.path.join(out_dir, "results.txt"), "w") as f:
        f.write(text)
    document = {"header": header, "notes": notes,
                "lines": [dict(zip(HEADER, cells(line)), batches=line.batches) for line in lines],
                "rows": [{"key": r.row.key, "title": r.row.title,
                          "samples": {side: [vars(s) for s in samples] for side, samples in r.samples.items()}}
                         for r in results]}
    with open(os.path.join(out_dir, "results.json"), "w") as f:
        json.dump(document, f, indent=1, default=str)
    return text


def plot(results, path):
    """Messages per second against host threads, beside smtp-source's
    sessions; False without matplotlib (Debian's python3-matplotlib)."""
    threads = [r for r in results if r.row.key.startswith("threads.")]
    if not threads:
        return False
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    import statistics
    n = [int(r.row.key.split(".")[1]) for r in threads]

    def rate(r, side):
        return statistics.median(s.items / s.seconds for s in r.samples[side])
    fig, ax = plt.subplots(figsize=(6.4, 4.2))
    ax.plot(n, [rate(r, "alertmail") for r in threads], "o-", label="alertmail (host threads, C ABI)")
    ax.plot(n, [rate(r, "peer") for r in threads], "s--", label="smtp-source (sessions)")
    ax.set_xscale("log", base=2)
    ax.set_xticks(n)
    ax.set_xticklabels([str(x) for x in n])
    ax.set_xlabel("threads / sessions at once")
    ax.set_ylabel("messages per second")
    ax.set_ylim(bottom=0)
    ax.set_title("Delivery throughput to smtp-sink on loopback")
    ax.grid(True, alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    return True
