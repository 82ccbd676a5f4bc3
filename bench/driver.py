"""Measurements of bench/run.sh: runs every contender in turn against the
private broker and the nginx sink that run.sh started, then prints the table
and writes bench/results.md.

Runs under Debian's python3 (it uses python3-pika). Everything it needs comes
from environment variables that run.sh sets; see the top of run.sh.
"""
import datetime
import json
import os
import platform
import signal
import socket
import statistics
import subprocess
import sys
import time

import pika

ENV = os.environ
AMQP_URL = ENV["BENCH_AMQP_URL"]
QUEUE = ENV.get("BENCH_QUEUE", "bench.readings")
SINK_DIR = ENV["BENCH_SINK_DIR"]
SINK_PORTS = {"204": int(ENV["BENCH_PORT_204"]), "201": int(ENV["BENCH_PORT_201"])}
HELPERS = ENV["BENCH_HELPERS_DIR"]
WORKER = ENV["BENCH_WORKER"]
ROOT = ENV["BENCH_ROOT"]
LOG_DIR = ENV["BENCH_LOG_DIR"]
RESULTS = ENV["BENCH_RESULTS"]
N = int(ENV.get("BENCH_N", "20000"))
ROUNDS = int(ENV.get("BENCH_ROUNDS", "3"))
MODES = ENV.get("BENCH_MODES", "204,201").split(",")
ONLY = [name for name in ENV.get("BENCH_ONLY", "").split(",") if name]
IDLE_SECONDS = float(ENV.get("BENCH_IDLE_SECONDS", "2"))
BACKLOG_N = int(ENV.get("BENCH_BACKLOG_N", "100000"))
BACKLOG_SECONDS = float(ENV.get("BENCH_BACKLOG_SECONDS", "10"))
BACKLOG_WHO = [name for name in ENV.get("BENCH_BACKLOG_WHO", "worker,node,python").split(",") if name]
HOLD_CPU_LATENCY = ENV.get("BENCH_CPU_LATENCY", "hold") != "keep"
ENDPOINT = "weather-logs"
POLL = 0.002
TICKS = os.sysconf("SC_CLK_TCK")
ACK_GRACE = 0.3


def say(message):
    sys.stderr.write(f"bench: {message}\n")
    sys.stderr.flush()


class Contender:
    """One program under measurement. kind: "broker" (drains the queue, no
    posts), "api" (posts, no queue) or "consumer" (the full job)."""

    def __init__(self, key, label, kind, modes=("204", "201")):
        self.key, self.label, self.kind, self.modes = key, label, kind, modes

    def command(self, mode, n, api_base, queue):
        if self.key == "broker":
            return [f"{HELPERS}/bench_broker_bound", AMQP_URL, queue, str(n)]
        if self.key == "api":
            return [f"{HELPERS}/bench_api_bound", f"{api_base}/{ENDPOINT}", str(n)]
        if self.key == "api_fresh":
            return [f"{HELPERS}/bench_api_bound", f"{api_base}/{ENDPOINT}", str(n), "fresh"]
        if self.key == "worker":
            return [WORKER]
        if self.key == "node":
            return ["node", f"{ROOT}/bench/peers/node/peer.mjs"]
        if self.key == "python":
            return ["/usr/bin/python3", f"{ROOT}/bench/peers/python/peer.py"]
        raise ValueError(self.key)


CONTENDERS = [
    Contender("broker", "broker bound (librabbitmq, ack only)", "broker"),
    Contender("api", "API bound (libcurl, keep-alive)", "api"),
    Contender("api_fresh", "API bound (libcurl, new connection each)", "api", modes=("201",)),
    Contender("worker", "worker (this project, Release)", "consumer"),
    Contender("node", "Node.js peer (amqplib + fetch)", "consumer"),
    Contender("python", "Python peer (pika + requests)", "consumer"),
]
if ONLY:
    CONTENDERS = [c for c in CONTENDERS if c.key in ONLY]
BY_KEY = {c.key: c for c in CONTENDERS}


class Broker:
    """The driver's own view of the queue: counts, purges. No heartbeats: it
    sits idle while a contender runs."""

    def __init__(self):
        params = pika.URLParameters(AMQP_URL)
        params.heartbeat = 0
        self.connection = pika.BlockingConnection(params)
        self.channel = self.connection.channel()
        self.generation = 0
        self.queue = QUEUE
        self.channel.queue_declare(self.queue, durable=True, exclusive=False, auto_delete=False)

    def abandon_queue(self):
        """Moves on to a new, empty queue. After a failed run the old one may
        hold messages that the broker is still putting back (slowly, when
        there are many), and nothing should wait for that."""
        self.generation += 1
        self.queue = f"{QUEUE}.{self.generation}"
        self.channel.queue_declare(self.queue, durable=True, exclusive=False, auto_delete=False)

    def counts(self, queue=None):
        """(ready messages, consumers) of `queue` (the current one by default)."""
        method = self.channel.queue_declare(queue or self.queue, passive=True).method
        return method.message_count, method.consumer_count

    def purge(self):
        self.channel.queue_purge(self.queue)

    def wait_ready(self, n, queue=None, timeout=120):
        deadline = time.monotonic() + timeout
        while True:
            ready, _ = self.counts(queue)
            if ready == n:
                return
            if time.monotonic() > deadline:
                raise RuntimeError(f"queue holds {ready} ready messages, expected {n}")
            time.sleep(0.02)

    def wait_no_consumer(self, timeout=30):
        """Once the consumer is gone the broker has put back whatever it held
        unacknowledged, so the ready count is final."""
        deadline = time.monotonic() + timeout
        while True:
            ready, consumers = self.counts()
            if consumers == 0:
                return ready
            if time.monotonic() > deadline:
                raise RuntimeError("the consumer did not go away")
            time.sleep(0.01)


def fill(n, queue):
    subprocess.run([f"{HELPERS}/bench_queue_fill", AMQP_URL, queue, str(n)], check=True)


def sink_log(mode):
    return f"{SINK_DIR}/posts-{mode}.log"


def posts(mode):
    return os.stat(sink_log(mode)).st_size // 2


def proc_status(pid):
    """VmRSS and VmHWM of `pid` in KiB, or (0, 0) when it is gone."""
    rss = hwm = 0
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
                elif line.startswith("VmHWM:"):
                    hwm = int(line.split()[1])
    except OSError:
        pass
    return rss, hwm


def proc_cpu(pid):
    """User + system seconds of `pid` so far, all its threads (the dead ones
    included), from /proc/<pid>/stat."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def wait_exit(proc, timeout):
    deadline = time.monotonic() + timeout
    while alive(proc) and time.monotonic() < deadline:
        time.sleep(POLL)


def start(contender, mode, n, api_base, log_name, queue):
    env = dict(ENV)
    env.update(RABBITMQ_URL=AMQP_URL, RABBITMQ_QUEUE=queue, API_BASE_URL=api_base, API_WEATHER_ENDPOINT=ENDPOINT)
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "NO_PROXY", "no_proxy"):
        env.pop(name, None)
    log = open(f"{LOG_DIR}/{log_name}", "wb") if log_name else subprocess.DEVNULL
    try:
        return subprocess.Popen(contender.command(mode, n, api_base, queue), env=env, stdin=subprocess.DEVNULL,
                                stdout=log, stderr=log)
    finally:
        if log_name:
            log.close()


def stop(proc):
    """Ends `proc` and returns (exit code, CPU seconds of all its threads)."""
    if alive(proc):
        os.kill(proc.pid, signal.SIGTERM)
    # Reaped here, never by Popen, so that its resource usage is ours to read.
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, usage.ru_utime + usage.ru_stime


def alive(proc):
    """Whether `proc` runs, without reaping it (its usage is read by stop)."""
    try:
        result = os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
    except ChildProcessError:
        return False
    return result is None


def measure(broker, contender, mode, n, run_name):
    """One timed run; returns a dict of figures or raises RuntimeError."""
    api_base = f"http://127.0.0.1:{SINK_PORTS[mode]}"
    os.truncate(sink_log(mode), 0)
    if broker.counts()[0] != 0:
        broker.purge()
    if contender.kind != "api":
        fill(n, broker.queue)
        broker.wait_ready(n)
    timeout = 60 + n / 100
    began = time.perf_counter()
    proc = start(contender, mode, n, api_base, f"{run_name}.log", broker.queue)
    try:
        while True:
            if contender.kind == "broker":
                done = not alive(proc)
            else:
                done = posts(mode) >= n and (contender.kind == "api" or broker.counts()[0] == 0)
            if done:
                break
            if contender.kind != "broker" and not alive(proc):
                raise RuntimeError(f"{contender.key} ended early after {posts(mode)} posts (see {run_name}.log)")
            if time.perf_counter() - began > timeout:
                raise RuntimeError(f"{contender.key} did not finish in {timeout:.0f}s ({posts(mode)} posts)")
            time.sleep(POLL)
        elapsed = time.perf_counter() - began
        _, hwm = proc_status(proc.pid)
        cpu_at_end = proc_cpu(proc.pid) if contender.kind == "consumer" else None
        if contender.kind == "consumer":
            # The last ack follows the last post by a moment; it must reach
            # the broker before the stop, or the check below would miss it.
            time.sleep(ACK_GRACE)
        else:
            # The bounds end on their own once done.
            wait_exit(proc, 10)
    finally:
        code, cpu = stop(proc)
    if contender.kind != "consumer" and code != 0:
        raise RuntimeError(f"{contender.key} exited with {code} (see {run_name}.log)")
    if contender.kind != "broker" and posts(mode) != n:
        raise RuntimeError(f"{contender.key}: the sink counted {posts(mode)} posts, expected {n}")
    if contender.kind != "api":
        left = broker.wait_no_consumer()
        if left != 0:
            raise RuntimeError(f"{contender.key}: {left} readings were not acknowledged")
    if cpu_at_end is not None:
        cpu = cpu_at_end
    # ru_maxrss would count the driver's own pages from before the exec; the
    # high-water mark of /proc is the program's alone (none once it has exited,
    # as the bounds do).
    return {"rate": n / elapsed, "seconds": elapsed, "cpu_us": cpu * 1e6 / n, "peak_mb": hwm / 1024 if hwm else None}


def idle_rss(broker, contender):
    """RSS in MiB after IDLE_SECONDS connected to an empty queue."""
    broker.purge()
    proc = start(contender, "204", 0, f"http://127.0.0.1:{SINK_PORTS['204']}", f"idle-{contender.key}.log",
                 broker.queue)
    try:
        time.sleep(IDLE_SECONDS)
        if not alive(proc):
            raise RuntimeError(f"{contender.key} ended while idle (see idle-{contender.key}.log)")
        if broker.counts()[1] != 1:
            raise RuntimeError(f"{contender.key} is not subscribed after {IDLE_SECONDS}s")
        rss, _ = proc_status(proc.pid)
    finally:
        stop(proc)
    broker.wait_no_consumer()
    return rss / 1024


def backlog(broker, contender, idle_mb):
    """The backlog case: BACKLOG_N readings queued while the API is down, the
    contender connected for BACKLOG_SECONDS. Each contender gets a queue of
    its own."""
    queue = f"{QUEUE}.backlog.{contender.key}"
    broker.channel.queue_declare(queue, durable=True, exclusive=False, auto_delete=False)
    broker.channel.queue_purge(queue)
    # An API that is down the hard way: it takes connections (the kernel
    # completes them) and never answers, so each post waits out its 5-second
    # limit and the backlog piles up in the contender. (A refused connection
    # would fail at once, and the contender would only churn the queue.)
    dead = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    dead.bind(("127.0.0.1", 0))
    dead.listen(4096)
    try:
        fill(BACKLOG_N, queue)
        broker.wait_ready(BACKLOG_N, queue)
        proc = start(contender, "204", 0, f"http://127.0.0.1:{dead.getsockname()[1]}", None, queue)
        try:
            time.sleep(BACKLOG_SECONDS)
            if not alive(proc):
                raise RuntimeError(f"{contender.key} ended during the backlog case")
            ready, _ = broker.counts(queue)
            rss, hwm = proc_status(proc.pid)
            # Deleted while the consumer still holds it all: the broker drops
            # the messages at once instead of putting them back one by one.
            broker.channel.queue_delete(queue)
        finally:
            stop(proc)
    finally:
        dead.close()
    peak_mb = hwm / 1024
    # Whatever is no longer ready has been pushed to the contender.
    pushed = max(BACKLOG_N - ready, 1)
    return {"peak_mb": peak_mb, "rss_mb": rss / 1024, "ready": ready, "pushed": pushed,
            "bytes_per": (peak_mb - idle_mb) * 1024 * 1024 / pushed}


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def command_output(argv):
    try:
        result = subprocess.run(argv, capture_output=True, text=True, timeout=30)
        return (result.stdout + result.stderr).strip().splitlines()[0]
    except (OSError, IndexError, subprocess.SubprocessError):
        return "?"


def dpkg_version(package):
    return command_output(["dpkg-query", "-W", "-f=${Version}", package])


def hold_cpu_latency():
    """Keeps idle CPUs from sleeping deeply while the runs go on, as latency
    tuning does (the kernel's PM QoS request through /dev/cpu_dma_latency,
    held as long as the descriptor is open). On a virtual machine an idle
    vCPU otherwise takes tens of microseconds to wake, and one-at-a-time
    request/answer loops measure that rather than the software: here the
    keep-alive libcurl loop fell from about 51,000 to 10,500 posts/s.
    Returns the open descriptor, or None when the device is not writable."""
    if not HOLD_CPU_LATENCY:
        return None
    try:
        fd = os.open("/dev/cpu_dma_latency", os.O_WRONLY | os.O_CLOEXEC)
    except OSError:
        return None
    os.write(fd, (0).to_bytes(4, sys.byteorder, signed=True))
    return fd


def cpuidle_driver():
    try:
        with open("/sys/devices/system/cpu/cpuidle/current_driver") as f:
            return f.read().strip()
    except OSError:
        return "none"


def libcurl_description():
    """The libcurl the worker and the API bound were linked with."""
    cache = os.path.join(os.path.dirname(WORKER), "CMakeCache.txt")
    try:
        with open(cache) as f:
            for line in f:
                if line.startswith("CURL_DIR:") and "worker-deps" in line:
                    prefix = os.path.realpath(line.split("=", 1)[1].strip() + "/../../..")
                    return (f"libcurl of the build ({os.path.basename(prefix)} from Debian's source, "
                            f"HTTP/HTTPS only, static)")
    except OSError:
        pass
    return f"libcurl {dpkg_version('libcurl4')}"


def machine(latency_held):
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem_gib = int(f.readline().split()[1]) / 1024 / 1024
    debian = "?"
    if os.path.exists("/etc/debian_version"):
        with open("/etc/debian_version") as f:
            debian = f.read().strip()
    try:
        with open(f"{ROOT}/bench/peers/node/node_modules/amqplib/package.json") as f:
            amqplib = json.load(f)["version"]
    except OSError:
        amqplib = "?"
    return [
        f"CPU: {model}, {os.cpu_count()} logical cores; memory {mem_gib:.1f} GiB",
        f"OS: Debian {debian}, Linux {platform.release()}",
        f"RabbitMQ {dpkg_version('rabbitmq-server')} (Erlang {dpkg_version('erlang-base')}); "
        f"nginx {dpkg_version('nginx')}; {libcurl_description()}; "
        f"librabbitmq {dpkg_version('librabbitmq4')}",
        f"Node.js {command_output(['node', '--version'])} with amqplib {amqplib}; "
        f"Python {command_output(['/usr/bin/python3', '--version']).split()[-1]} with pika "
        f"{dpkg_version('python3-pika')}, requests {dpkg_version('python3-requests')}",
        f"worker: {command_output(['git', '-C', ROOT, 'describe', '--always', '--dirty'])} "
        f"(commit of the tree the bench ran from)",
        (f"idle CPUs kept awake during the runs (/dev/cpu_dma_latency held at 0; cpuidle driver "
         f"{cpuidle_driver()})" if latency_held else
         f"idle CPUs left to sleep (cpuidle driver {cpuidle_driver()}): one-at-a-time request/answer "
         f"loops then measure wake-up latency as much as software"),
    ]


def fmt(value, digits=0):
    return "—" if value is None else f"{value:,.{digits}f}"


def main():
    os.makedirs(LOG_DIR, exist_ok=True)
    latency_fd = hold_cpu_latency()
    started = datetime.datetime.now(datetime.timezone.utc)
    load_start = loadavg()
    load_samples = []
    broker = Broker()
    broker.purge()
    results = {}  # (key, mode) -> list of figures
    failures = []

    say(f"N={N}, {ROUNDS} rounds, modes {','.join(MODES)}, contenders {','.join(c.key for c in CONTENDERS)}")
    for round_no in range(1, ROUNDS + 1):
        for mode in MODES:
            for contender in CONTENDERS:
                if mode not in contender.modes:
                    continue
                load_samples.append(float(loadavg().split()[0]))
                run_name = f"r{round_no}-{mode}-{contender.key}"
                try:
                    figures = measure(broker, contender, mode, N, run_name)
                except (RuntimeError, subprocess.CalledProcessError, OSError) as error:
                    broker.abandon_queue()
                    failures.append(f"round {round_no}, mode {mode}: {error}")
                    say(f"round {round_no} mode {mode} {contender.key}: FAILED: {error}")
                    continue
                results.setdefault((contender.key, mode), []).append(figures)
                say(f"round {round_no} mode {mode} {contender.key:9s} {figures['rate']:9,.0f} readings/s "
                    f"{figures['cpu_us']:7.1f} us/reading  peak {fmt(figures['peak_mb'], 1)} MB")

    idle = {}
    consumers = [c for c in CONTENDERS if c.kind == "consumer"]
    for round_no in range(1, ROUNDS + 1):
        for contender in consumers:
            try:
                value = idle_rss(broker, contender)
                idle.setdefault(contender.key, []).append(value)
            except (RuntimeError, OSError) as error:
                broker.abandon_queue()
                failures.append(f"idle {contender.key}: {error}")
                say(f"idle {contender.key}: FAILED: {error}")
    idle_mb = {key: statistics.median(values) for key, values in idle.items()}
    for key, value in idle_mb.items():
        say(f"idle RSS {key}: {value:.2f} MB")

    backlogs = {}
    if BACKLOG_N > 0:
        for contender in consumers:
            if contender.key not in BACKLOG_WHO or contender.key not in idle_mb:
                continue
            try:
                backlogs[contender.key] = backlog(broker, contender, idle_mb[contender.key])
                b = backlogs[contender.key]
                say(f"backlog {contender.key}: peak {b['peak_mb']:.1f} MB, {b['bytes_per']:.0f} B per reading")
            except (RuntimeError, OSError, subprocess.CalledProcessError) as error:
                failures.append(f"backlog {contender.key}: {error}")
                say(f"backlog {contender.key}: FAILED: {error}")

    load_end = loadavg()
    finished = datetime.datetime.now(datetime.timezone.utc)

    def med(key, mode, field):
        values = [r[field] for r in results.get((key, mode), []) if r[field] is not None]
        return statistics.median(values) if values else None

    def spread(key, mode):
        runs = results.get((key, mode))
        if not runs:
            return ""
        rates = [r["rate"] for r in runs]
        return f"{min(rates):,.0f}–{max(rates):,.0f}"

    broker_rate = {mode: med("broker", mode, "rate") for mode in MODES}
    api_rate = {mode: med("api", mode, "rate") for mode in MODES}
    fresh_rate = med("api_fresh", "201", "rate") if "201" in MODES else None

    def combined(a, b):
        return 1 / (1 / a + 1 / b) if a and b else None

    # The worker must open a new connection per post in mode 201; the peers
    # keep theirs.
    def api_bound_for(key, mode):
        return fresh_rate if (mode == "201" and key == "worker") else api_rate.get(mode)

    lines = []
    lines.append("| contender | mode | readings/s (median) | range | × API bound | × bound | CPU µs/reading "
                 "| peak RSS MB | idle RSS MB |")
    lines.append("|---|---|--:|--:|--:|--:|--:|--:|--:|")
    for mode in MODES:
        for contender in CONTENDERS:
            if mode not in contender.modes:
                continue
            rate = med(contender.key, mode, "rate")
            if rate is None:
                lines.append(f"| {contender.label} | {mode} | failed | | | | | | |")
                continue
            ratio_api = ratio_bound = None
            if contender.kind == "consumer":
                b = api_bound_for(contender.key, mode)
                ratio_api = rate / b if b else None
                bound = combined(broker_rate.get(mode), b)
                ratio_bound = rate / bound if bound else None
            lines.append(
                f"| {contender.label} | {mode} | {fmt(rate)} | {spread(contender.key, mode)} | "
                f"{fmt(ratio_api, 2)} | {fmt(ratio_bound, 2)} | {fmt(med(contender.key, mode, 'cpu_us'), 1)} | "
                f"{fmt(med(contender.key, mode, 'peak_mb'), 1)} | "
                f"{fmt(idle_mb.get(contender.key), 2) if contender.kind == 'consumer' else '—'} |")
    table = "\n".join(lines)

    bound_lines = []
    bounds = {}
    for mode in MODES:
        b = fresh_rate if mode == "201" else api_rate.get(mode)
        bounds[mode] = combined(broker_rate.get(mode), b)
        bound_lines.append(
            f"- mode {mode}: a = {fmt(broker_rate.get(mode))} (broker), b = {fmt(b)} (API, "
            f"{'new connection per post' if mode == '201' else 'keep-alive'}), "
            f"bound = 1/(1/a + 1/b) = {fmt(bounds[mode])} readings/s")

    worker = {mode: med("worker", mode, "rate") for mode in MODES}
    targets = []

    def target(name, required, measured, ok):
        verdict = "—" if ok is None else ("met" if ok else "MISSED")
        targets.append(f"| {name} | {required} | {measured} | {verdict} |")

    def ratio_target(mode, other, factor):
        w, o = worker.get(mode), med(other, mode, "rate")
        if w is None or o is None:
            target(f"mode {mode}: worker ÷ {other} peer", f"≥ {factor}", "not measured", None)
            return
        target(f"mode {mode}: worker ÷ {other} peer", f"≥ {factor}", f"{w / o:.2f}", w / o >= factor)

    for mode in MODES:
        w, bound = worker.get(mode), bounds.get(mode)
        if w is not None and bound:
            target(f"mode {mode}: worker ÷ bound", "≥ 0.8", f"{w / bound:.2f} ({w:,.0f} of {bound:,.0f})",
                   w / bound >= 0.8)
        else:
            target(f"mode {mode}: worker ÷ bound", "≥ 0.8", "not measured", None)
        ratio_target(mode, "node", 3 if mode == "204" else 2)
        ratio_target(mode, "python", 6 if mode == "204" else 4)
    cpu = med("worker", "204", "cpu_us") if "204" in MODES else None
    target("mode 204: worker CPU per reading", "< 30 µs", "not measured" if cpu is None else f"{cpu:.1f} µs",
           None if cpu is None else cpu < 30)
    idle_worker = idle_mb.get("worker")
    target("worker idle RSS", "< 8 MB", "not measured" if idle_worker is None else f"{idle_worker:.2f} MB",
           None if idle_worker is None else idle_worker < 8)
    wb = backlogs.get("worker")
    target(f"backlog: worker RSS per buffered reading beyond idle ({BACKLOG_N:,} queued)", "< 350 B",
           "not measured" if wb is None else
           f"{wb['bytes_per']:.0f} B (peak {wb['peak_mb']:.1f} MB, {wb['pushed']:,} readings held)",
           None if wb is None else wb["bytes_per"] < 350)

    backlog_lines = []
    if backlogs:
        backlog_lines.append("| contender | idle RSS MB | peak RSS MB | readings pushed to it | "
                             "bytes per pushed reading |")
        backlog_lines.append("|---|--:|--:|--:|--:|")
        for contender in consumers:
            b = backlogs.get(contender.key)
            if b:
                backlog_lines.append(f"| {contender.label} | {idle_mb[contender.key]:.2f} | {b['peak_mb']:.1f} | "
                                     f"{b['pushed']:,} | {b['bytes_per']:.0f} |")

    mean_load = statistics.mean(load_samples) if load_samples else 0
    out = []
    out.append("# Benchmark results")
    out.append("")
    out.append(f"Run of `bench/run.sh` from {started:%Y-%m-%d %H:%M} to {finished:%H:%M} UTC: N = {N:,} readings per "
               f"run, {ROUNDS} rounds, contenders interleaved, medians reported.")
    out.append("")
    out.append("Machine:")
    out.extend(f"- {line}" for line in machine(latency_fd is not None))
    out.append(f"- load average (1, 5, 15 min) at start {load_start}, at end {load_end}; mean 1-minute load over "
               f"the runs {mean_load:.2f}. Broker, sink, driver and contender share the machine's cores, "
               f"and so does anything else running on it; a load above the core count means the figures "
               f"are noisy.")
    out.append("")
    out.append("## Throughput")
    out.append("")
    out.append(table)
    out.append("")
    out.extend(bound_lines)
    out.append("")
    out.append("Mode 204: the sink answers 204 without a body, and every HTTP client keeps its connection. "
               "Mode 201: the sink answers 201 with a small JSON body; the worker closes the connection after "
               "each answer (its client closes a response body unread), so its × API bound is against the "
               "new-connection loop, while the peers read the body and keep their connection and are set "
               "against the keep-alive loop.")
    out.append("")
    out.append("## Targets (this worker)")
    out.append("")
    out.append("| target | required | measured | verdict |")
    out.append("|---|---|---|---|")
    out.extend(targets)
    if backlog_lines:
        out.append("")
        out.append(f"## Backlog: {BACKLOG_N:,} readings queued, the API down, connected {BACKLOG_SECONDS:.0f} s")
        out.append("")
        out.extend(backlog_lines)
        out.append("")
        out.append("The API takes connections and never answers, so each post waits out its 5-second limit "
                   "while the broker pushes the queue to the consumer (no prefetch limit). Readings pushed = "
                   "queued − still ready at the end; bytes per pushed reading = (peak RSS − idle RSS) ÷ readings "
                   "pushed. A client that does not read its socket while a post is under way (pika's blocking "
                   "connection) leaves most of the backlog in the broker and the rest in the kernel's socket "
                   "buffers, where its RSS does not show it.")
    if failures:
        out.append("")
        out.append("## Failed runs")
        out.append("")
        out.extend(f"- {failure}" for failure in failures)
    out.append("")
    out.append("## Method")
    out.append("")
    out.append("For each run the queue (durable) is filled with N valid readings, published transient; the "
               "contender is started and timed until the sink has counted N posts and the queue has no ready "
               "message; then, 0.3 s later (time for the last ack to reach the broker), it is stopped (SIGTERM). The run counts only if the sink saw exactly N posts and, "
               "once the consumer is gone (so whatever it held unacknowledged is back in the queue), the queue "
               "is empty. CPU is user + system time of the contender's process (all threads) from its start to "
               "the end of the timing, divided by N; peak RSS is its high-water mark. Idle RSS: connected to an empty queue for "
               f"{IDLE_SECONDS:.0f} s. The broker bound is timed to its exit after the N-th ack and a clean close; "
               "the API bound posts one reading N times to the same sink. Start-up and connection are inside "
               "every timing.")
    text = "\n".join(out) + "\n"
    with open(RESULTS, "w") as f:
        f.write(text)
    print(text)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
