#!/usr/bin/env python3
"""Reads a request-scheduling trace of the engine against the streaming bench's
output, to see where a seek's time goes.

Make one (about two minutes for the lan profile's decode phase):

    cmake --preset default -B build-trace -DVORNEX_TRACE=ON
    ninja -C build-trace vornex bench/swarm_bench
    VORNEX_TRACE_FILE=/tmp/vx.trace SWARM_BENCH_PHASES=decode \\
        scripts/in-netns.sh build-trace/bench/swarm_bench lan 1 > /tmp/vx.bench 2>&1

then

    python3 bench/trace.py /tmp/vx.trace /tmp/vx.bench latency
    python3 bench/trace.py /tmp/vx.trace /tmp/vx.bench seeks
    python3 bench/trace.py /tmp/vx.trace /tmp/vx.bench timeline 3

or, for the steady player (SWARM_BENCH_PHASES=player),

    python3 bench/trace.py /tmp/vx.trace /tmp/vx.bench waits

latency: per peer, how long a block took from our request to its arrival.
seeks: per ffmpeg run (0 is the cold start) or browser seek (phase browser), where its window was placed, when
  the pieces from there completed, and which peers sent the first two pieces.
timeline N: ffmpeg run N's protocol events (interest, chokes, cancels, window
  moves) and, per 100 ms and peer, the blocks received (with their pieces)
  and the requests sent.
waits: per read that kept the player waiting over half a second, the first
  piece missing from where it read, and per second before it the blocks each
  peer delivered (and how many of them were kept: not cancelled, not a
  second copy) and the cancels we sent.
The trace and the bench's lines share the monotonic clock; times below are
seconds from the start of the ffmpeg run (of the wait, in the waits view).
"""
import collections
import re
import sys

PEER = re.compile(r"\[([\d.]+:\d+)\] (==>|<==|\*\*\*) (\S+)(?: \[ piece: (\d+) s: ([0-9a-f]+))?")
CLIENT = re.compile(r"peer \[ ([\d.]+:\d+) client: ([^\]]+?) \]")
KEY = {"CHOKE", "UNCHOKE", "INTERESTED", "NOT_INTERESTED", "HANDSHAKE", "HAVE_ALL", "BITFIELD",
       "ALLOWED_FAST", "REJECT_PIECE", "SLOW_START"}


def load(trace_path, bench_path):
    runs, waits = [], []
    for line in open(bench_path, errors="replace"):
        m = re.search(r"trace: (?:ffmpeg|seek) start=([\d.]+) end=([\d.]+) at=([\d.]+)", line)
        if m:
            runs.append(tuple(map(float, m.groups())))
        m = re.search(r"trace: wait start=([\d.]+) end=([\d.]+) at=(\d+)", line)
        if m:
            waits.append((float(m.group(1)), float(m.group(2)), int(m.group(3))))
    events = []
    clients = {}
    for line in open(trace_path, errors="replace"):
        head, _, rest = line.partition(" ")
        try:
            t = float(head)
        except ValueError:
            continue
        events.append((t, rest.rstrip("\n")))
        m = CLIENT.search(rest)
        if m and m.group(2) != "Unknown":
            clients[m.group(1)] = m.group(2)
    events.sort(key=lambda e: e[0])
    if not runs and not waits:
        sys.exit("no 'trace:' lines in the bench output (was VORNEX_TRACE_FILE set?)")
    return runs, waits, events, clients


def name(ep, clients):
    return f"{ep} ({clients.get(ep, '?')})"


def engine_started(text):
    """An engine's start (its metadata): each bench phase runs a fresh one."""
    return text.startswith("A metadata_received ")


def latency(runs, events, clients):
    asked, took = {}, collections.defaultdict(list)
    for t, text in events:
        if engine_started(text):
            asked.clear()  # the last engine's requests died with it
            continue
        m = PEER.search(text)
        if not m or m.group(4) is None:
            continue
        key = (m.group(1), m.group(4), m.group(5))
        if m.group(2) == "==>" and m.group(3) == "REQUEST":
            asked.setdefault(key, t)
        elif m.group(2) == "<==" and m.group(3) == "PIECE" and key in asked:
            took[m.group(1)].append(t - asked.pop(key))
    for ep, v in sorted(took.items()):
        v.sort()
        n = len(v)
        print(f"{name(ep, clients)}: {n} blocks, request to arrival p10 {v[n // 10]:.3f} s, "
              f"median {v[n // 2]:.3f} s, p90 {v[9 * n // 10]:.3f} s, max {v[-1]:.3f} s")


def placements(events, start, end):
    out = []
    for t, text in events:
        if start <= t <= end and text.startswith("W placed=1"):
            m = re.search(r"front=\s*(\d+)@", text)
            if m:
                out.append((t, int(m.group(1))))
    return out


def completions(events):
    """Every piece completion and every engine's start (its metadata), in time order."""
    completed, starts = [], []
    for t, text in events:
        m = re.search(r"piece_finished .*piece: (\d+) finished", text)
        if m:
            completed.append((t, int(m.group(1))))
        elif engine_started(text):
            starts.append(t)
    return completed, starts


def finished_pieces(completed, starts, until):
    """When each piece completed on the engine that was running at `until`:
    every phase of the bench starts a fresh engine, whose pieces are its own."""
    since = max((t for t in starts if t <= until), default=float("-inf"))
    finished = {}
    for t, piece in completed:
        if t >= since:
            finished.setdefault(piece, t)
    return finished


def seeks(runs, events, clients):
    completed, starts = completions(events)
    for i, (start, end, at) in enumerate(runs):
        placed = placements(events, start, end)
        if not placed:
            continue
        finished = finished_pieces(completed, starts, end)
        t0, first = placed[-1]  # the last placement: where ffmpeg decodes
        print(f"run {i} at {at:.1f} s: {end - start:.2f} s; window placed at piece {first} at +{t0 - start:.2f} s")
        done, k = [], first
        while k in finished and finished[k] <= end + 1 and len(done) < 16:
            done.append(f"{k - first}:{finished[k] - start:.2f}")
            k += 1
        print("  pieces from there complete at:", " ".join(done))
        for piece in (first, first + 1):
            asked, got = {}, collections.defaultdict(list)
            for t, text in events:
                if not (start <= t <= end):
                    continue
                m = PEER.search(text)
                if not m or m.group(4) != str(piece):
                    continue
                key = (m.group(1), m.group(5))
                if m.group(3) == "REQUEST":
                    asked.setdefault(key, t - start)
                elif m.group(3) == "PIECE":
                    got[m.group(1)].append((asked.get(key, float("nan")), t - start))
            parts = [f"{name(ep, clients)} {len(v)} blocks asked from +{min(a for a, _ in v):.2f} "
                     f"last in +{max(b for _, b in v):.2f}" for ep, v in sorted(got.items())]
            print(f"  piece +{piece - first}: " + "; ".join(parts))


def timeline(runs, events, clients, n):
    start, end, at = runs[n]
    print(f"run {n} at {at:.1f} s: {end - start:.2f} s")
    received = collections.defaultdict(lambda: collections.defaultdict(list))
    requested = collections.defaultdict(collections.Counter)
    last = None  # [time, (peer, direction, message), count, pieces]

    def flush(ev):
        if ev:
            (ep, direction, kind), count, pieces = ev[1], ev[2], ev[3]
            many = f" x{count}" if count > 1 else ""
            span = f" pieces {min(pieces)}-{max(pieces)}" if pieces else ""
            print(f"  {ev[0]:6.3f} {name(ep, clients)} {direction} {kind}{many}{span}")
    for t, text in events:
        if not (start - 0.05 <= t <= end):
            continue
        rt = t - start
        if text.startswith("W "):
            flush(last)
            last = None
            print(f"  {rt:6.3f} {text[:110]}")
            continue
        m = PEER.search(text)
        if m:
            kind = m.group(3)
            if kind == "REQUEST" and m.group(2) == "==>":
                requested[int(rt * 10)][m.group(1)] += 1
            elif kind == "PIECE" and m.group(2) == "<==":
                received[int(rt * 10)][m.group(1)].append(int(m.group(4)))
            elif kind in KEY or (kind == "CANCEL" and m.group(2) == "==>"):
                # A burst (cancels at a seek, say) on one line.
                what = (m.group(1), m.group(2), kind)
                piece = [int(m.group(4))] if m.group(4) else []
                if last and last[1] == what and rt - last[0] < 0.002:
                    last[2] += 1
                    last[3] += piece
                else:
                    flush(last)
                    last = [rt, what, 1, piece]
        elif re.match(r"A (metadata_received|torrent_checked|peer_connect|peer_disconnected) ", text):
            flush(last)
            last = None
            print(f"  {rt:6.3f} {text[2:110]}")
    flush(last)
    for b in sorted(set(received) | set(requested)):
        row = []
        for ep in sorted(set(received[b]) | set(requested[b])):
            ps = received[b][ep]
            got = f"in {len(ps)} (pieces {min(ps)}-{max(ps)})" if ps else "in 0"
            row.append(f"{ep}: {got} out {requested[b][ep]}")
        print(f"  {b / 10:4.1f} | " + " | ".join(row))


def player_waits(waits, events, clients):
    if not waits:
        sys.exit("no 'trace: wait' lines in the bench output (the player phase marks them)")
    completed, starts = completions(events)
    piece_length = 0
    for t, text in events:
        m = re.search(r"<== PIECE \[ piece: \d+ s: ([0-9a-f]+) l: ([0-9a-f]+)", text)
        if m:
            piece_length = max(piece_length, int(m.group(1), 16) + int(m.group(2), 16))
    if not piece_length:
        sys.exit("no blocks in the trace")
    for start, end, at in waits:
        finished = finished_pieces(completed, starts, end)
        k = at // piece_length
        while finished.get(k, float("inf")) <= start:
            k += 1
        print(f"wait of {end - start:.2f} s at byte {at} (piece {at // piece_length}); first missing piece {k}")
        got = collections.defaultdict(collections.Counter)
        used = collections.defaultdict(collections.Counter)
        cancels = collections.Counter()
        for t, text in events:
            if not (start - 5 <= t <= end):
                continue
            m = PEER.search(text)
            if not m:
                continue
            second = int((t - start) // 1)
            if m.group(3) == "PIECE" and m.group(2) == "<==":
                got[second][m.group(1)] += 1
            elif m.group(3) == "FILE_ASYNC_WRITE":  # a block we kept (not cancelled, not a second copy)
                used[second][m.group(1)] += 1
            elif m.group(3) == "CANCEL" and m.group(2) == "==>":
                cancels[second] += 1
        for second in sorted(got):
            row = " | ".join(f"{name(ep, clients)} {n} ({used[second][ep]} kept)" for ep, n in sorted(got[second].items()))
            print(f"  {second:+d} s: blocks in: {row}; cancels out: {cancels[second]}")


def main():
    if len(sys.argv) < 4 or sys.argv[3] not in ("latency", "seeks", "timeline", "waits"):
        sys.exit(__doc__)
    runs, waits, events, clients = load(sys.argv[1], sys.argv[2])
    if sys.argv[3] == "waits":
        player_waits(waits, events, clients)
    elif sys.argv[3] == "latency":
        latency(runs, events, clients)
    elif sys.argv[3] == "seeks":
        seeks(runs, events, clients)
    else:
        n = int(sys.argv[4]) if len(sys.argv) > 4 else 0
        if not 0 <= n < len(runs):
            sys.exit(f"run {n}: the bench output has runs 0-{len(runs) - 1}")
        timeline(runs, events, clients, n)


if __name__ == "__main__":
    main()
