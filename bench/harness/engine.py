"""Rows, and how they are measured: paired, interleaved short batches.

A row sets alertmail beside a peer (and, where one exists, a floor: the
least the job can cost, such as the fastest encoder a Debian package has or
sending a message that is already composed). Every batch runs each side once,
in an order that turns round from batch to batch, so that drift over the run
(other work on the machine, a cache, TIME_WAIT building up) falls on all
sides alike. The ratio is taken per batch (alertmail's cost over the peer's)
and the row reports the median of those ratios and their spread (the lowest
and the highest), never a ratio of medians taken apart.

Every figure is a cost, lower is better: seconds per message, per process,
per byte; so a ratio below 1 means alertmail costs less than the side it is
set beside.

A suite is a set of rows sharing servers and set-up (suites.py has them);
adding a row is adding a Row to a suite's list."""

import statistics
from dataclasses import dataclass, field
from typing import Callable, List, Optional


@dataclass
class Sample:
    """What one batch of one side did."""
    seconds: float = 0.0          # wall time of the batch
    cpu: Optional[float] = None   # the client's CPU seconds (user + system)
    items: int = 1                # messages, processes or bytes it handled
    extra: dict = field(default_factory=dict)  # peak bytes, per-run waits, server CPU, ...


@dataclass
class Side:
    label: str                    # how the table names it: "curl --upload-file"
    batch: Callable[[], Sample]   # runs one batch


@dataclass
class Measure:
    """How a sample becomes the row's figure (a cost: lower is better), and
    how that figure is shown."""
    name: str
    cost: Callable[[Sample], float]
    show: Callable[[float], str]


@dataclass
class Target:
    """A bound the row is held to: on the ratio to the peer, or (absolute) on
    alertmail's own figure."""
    limit: float
    absolute: bool = False
    text: str = ""

    def met(self, ratio, value):
        return (value if self.absolute else ratio) <= self.limit

    def describe(self):
        return self.text or f"<= {self.limit:.2f}"


@dataclass
class Row:
    key: str                      # a short name: "process.plain"
    title: str                    # the table's first column
    alertmail: Side
    peer: Side
    measure: Measure
    floor: Optional[Side] = None
    target: Optional[Target] = None
    cpu: bool = False             # also a line for the client CPU per item
    item: str = "message"         # what one item is, for the CPU line
    batches: Optional[int] = None  # for a deterministic row: 1
    between: Optional[Callable[[], None]] = None  # after every batch (settle background work)
    derive: Optional[Callable[["RowResult"], List["Line"]]] = None  # more lines from its samples


@dataclass
class Line:
    """One line of the table."""
    title: str
    alertmail: str
    peer: str
    ratio: Optional[float]
    spread: Optional[tuple]       # (lowest, highest) per-batch ratio
    floor: str = ""
    floor_ratio: Optional[float] = None
    target: str = ""
    met: Optional[bool] = None
    batches: int = 0


@dataclass
class RowResult:
    row: Row
    samples: dict                 # side name ("alertmail", "peer", "floor") -> [Sample]

    def costs(self, side, cost=None):
        cost = cost or self.row.measure.cost
        return [cost(s) for s in self.samples[side]]

    def ratios(self, side="peer", cost=None):
        mine = self.costs("alertmail", cost)
        theirs = self.costs(side, cost)
        return [a / b for a, b in zip(mine, theirs) if b > 0]


def show_time(seconds):
    if seconds != seconds:
        return "n/a"
    for scale, unit in ((1, "s"), (1e-3, "ms"), (1e-6, "µs")):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}" if seconds < 100 * scale else f"{seconds / scale:.0f} {unit}"
    return f"{seconds * 1e9:.3g} ns"


TIME_PER_ITEM = Measure("time per item", lambda s: s.seconds / s.items, show_time)
RATE = Measure("items per second", lambda s: s.seconds / s.items,
               lambda cost: f"{1 / cost:.0f}/s" if cost > 0 else "n/a")


def median(values):
    return statistics.median(values) if values else float("nan")


def spread(values):
    return (min(values), max(values)) if values else None


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(share * (len(ordered) - 1))))] if ordered else float("nan")


def percentile_line(result, share, limit):
    """A line for the `share` percentile of every wait of every batch
    (sample.extra["waits"]) of each side, held to `limit` seconds."""
    pooled = {side: [w for s in result.samples[side] for w in s.extra["waits"]] for side in ("alertmail", "peer")}
    mine, theirs = percentile(pooled["alertmail"], share), percentile(pooled["peer"], share)
    show = result.row.measure.show
    return Line(f"  {share * 100:.0f}th percentile of {len(pooled['alertmail'])} waits", show(mine),
                f"{result.row.peer.label} {show(theirs)}", mine / theirs, None,
                target=f"<= {show(limit)}", met=mine <= limit, batches=1)


def run_row(row, batches):
    """Measures `row` in `batches` paired batches (row.batches wins)."""
    sides = [("alertmail", row.alertmail), ("peer", row.peer)]
    if row.floor:
        sides.append(("floor", row.floor))
    samples = {name: [] for name, _ in sides}
    count = row.batches or batches
    for b in range(count):
        turn = b % len(sides)
        for name, side in sides[turn:] + sides[:turn]:
            samples[name].append(side.batch())
        if row.between:
            row.between()
    return RowResult(row, samples)


def cpu_cost(sample):
    return sample.cpu / sample.items


def lines(result):
    """The table's lines for one measured row."""
    row = result.row
    show = row.measure.show
    value = median(result.costs("alertmail"))
    ratios = result.ratios()
    ratio = median(ratios)
    line = Line(row.title, show(value), f"{row.peer.label} {show(median(result.costs('peer')))}",
                ratio, spread(ratios), batches=len(ratios))
    if row.floor:
        floor_ratios = result.ratios("floor")
        line.floor = f"{row.floor.label} {show(median(result.costs('floor')))}"
        line.floor_ratio = median(floor_ratios)
    if row.target:
        line.target = row.target.describe()
        line.met = row.target.met(ratio, value)
    out = [line]
    if row.cpu:
        cpu_ratios = result.ratios(cost=cpu_cost)
        show = show_time
        cpu_line = Line(f"  client CPU per {row.item}", show(median(result.costs("alertmail", cpu_cost))),
                        f"{row.peer.label} {show(median(result.costs('peer', cpu_cost)))}",
                        median(cpu_ratios), spread(cpu_ratios), batches=len(cpu_ratios))
        if row.floor and all(s.cpu is not None for s in result.samples["floor"]):
            cpu_line.floor = f"{row.floor.label} {show(median(result.costs('floor', cpu_cost)))}"
            cpu_line.floor_ratio = median(result.ratios("floor", cpu_cost))
        out.append(cpu_line)
    if row.derive:
        out += row.derive(result)
    return out


def missing(row_title, why, target=None):
    """The line of a row that could not be measured here, saying why."""
    return Line(row_title, why, "", None, None, target=target.describe() if target else "", met=None)


@dataclass
class Suite:
    """Rows that share servers and set-up. `setup(ctx)` is a context manager
    that yields the suite's rows; `quiet`: its rows are per-process rows
    that run before the connection-heavy ones, on a machine whose TIME_WAIT
    sockets have drained."""
    name: str
    what: str
    setup: Callable
    quiet: bool = False
    needs: tuple = ()             # programs it cannot do without
