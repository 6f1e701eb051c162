#!/usr/bin/env python3
"""The real window under load: quillon-gui under Xvfb, connected to a simulated
DXtrade server on loopback (window_feed: dxtrade-sim with a paced feed), measured
from outside.

For each run the server writes quotes (or books) carrying a known figure and notes
the wall-clock time it wrote each; inside the page a MutationObserver, installed
through WebDriver, notes when the cell showing that figure changed (quote to DOM)
and when the next animation frame after that change began, that is when the frame
holding the change had been drawn and handed on (quote to screen). CPU of the app
and of its WebKit processes comes from /proc/<pid>/stat over the run, memory (PSS)
from /proc/<pid>/smaps_rollup at its start and end.

Run it from the build directory's parent, inside a private keyring and a display:

    scripts/with-keyring.sh xvfb-run -a python3 bench/window/bench_window.py \\
        --build build [--seconds 30] [--runs quotes-10,quotes-200,...]

(`make bench-window` does exactly that.) The figures are printed as a table; the
machine's load (uptime) is printed beside each run. Nothing here is a test: it
reports, it asserts no timing.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.dont_write_bytecode = True  # keep the source tree clean

import e2e_support  # noqa: E402
from e2e_support import App, Home, dxtrade_config, http_json, wait_until  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")
ACCOUNT = "1001"
SHOWN_SYMBOL = "AAPL"  # the order bar's symbol: a symbol the simulator knows, so it is looked up


def base_cents(index):
    """The feed's base price of the symbol at `index` (window_feed.cpp: base_cents)."""
    return 2000 + (index * 7919) % 40000


# --- the feed server ---------------------------------------------------------------

class FeedServer:
    def __init__(self, binary):
        log = os.path.join(e2e_support.scratch_dir(), f"window-feed-{os.getpid()}-{time.monotonic_ns()}.log")
        self.log_file = open(log, "wb")
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log_file, start_new_session=True,
                                     preexec_fn=e2e_support._die_with_parent)
        line = self.proc.stdout.readline().decode().strip()
        if not line.startswith("PORT "):
            self.stop()
            raise RuntimeError(f"window_feed did not print its port: {line!r}")
        self.base_url = f"http://127.0.0.1:{int(line.split()[1])}"

    def control(self, name, body):
        return http_json("POST", f"{self.base_url}/__sim/{name}", body)

    def push(self, type_, body, account=None):
        msg = {"type": type_, "body": body}
        if account is not None:
            msg["accountId"] = account
        self.control("push", msg)

    def command(self, cmd):
        """Runs one feed command to its end and answers the server's reply."""
        self.proc.stdin.write((json.dumps(cmd) + "\n").encode())
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline().decode())
        if not answer.get("ok"):
            raise RuntimeError(f"window_feed: {answer}")
        return answer

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(10)
            except Exception:
                self.proc.kill()
                self.proc.wait(5)
        self.log_file.close()


# --- processes ----------------------------------------------------------------------

def children_of(pid):
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                out.append(int(name))
        except OSError:
            continue
    return out


def comm(pid):
    with open(f"/proc/{pid}/comm") as f:
        return f.read().strip()


def app_processes(driver_pid):
    """{name: pid} of quillon-gui (started by the driver) and its WebKit processes."""
    procs = {}
    for pid in children_of(driver_pid):
        if comm(pid).startswith("quillon-gui"):
            procs["quillon-gui"] = pid
            for child in children_of(pid):
                name = comm(child)
                if name.startswith("WebKitWebProces"):
                    procs["WebKitWebProcess"] = child
                elif name.startswith("WebKitNetworkPr"):
                    procs["WebKitNetworkProcess"] = child
    return procs


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def pss_kb(pid):
    return smaps_kb(pid, ("Pss:",))


def private_kb(pid):
    """Memory the process alone has written (its heaps, stacks, caches): unlike PSS and
    clean pages, it does not fall when another process maps the same libraries."""
    return smaps_kb(pid, ("Private_Dirty:",))


def smaps_kb(pid, keys):
    total = 0
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith(keys):
                total += int(line.split()[1])
    return total


def renice(pid, value):
    """Sets the nice value of every thread of `pid` (threads made later inherit it)."""
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            os.setpriority(os.PRIO_PROCESS, int(tid), value)
        except OSError:
            pass


def xvfb_pid():
    """The Xvfb serving our DISPLAY, or None."""
    display = os.environ.get("DISPLAY", "")
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if argv and os.path.basename(argv[0]) == b"Xvfb" and display.encode() in argv:
            return int(name)
    return None


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


# --- the page side --------------------------------------------------------------------

# Notes, for every change of a watched cell, [kind, symbol, text, t_dom, t_next_frame]:
# kind "Q" a quote figure (a position's last price, the order bar's last), "D" the
# book's best bid. Times are epoch milliseconds on the page's clock.
OBSERVER = r"""
const [shown, watched] = arguments;
if (window.__bw) { window.__bw.observer.disconnect(); window.__bw.stop(); }
const bw = window.__bw = { notes: [], arrivals: [], observer: null, bytes: 0 };
const now = () => performance.timeOrigin + performance.now();
// When each change reached the page's handlers: [kind, symbol, cents, t].
const watch = new Set(watched);
bw.stop = window.quillon.listen('state-delta', (d) => {
  const t = now();
  // What the shell sent, as the JSON text it sent it in.
  bw.bytes += JSON.stringify(d).length;
  if (d.prices) {
    for (const sym in d.prices) {
      if (!watch.has(sym)) continue;
      const q = d.prices[sym];
      if (q && typeof q.last === 'number') bw.arrivals.push(['Q', sym, Math.round(q.last * 100), t]);
    }
  }
  const book = d.depth && d.depth[shown];
  if (book && book.bids && book.bids[0]) bw.arrivals.push(['D', shown, Math.round(book.bids[0].price * 100), t]);
});
const positions = document.getElementById('positions-body');
const quote = document.getElementById('ob-quote');
const bids = document.getElementById('l2-bids');
function note(target, t, fresh) {
  const el = target.nodeType === Node.TEXT_NODE ? target.parentElement : target;
  if (!el) return;
  if (positions.contains(el)) {
    const td = el.closest('td');
    if (!td || td.cellIndex !== 4) return;
    fresh.push(['Q', td.parentElement.dataset.symbol, td.textContent, t, 0]);
  } else if (quote.contains(el)) {
    const last = quote.querySelector('.last');
    if (last && last.contains(el)) fresh.push(['Q', shown, last.textContent, t, 0]);
  } else if (bids.contains(el)) {
    const row = bids.firstElementChild;
    if (row && row.children[1] && row.children[1].contains(el)) fresh.push(['D', shown, row.children[1].textContent, t, 0]);
  }
}
bw.observer = new MutationObserver((records) => {
  const t = now();
  const fresh = [];
  for (const r of records) note(r.target, t, fresh);
  if (fresh.length === 0) return;
  for (const n of fresh) bw.notes.push(n);
  requestAnimationFrame(() => { const t2 = now(); for (const n of fresh) n[4] = t2; });
});
bw.observer.observe(document.body, { subtree: true, childList: true, characterData: true });
return performance.timeOrigin + performance.now() - Date.now();
"""


def figure_of(text):
    """The number a cell shows ("Last: 1,234.56" -> 123456 cents), or None."""
    t = text.replace("Last:", "").replace(",", "").strip()
    try:
        return round(float(t) * 100)
    except ValueError:
        return None


def percentile(values, p):
    if not values:
        return None
    s = sorted(values)
    return s[min(len(s) - 1, max(0, int(round(p / 100 * (len(s) - 1)))))]


def match(sent, notes, index_of, base_of):
    """Latencies of each sent figure: until the page first showed it or a newer figure
    of the same symbol (a figure overtaken within a frame is shown by the newer one).
    Answers (dom, screen, unseen)."""
    by_symbol = {}
    for kind, sym, text, t_dom, t_frame in notes:
        c = figure_of(text)
        if c is None or sym not in index_of:
            continue
        k = c - base_of(sym, kind)
        by_symbol.setdefault((kind, sym), []).append((t_dom, k, t_frame))
    for v in by_symbol.values():
        v.sort()
    dom, screen, unseen = [], [], 0
    for kind, sym, k, t_sent in sent:
        shown = by_symbol.get((kind, sym), [])
        hit = next((n for n in shown if n[1] >= k and n[0] >= t_sent - 1.0), None)
        if hit is None:
            unseen += 1
            continue
        dom.append(hit[0] - t_sent)
        if hit[2]:
            screen.append(hit[2] - t_sent)
    return dom, screen, unseen


def read_sent(path, warmup_ms):
    rows = []
    with open(path) as f:
        for line in f:
            kind, sym, k, t = line.split()
            rows.append((kind, sym, int(k), float(t)))
    if not rows:
        return rows
    start = rows[0][3] + warmup_ms
    return [r for r in rows if r[3] >= start]


class MemorySampler:
    """PSS and private dirty memory of the app and its WebKit processes every `every`
    seconds while a run goes on, each sample printed as it is taken (a long run shows
    its course as it goes)."""

    def __init__(self, procs, every, t0):
        self.procs, self.every, self.t0 = procs, every, t0
        self.series = []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        while not self.done.wait(self.every):
            pss = {n: pss_kb(p) / 1024 for n, p in self.procs.items()}
            own = {n: private_kb(p) / 1024 for n, p in self.procs.items()}
            sample = [round(time.monotonic() - self.t0, 1), round(sum(pss.values()), 1),
                      round(pss.get("WebKitWebProcess", 0), 1), round(pss.get("quillon-gui", 0), 1),
                      round(sum(own.values()), 1), round(own.get("WebKitWebProcess", 0), 1),
                      round(own.get("quillon-gui", 0), 1)]
            self.series.append(sample)
            print(f"  at {sample[0]:.0f} s: PSS {sample[1]:.1f} MB (web {sample[2]:.1f}, app {sample[3]:.1f});"
                  f" private dirty {sample[4]:.1f} MB (web {sample[5]:.1f}, app {sample[6]:.1f})", flush=True)

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.series


def screen_check(run, opts):
    """Whether the window shows what a full repaint shows: the window's pixels as the run
    left them, against its pixels after a resize has made the view draw everything anew.
    A difference is an area the incremental drawing left stale. Both images are written
    to --screen-check's directory when they differ."""
    window = e2e_support.app_window()
    before = e2e_support.window_pixels(window)
    e2e_support.repaint_whole_window(window)
    time.sleep(1.5)  # the frames of the repaint
    after = e2e_support.window_pixels(window)
    width, height, stride, a = before
    b = after[3]
    if before[:3] != after[:3]:
        print(f"screen check {run.name}: the window came back at another size ({before[:3]} against {after[:3]})")
        return
    differing, box = 0, None
    for row in range(height):
        ra, rb = a[row * stride:(row + 1) * stride], b[row * stride:(row + 1) * stride]
        if ra == rb:
            continue
        cols = [c for c in range(width) if ra[4 * c:4 * c + 4] != rb[4 * c:4 * c + 4]]
        differing += len(cols)
        lo, hi = min(cols), max(cols)
        box = (lo, row, hi, row) if box is None else (min(box[0], lo), box[1], max(box[2], hi), row)
    print(f"screen check {run.name}: {differing} of {width * height} pixels differ"
          + (f", within x {box[0]}-{box[2]}, y {box[1]}-{box[3]}" if box else ""), flush=True)
    if differing:
        os.makedirs(opts.screen_check, exist_ok=True)
        for label, data in (("before", a), ("after", b)):
            with open(os.path.join(opts.screen_check, f"{run.name}-{label}.ppm"), "wb") as f:
                f.write(b"P6 %d %d 255\n" % (width, height))
                f.write(b"".join(data[row * stride + 4 * c:row * stride + 4 * c + 3][::-1]
                                 for row in range(height) for c in range(width)))


# --- one run ------------------------------------------------------------------------------

class Run:
    def __init__(self, name, label, instruments, positions, rate, depth=0, prints=0, orders=0):
        self.name, self.label = name, label
        self.instruments, self.positions, self.rate = instruments, positions, rate
        self.depth, self.prints, self.orders = depth, prints, orders


RUNS = [
    Run("idle", "idle: 50 positions shown, one quote", 50, 49, 0.01),
    Run("quotes-10", "10 quotes/s, one symbol", 1, 0, 10),
    Run("quotes-200", "200 quotes/s over 50 instruments", 50, 49, 200),
    Run("quotes-2000x500", "2,000 quotes/s over 500 instruments", 500, 49, 2000),
    Run("quotes-2000x5000", "2,000 quotes/s over 5,000 instruments", 5000, 49, 2000),
    Run("quotes-2000x500-orders", "2,000 quotes/s over 500 instruments, 200 orders and 50 positions",
        500, 50, 2000, orders=200),
    Run("depth", "Level 2 + tape: 200 books/s, 100 prints/s, one symbol", 1, 0, 0, depth=200, prints=100),
]


def symbols_for(n):
    return [SHOWN_SYMBOL] + [f"Q{i:04d}" for i in range(1, n)]


def instrument(symbol, iid):
    return {"id": iid, "symbol": symbol, "description": f"Bench {symbol}", "type": "STOCK",
            "subtype": "COMMON_STOCK", "currency": "USD", "currencyPrecision": 2, "precision": 2,
            "pipsSize": 0.01, "quantityIncrement": 1, "quantityPrecision": 0, "priceIncrement": 0.01,
            "lotSize": 1, "multiplier": 1, "open": True,
            "additionalFields": {"PRIMARY_EXCHANGE": "NASDAQ", "VELOCITY_EASY_TO_BORROW": "true"}}


def position(symbol, iid, index):
    avg = base_cents(index) / 100
    return {"uid": f"pos-b{iid}", "accountId": ACCOUNT, "positionKey": {"instrumentId": iid, "positionCode": f"B{iid}"},
            "quantity": 100, "cost": round(100 * avg, 2), "costBasis": avg, "openCost": round(100 * avg, 2),
            "marginRate": 0.25, "time": 0, "modifiedTime": 0, "userLogin": "demo", "takeProfit": None,
            "stopLoss": None}


def order(symbol, iid, index, n):
    """The session's n-th order: a day's mix of working limits, fills and cancels."""
    status = ("WORKING", "COMPLETED", "CANCELED")[n % 3]
    qty, limit = 10 + n % 90, base_cents(index) / 100
    filled = qty if status == "COMPLETED" else 0
    t = int(time.time() * 1000) - (1000 - n) * 1000  # today, in the order placed
    leg = {"instrument": symbol, "positionEffect": "OPENING", "price": limit, "legRatio": 1, "quantity": qty,
           "filledQuantity": filled, "remainingQuantity": qty - filled if status == "WORKING" else 0,
           "averagePrice": limit if filled else None}
    return {"orderId": 900000 + n, "orderCode": f"B{n}", "version": 1, "clientOrderId": f"bench-{n}",
            "actionCode": "NEW", "legCount": 1, "type": "LIMIT",
            "instruments": {symbol: {"id": iid, "symbol": symbol}}, "status": status,
            "finalStatus": status != "WORKING", "legs": [leg], "orderChainId": 900000 + n, "quantity": qty,
            "limitPrice": limit, "stopPrice": None, "averagePrice": leg["averagePrice"],
            "filledQuantity": filled, "remainingQuantity": leg["remainingQuantity"], "rejectReason": None,
            "timeInForce": "GTC", "createdTime": t, "modifiedTime": t, "lastFillTime": t if filled else None}


def run_one(run, opts, results):
    feed = FeedServer(opts.feed)
    home = Home()
    app = None
    try:
        home.write_config(dxtrade_config(feed.base_url))
        app = App(home, f"bench-{run.name}")
        app.wait_splash_gone()
        app.click("#connect-btn")
        wait_until("the connection", lambda: app.text("status-text") == "dxTrade", 60)

        symbols = symbols_for(run.instruments)
        index_of = {s: i for i, s in enumerate(symbols)}
        ids = {s: 600000 + i for i, s in enumerate(symbols)}
        extra = [s for s in symbols if s != SHOWN_SYMBOL]
        if extra:
            feed.push("INSTRUMENTS", [instrument(s, ids[s]) for s in extra])
        held = extra[:run.positions]
        feed.push("POSITIONS", [position(s, ids[s], index_of[s]) for s in held], ACCOUNT)
        wait_until("the positions", lambda: len(app.table("positions-body")) == len(held), 30)
        if run.orders:
            placed = [extra[n % len(extra)] for n in range(run.orders)]
            feed.push("ORDERS", [order(s, ids[s], index_of[s], n) for n, s in enumerate(placed)], ACCOUNT)
            wait_until("the orders", lambda: len(app.table("orders-body")) >= run.orders, 30)

        app.type_into("#ob-symbol", SHOWN_SYMBOL.lower())
        wait_until("the order bar's symbol", lambda: app.text("ob-symbol-name") not in (None, ""), 30)
        if run.depth:
            app.blur()
            app.keys("m", "p")
            wait_until("the Level 2 pane", lambda: app.visible("level2-pane") and app.visible("tape-pane"), 15)
        app.blur()
        time.sleep(2)  # let start-up work settle

        held_and_shown = [SHOWN_SYMBOL, *held]
        # A memory run leaves the latency notes out: kept for an hour they would grow the
        # page themselves.
        offset = None if opts.memory_every else app.execute(OBSERVER, SHOWN_SYMBOL, held_and_shown)
        procs = app_processes(app.driver.proc.pid)
        if "quillon-gui" not in procs:
            raise RuntimeError(f"quillon-gui not found under the driver: {procs}")
        if opts.nice is not None:
            for pid in [*procs.values(), feed.proc.pid, xvfb_pid()]:
                if pid:
                    renice(pid, opts.nice)
        pss0 = {n: pss_kb(p) for n, p in procs.items()}
        ticks0 = {n: cpu_ticks(p) for n, p in procs.items()}
        profiler = None
        if opts.perf:
            # Where the WebKit and app time goes, by library: perf report --sort dso,sym
            os.makedirs(opts.perf, exist_ok=True)
            profiler = subprocess.Popen(["perf", "record", "-q", "-F", "499", "-o",
                                         os.path.join(opts.perf, f"{run.name}.data"), "-p",
                                         ",".join(str(p) for p in procs.values())],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        t0 = time.monotonic()
        sampler = MemorySampler(procs, opts.memory_every, t0) if opts.memory_every else None
        log = "/dev/null" if sampler else os.path.join(e2e_support.scratch_dir(), f"sent-{run.name}.log")
        if run.depth:
            feed.command({"cmd": "depth", "symbol": SHOWN_SYMBOL, "rate": run.depth, "prints": run.prints,
                          "seconds": opts.seconds, "log": log})
        else:
            feed.command({"cmd": "quotes", "symbols": symbols, "rate": run.rate, "seconds": opts.seconds,
                          "log": log})
        wall = time.monotonic() - t0
        ticks1 = {n: cpu_ticks(p) for n, p in procs.items()}
        if profiler:
            profiler.send_signal(2)  # SIGINT: perf writes its data and ends
            profiler.wait(60)
        pss1 = {n: pss_kb(p) for n, p in procs.items()}
        load = load_average()
        cpu = {n: (ticks1[n] - ticks0[n]) / CLK_TCK / wall for n in procs}
        memory = {"pss_start_mb": sum(pss0.values()) / 1024, "pss_end_mb": sum(pss1.values()) / 1024,
                  "pss_web_start_mb": pss0.get("WebKitWebProcess", 0) / 1024,
                  "pss_web_end_mb": pss1.get("WebKitWebProcess", 0) / 1024}
        if sampler:
            results.append({"run": run.name, "label": run.label, "samples": 0, "unseen": 0,
                            "page_p50": None, "page_p99": None, "dom_p50": None, "dom_p99": None,
                            "dom_max": None, "screen_p50": None, "screen_p99": None,
                            "cpu": cpu, "cpu_total": sum(cpu.values()), **memory,
                            "pss_series": sampler.stop(), "load": load, "seconds": round(wall, 1)})
            print(json.dumps(results[-1]), flush=True)
            return
        time.sleep(0.5)  # the last frames
        if opts.screen_check:
            screen_check(run, opts)
        notes, arrivals, page_bytes = app.execute("const b = window.__bw; b.observer.disconnect(); b.stop();"
                                                  " return [b.notes, b.arrivals, b.bytes];")
        for n in notes:
            n[3] -= offset
            if n[4]:
                n[4] -= offset
        # An arrival as a note: its figure as text, no frame time.
        arrivals = [[kind, sym, f"{cents / 100:.2f}", t - offset, 0] for kind, sym, cents, t in arrivals]

        def base_of(sym, kind):
            return 9000 if kind == "D" else base_cents(index_of[sym])

        sent = read_sent(log, opts.warmup * 1000)
        if run.depth:
            sent = [s for s in sent if s[0] == "D"]
        else:
            shown = {SHOWN_SYMBOL, *held}
            sent = [s for s in sent if s[1] in shown]
        dom, screen, unseen = match(sent, notes, index_of, base_of)
        page, _, _ = match(sent, arrivals, index_of, base_of)
        results.append({
            "run": run.name, "label": run.label, "samples": len(dom), "unseen": unseen,
            "page_p50": percentile(page, 50), "page_p99": percentile(page, 99),
            "dom_p50": percentile(dom, 50), "dom_p99": percentile(dom, 99), "dom_max": max(dom) if dom else None,
            "screen_p50": percentile(screen, 50), "screen_p99": percentile(screen, 99),
            "cpu": cpu, "cpu_total": sum(cpu.values()), "kib_per_s": page_bytes / 1024 / wall, **memory,
            "load": load, "seconds": round(wall, 1),
        })
        print(json.dumps(results[-1]), flush=True)
    finally:
        if app:
            app.close()
        feed.stop()
        home.remove()


def fmt_kib(v):
    return "–" if v is None else f"{v:.0f} KiB/s"


def fmt_ms(v):
    return "–" if v is None else f"{v:.1f}"


def table(results):
    lines = ["| Load | to page p50 / p99 | DOM p50 / p99 | Screen p50 / p99 | CPU app + WebKit (gui / web / net) | to the page | PSS start → end | uptime load |",
             "|---|---|---|---|---|---|---|---|"]
    for r in results:
        c = r["cpu"]
        lines.append(
            f"| {r['label']} ({r['samples']} samples{', %d unseen' % r['unseen'] if r['unseen'] else ''}) "
            f"| {fmt_ms(r['page_p50'])} / {fmt_ms(r['page_p99'])} ms "
            f"| {fmt_ms(r['dom_p50'])} / {fmt_ms(r['dom_p99'])} ms "
            f"| {fmt_ms(r['screen_p50'])} / {fmt_ms(r['screen_p99'])} ms "
            f"| {r['cpu_total']:.2f} cores ({c.get('quillon-gui', 0):.2f} / {c.get('WebKitWebProcess', 0):.2f} / "
            f"{c.get('WebKitNetworkProcess', 0):.2f}) "
            f"| {fmt_kib(r.get('kib_per_s'))} "
            f"| {r['pss_start_mb']:.0f} → {r['pss_end_mb']:.0f} MB (web {r['pss_web_start_mb']:.0f} → "
            f"{r['pss_web_end_mb']:.0f}) | {r['load']} |")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build", help="the build directory")
    ap.add_argument("--seconds", type=float, default=30.0, help="length of each run")
    ap.add_argument("--warmup", type=float, default=2.0, help="seconds at the start of each run left out")
    ap.add_argument("--runs", default=",".join(r.name for r in RUNS), help="comma-separated run names")
    ap.add_argument("--gui", help="the quillon-gui binary (default: the build directory's)")
    ap.add_argument("--json", help="also write the results here")
    ap.add_argument("--nice", type=int, help="run the app, its WebKit processes, the server and Xvfb at this"
                    " nice value (e.g. -10 on a machine shared with other work)")
    ap.add_argument("--memory-every", type=float, help="sample memory every this many seconds and measure"
                    " memory and CPU only (for long runs: no latency notes kept in the page)")
    ap.add_argument("--screen-check", metavar="DIR", help="after each run, compare the window's pixels with"
                    " a full repaint's; images that differ are written to DIR")
    ap.add_argument("--perf", help="profile the app and its WebKit processes with perf into this directory")
    opts = ap.parse_args()
    opts.feed = os.path.abspath(os.path.join(opts.build, "bench", "window_feed"))
    e2e_support.Paths.gui = os.path.abspath(opts.gui or os.path.join(opts.build, "gui", "quillon-gui"))
    e2e_support.Paths.driver = "WebKitWebDriver"
    for path in (opts.feed, e2e_support.Paths.gui):
        if not os.access(path, os.X_OK):
            print(f"bench-window: {path} is not built", file=sys.stderr)
            return 2
    if not os.environ.get("DISPLAY"):
        print("bench-window: no DISPLAY; run under xvfb-run -a", file=sys.stderr)
        return 2
    wanted = opts.runs.split(",")
    results = []
    try:
        for run in RUNS:
            if run.name in wanted:
                run_one(run, opts, results)
    finally:
        e2e_support.emergency_cleanup()
    print()
    print(table(results))
    if opts.json:
        with open(opts.json, "w") as f:
            json.dump(results, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
