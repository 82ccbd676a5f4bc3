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
CA_FILE = ENV["BENCH_CA_FILE"]
HELPERS = ENV["BENCH_HELPERS_DIR"]
TLS_FLOOR = ENV["BENCH_TLS_FLOOR"]
WORKER = ENV["BENCH_WORKER"]
ROOT = ENV["BENCH_ROOT"]
LOG_DIR = ENV["BENCH_LOG_DIR"]
RESULTS = ENV["BENCH_RESULTS"]
N = int(ENV.get("BENCH_N", "10000"))
RELAY_N = int(ENV.get("BENCH_RELAY_N", "2000"))
RELAY_DELAY_US = int(ENV.get("BENCH_RELAY_DELAY_US", "500"))
ROUNDS = int(ENV.get("BENCH_ROUNDS", "3"))
ONLY = [name for name in ENV.get("BENCH_ONLY", "").split(",") if name]
IDLE_SECONDS = float(ENV.get("BENCH_IDLE_SECONDS", "2"))
BACKLOG_N = int(ENV.get("BENCH_BACKLOG_N", "100000"))
BACKLOG_SECONDS = float(ENV.get("BENCH_BACKLOG_SECONDS", "10"))
BACKLOG_WHO = [name for name in ENV.get("BENCH_BACKLOG_WHO", "worker,node,undici,python").split(",") if name]
# The machine's default power state first; held-awake CPUs only on request,
# and then as a figure of its own.
CPU_LATENCY = {"keep": "default"}.get(ENV.get("BENCH_CPU_LATENCY", "default"), ENV.get("BENCH_CPU_LATENCY", "default"))
if CPU_LATENCY not in ("default", "hold", "both"):
    sys.exit(f"bench: BENCH_CPU_LATENCY must be default, hold or both, not {CPU_LATENCY!r}")
STATES = {"default": ["default"], "hold": ["held"], "both": ["default", "held"]}[CPU_LATENCY]
ENDPOINT = "weather-logs"
POLL = 0.002
TICKS = os.sysconf("SC_CLK_TCK")
ACK_GRACE = 0.3
# The worker's figures before this bench ran in the default power state
# (2026-12-15, commit 8789e20): what idle RSS and bytes per buffered reading
# must not grow past.
BASELINE_IDLE_MB = 5.75
BASELINE_BYTES_PER_READING = 223


class Mode:
    """How the sink is reached. `reused`: whether the worker keeps its
    connection (no body to leave unread, or HTTP/2, where an unread body ends
    only its stream)."""

    def __init__(self, name, label, port_env, log, https=False, h2=False, relay=False):
        self.name, self.label, self.log = name, label, log
        self.port = int(ENV[port_env])
        self.https, self.h2, self.relay = https, h2, relay
        self.reused = name.startswith("204") or h2
        self.n = RELAY_N if relay else N

    @property
    def api_base(self):
        return f"{'https' if self.https else 'http'}://127.0.0.1:{self.port}"


ALL_MODES = [
    Mode("204", "204, loopback", "BENCH_PORT_204", "204"),
    Mode("201", "201, loopback", "BENCH_PORT_201", "201"),
    Mode("201-https", "201, https (HTTP/1.1 only)", "BENCH_PORT_201_HTTPS", "201-https", https=True),
    Mode("201-h2", "201, https (HTTP/2 offered)", "BENCH_PORT_201_H2", "201-h2", https=True, h2=True),
    Mode("204-relay", "204 through the relay", "BENCH_RELAY_204", "204", relay=True),
    Mode("201-relay", "201 through the relay", "BENCH_RELAY_201", "201", relay=True),
    Mode("201-https-relay", "201, https (HTTP/1.1) through the relay", "BENCH_RELAY_201_HTTPS", "201-https",
         https=True, relay=True),
]
_wanted = [name for name in ENV.get("BENCH_MODES", "").split(",") if name]
_unknown = set(_wanted) - {m.name for m in ALL_MODES}
if _unknown:
    sys.exit(f"bench: unknown modes {','.join(sorted(_unknown))} (known: {','.join(m.name for m in ALL_MODES)})")
MODES = [m for m in ALL_MODES if not _wanted or m.name in _wanted]
PLAIN_204 = ALL_MODES[0]


def say(message):
    sys.stderr.write(f"bench: {message}\n")
    sys.stderr.flush()


class Contender:
    """One program under measurement. kind: "broker" (drains the queue, no
    posts; measured once a round, whatever the mode), "api" (posts, no
    queue) or "consumer" (the full job)."""

    def __init__(self, key, label, kind, when=lambda mode: True):
        self.key, self.label, self.kind, self.when = key, label, kind, when

    def command(self, mode, n, queue):
        if self.key == "broker":
            return [f"{HELPERS}/bench_broker_bound", AMQP_URL, queue, str(n)]
        if self.key == "api":
            return [f"{HELPERS}/bench_api_bound", f"{mode.api_base}/{ENDPOINT}", str(n), f"cacert={CA_FILE}"]
        if self.key == "api_fresh":
            return [f"{HELPERS}/bench_api_bound", f"{mode.api_base}/{ENDPOINT}", str(n), "fresh",
                    f"cacert={CA_FILE}"]
        if self.key == "tls_floor":
            return [TLS_FLOOR, str(mode.port), str(n)]
        if self.key == "worker":
            return [WORKER]
        if self.key == "node":
            return ["node", f"{ROOT}/bench/peers/node/peer.mjs"]
        if self.key == "undici":
            return ["node", f"{ROOT}/bench/peers/node/undici.mjs"]
        if self.key == "python":
            return ["/usr/bin/python3", f"{ROOT}/bench/peers/python/peer.py"]
        raise ValueError(self.key)


CONTENDERS = [
    Contender("broker", "broker bound (librabbitmq, ack only)", "broker"),
    Contender("api", "API bound (libcurl, keep-alive)", "api"),
    Contender("api_fresh", "API bound (libcurl, new connection each)", "api", when=lambda mode: not mode.reused),
    # What a post on a new TLS connection costs at least: one context, each
    # handshake resuming the last session, the worker's group order; the
    # bound of the https modes where every post needs a new connection.
    Contender("tls_floor", "TLS floor (OpenSSL alone, new resumed connection each)", "api",
              when=lambda mode: mode.https and not mode.reused),
    Contender("worker", "worker (this project, Release)", "consumer"),
    Contender("undici", "Node.js peer (amqplib + undici)", "consumer"),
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
    return f"{SINK_DIR}/posts-{mode.log}.log"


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
    # The sink's CA, in the way each contender takes further roots: the
    # worker's OpenSSL roots, Node's extra CA certificates, requests' bundle.
    env.update(SSL_CERT_FILE=CA_FILE, NODE_EXTRA_CA_CERTS=CA_FILE, REQUESTS_CA_BUNDLE=CA_FILE)
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "NO_PROXY", "no_proxy"):
        env.pop(name, None)
    log = open(f"{LOG_DIR}/{log_name}", "wb") if log_name else subprocess.DEVNULL
    try:
        return subprocess.Popen(contender.command(mode, n, queue), env=env, stdin=subprocess.DEVNULL,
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
    api_base = mode.api_base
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


def idle_rss(broker, contender, subscribe_timeout=60):
    """RSS in MiB after IDLE_SECONDS connected to an empty queue. The time
    counts from the subscription: on a busy machine a runtime can take
    seconds to start."""
    broker.purge()
    proc = start(contender, PLAIN_204, 0, PLAIN_204.api_base, f"idle-{contender.key}.log", broker.queue)
    try:
        deadline = time.monotonic() + subscribe_timeout
        while broker.counts()[1] != 1:
            if not alive(proc):
                raise RuntimeError(f"{contender.key} ended before it subscribed (see idle-{contender.key}.log)")
            if time.monotonic() > deadline:
                raise RuntimeError(f"{contender.key} is not subscribed after {subscribe_timeout}s")
            time.sleep(0.05)
        time.sleep(IDLE_SECONDS)
        if not alive(proc):
            raise RuntimeError(f"{contender.key} ended while idle (see idle-{contender.key}.log)")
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
        proc = start(contender, PLAIN_204, 0, f"http://127.0.0.1:{dead.getsockname()[1]}", None, queue)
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
    """Keeps idle CPUs from sleeping deeply, as latency tuning does (the
    kernel's PM QoS request through /dev/cpu_dma_latency, held as long as the
    descriptor is open). On a virtual machine an idle vCPU otherwise takes
    tens of microseconds to wake, and one-at-a-time request/answer loops pay
    that on every exchange; users run their machines in the default state,
    so this is a second figure, never the headline. Returns the open
    descriptor, or None when the device is not writable."""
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


def libraries_description():
    """The libraries the worker's HTTP side and the API bound link."""
    return (f"OpenSSL {dpkg_version('libssl3')}, nghttp2 {dpkg_version('libnghttp2-14')} (the worker); "
            f"libcurl {dpkg_version('libcurl4')} (the API bound)")


def machine(states_measured):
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
    amqplib, undici = (node_package_version(name) for name in ("amqplib", "undici"))
    return [
        f"CPU: {model}, {os.cpu_count()} logical cores; memory {mem_gib:.1f} GiB",
        f"OS: Debian {debian}, Linux {platform.release()}",
        f"RabbitMQ {dpkg_version('rabbitmq-server')} (Erlang {dpkg_version('erlang-base')}); "
        f"nginx {dpkg_version('nginx')}; {libraries_description()}; "
        f"librabbitmq {dpkg_version('librabbitmq4')}",
        f"Node.js {command_output(['node', '--version'])} with amqplib {amqplib}, undici {undici}; "
        f"Python {command_output(['/usr/bin/python3', '--version']).split()[-1]} with pika "
        f"{dpkg_version('python3-pika')}, requests {dpkg_version('python3-requests')}",
        f"worker: {command_output(['git', '-C', ROOT, 'describe', '--always', '--dirty'])} "
        f"(commit of the tree the bench ran from)",
        f"power state: {'; '.join(STATE_TEXT[state] for state in states_measured)} (cpuidle driver "
        f"{cpuidle_driver()})",
        f"https: an ECDSA P-256 certificate made for the run, TLS 1.2 and 1.3, nginx's session cache and tickets; "
        f"relay: {RELAY_DELAY_US} µs each way (bench/relay), a new connection's first bytes one round trip more",
    ]


STATE_TEXT = {
    "default": "default (idle CPUs left to sleep, as users run their machines)",
    "held": "idle CPUs held awake (/dev/cpu_dma_latency at 0)",
    "held-unavailable": "idle CPUs could not be held awake (/dev/cpu_dma_latency not writable)",
}


def node_package_version(name):
    try:
        with open(f"{ROOT}/bench/peers/node/node_modules/{name}/package.json") as f:
            return json.load(f)["version"]
    except OSError:
        return "?"


def fmt(value, digits=0):
    return "—" if value is None else f"{value:,.{digits}f}"


def main():
    os.makedirs(LOG_DIR, exist_ok=True)
    started = datetime.datetime.now(datetime.timezone.utc)
    load_start = loadavg()
    load_samples = []
    broker = Broker()
    broker.purge()
    results = {}  # (contender key, mode name, power state) -> list of figures; the broker's mode is "any"
    failures = []
    states_measured = []

    def run_one(round_no, state, contender, mode, n):
        load_samples.append(float(loadavg().split()[0]))
        where = "any" if contender.kind == "broker" else mode.name
        run_name = f"r{round_no}-{state}-{where}-{contender.key}"
        try:
            figures = measure(broker, contender, mode, n, run_name)
        except (RuntimeError, subprocess.CalledProcessError, OSError) as error:
            broker.abandon_queue()
            failures.append(f"round {round_no} ({state}), mode {where}: {error}")
            say(f"round {round_no} {state} {where} {contender.key}: FAILED: {error}")
            return
        results.setdefault((contender.key, where, state), []).append(figures)
        say(f"round {round_no} {state:7s} {where:15s} {contender.key:9s} {figures['rate']:9,.0f} readings/s "
            f"{figures['cpu_us']:7.1f} us/reading  peak {fmt(figures['peak_mb'], 1)} MB")

    say(f"N={N} (relay {RELAY_N}), {ROUNDS} rounds, power states {','.join(STATES)}, "
        f"modes {','.join(m.name for m in MODES)}, contenders {','.join(c.key for c in CONTENDERS)}")
    for round_no in range(1, ROUNDS + 1):
        for state in STATES:
            latency_fd = hold_cpu_latency() if state == "held" else None
            if state == "held" and latency_fd is None:
                if "held-unavailable" not in states_measured:
                    states_measured.append("held-unavailable")
                continue
            if state not in states_measured:
                states_measured.append(state)
            try:
                if "broker" in BY_KEY:
                    run_one(round_no, state, BY_KEY["broker"], PLAIN_204, N)
                for mode in MODES:
                    for contender in CONTENDERS:
                        if contender.kind != "broker" and contender.when(mode):
                            run_one(round_no, state, contender, mode, mode.n)
            finally:
                if latency_fd is not None:
                    os.close(latency_fd)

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
    text = report(results, idle_mb, backlogs, failures, states_measured, started, finished, load_start, load_end,
                  load_samples)
    with open(RESULTS, "w") as f:
        f.write(text)
    print(text)
    return 1 if failures else 0


def combined(a, b):
    """The bound of one process that pays both costs in turn."""
    return 1 / (1 / a + 1 / b) if a and b else None


def report(results, idle_mb, backlogs, failures, states_measured, started, finished, load_start, load_end,
           load_samples):
    states = [s for s in STATES if s in states_measured]
    headline = states[0] if states else "default"
    held = "held" if "held" in states and headline != "held" else None

    def med(key, where, state, field):
        values = [r[field] for r in results.get((key, where, state), []) if r[field] is not None]
        return statistics.median(values) if values else None

    def spread(key, where, state):
        runs = results.get((key, where, state))
        if not runs:
            return ""
        rates = [r["rate"] for r in runs]
        return f"{min(rates):,.0f}–{max(rates):,.0f}"

    def api_rate(key, mode, state):
        """The API's bound that applies to `key`: the new-connection loop
        where the worker cannot keep its connection, the keep-alive loop
        for every other case (the peers read each body and keep theirs)."""
        fresh = key == "worker" and not mode.reused
        if fresh and mode.https:
            return med("tls_floor", mode.name, state, "rate")
        return med("api_fresh" if fresh else "api", mode.name, state, "rate")

    def bound(key, mode, state):
        return combined(med("broker", "any", state, "rate"), api_rate(key, mode, state))

    def ratio(a, b):
        return a / b if a is not None and b else None

    # Every contender, every mode.
    head = "| contender | mode | readings/s (median) | range | × API bound | × bound | CPU µs/reading | peak RSS MB |"
    rule = "|---|---|--:|--:|--:|--:|--:|--:|"
    if held:
        head += " readings/s, CPUs held awake | CPU µs/reading, held |"
        rule += "--:|--:|"
    lines = [head, rule]
    rows = [(c, None) for c in CONTENDERS if c.kind == "broker"]
    rows += [(c, m) for m in MODES for c in CONTENDERS if c.kind != "broker" and c.when(m)]
    for contender, mode in rows:
        where = mode.name if mode else "any"
        rate = med(contender.key, where, headline, "rate")
        line = f"| {contender.label} | {mode.label if mode else 'all'} | "
        if rate is None:
            line += "failed | | | | | |"
        else:
            ratio_api = ratio_bound = None
            if contender.kind == "consumer":
                ratio_api = ratio(rate, api_rate(contender.key, mode, headline))
                ratio_bound = ratio(rate, bound(contender.key, mode, headline))
            line += (f"{fmt(rate)} | {spread(contender.key, where, headline)} | {fmt(ratio_api, 2)} | "
                     f"{fmt(ratio_bound, 2)} | {fmt(med(contender.key, where, headline, 'cpu_us'), 1)} | "
                     f"{fmt(med(contender.key, where, headline, 'peak_mb'), 1)} |")
        if held:
            line += (f" {fmt(med(contender.key, where, held, 'rate'))} | "
                     f"{fmt(med(contender.key, where, held, 'cpu_us'), 1)} |")
        lines.append(line)
    table = "\n".join(lines)

    # The worker beside the strongest peer, mode by mode.
    def summary(state):
        out = ["| mode | worker readings/s | Node (undici) readings/s | worker ÷ Node (undici) | worker ÷ Python "
               "| worker ÷ its bound | worker CPU µs/reading | Node (undici) CPU µs/reading |",
               "|---|--:|--:|--:|--:|--:|--:|--:|"]
        for mode in MODES:
            w = med("worker", mode.name, state, "rate")
            u = med("undici", mode.name, state, "rate")
            p = med("python", mode.name, state, "rate")
            out.append(f"| {mode.label} | {fmt(w)} | {fmt(u)} | {fmt(ratio(w, u), 2)} | {fmt(ratio(w, p), 2)} | "
                       f"{fmt(ratio(w, bound('worker', mode, state)), 2)} | "
                       f"{fmt(med('worker', mode.name, state, 'cpu_us'), 1)} | "
                       f"{fmt(med('undici', mode.name, state, 'cpu_us'), 1)} |")
        return out

    bound_lines = []
    for mode in MODES:
        a = med("broker", "any", headline, "rate")
        for who, key in (("the worker", "worker"), ("the peers", "undici")):
            b = api_rate(key, mode, headline)
            kind = "keep-alive"
            if key == "worker" and not mode.reused:
                kind = "TLS floor, new resumed connection per post" if mode.https else "new connection per post"
            bound_lines.append(f"- {mode.label}, {who}: a = {fmt(a)} (broker), b = {fmt(b)} (API, {kind}), "
                               f"bound = 1/(1/a + 1/b) = {fmt(combined(a, b))} readings/s")
            if mode.reused:
                break

    targets = []

    def target(name, required, measured, ok):
        verdict = "—" if ok is None else ("met" if ok else "MISSED")
        targets.append(f"| {name} | {required} | {measured} | {verdict} |")

    by_name = {m.name: m for m in MODES}

    def worker_over(other, name, factor):
        if name not in by_name:
            return
        w, o = med("worker", name, headline, "rate"), med(other, name, headline, "rate")
        r = ratio(w, o)
        target(f"{by_name[name].label}: worker ÷ {BY_KEY[other].label if other in BY_KEY else other}", f"≥ {factor}",
               "not measured" if r is None else f"{r:.2f}", None if r is None else r >= factor)

    def worker_over_bound(name, factor):
        if name not in by_name:
            return
        w, b = med("worker", name, headline, "rate"), bound("worker", by_name[name], headline)
        r = ratio(w, b)
        target(f"{by_name[name].label}: worker ÷ its bound", f"≥ {factor}",
               "not measured" if r is None else f"{r:.2f} ({w:,.0f} of {b:,.0f})", None if r is None else r >= factor)

    for name, factor in (("204", 3), ("201", 1.5), ("201-https", 1.0), ("201-h2", 3), ("201-relay", 0.95),
                         ("201-https-relay", 0.95)):
        worker_over("undici", name, factor)
    worker_over_bound("204", 0.9)
    worker_over_bound("201", 0.8)
    worker_over_bound("201-https", 0.8)
    worker_over("python", "204", 6)
    worker_over("python", "201", 4)
    for mode in MODES:
        w, u = med("worker", mode.name, headline, "cpu_us"), med("undici", mode.name, headline, "cpu_us")
        if w is None or u is None:
            continue
        if mode.https and not mode.h2:
            target(f"{mode.label}: worker CPU per reading", "below Node (undici)'s", f"{w:.1f} vs {u:.1f} µs", w < u)
        else:
            target(f"{mode.label}: worker CPU per reading", "≤ ¼ of Node (undici)'s",
                   f"{w:.1f} vs {u:.1f} µs ({w / u:.2f})", w <= u / 4)
    if "204" in by_name:
        cpu = med("worker", "204", headline, "cpu_us")
        target("204, loopback: worker CPU per reading", "< 30 µs", "not measured" if cpu is None else f"{cpu:.1f} µs",
               None if cpu is None else cpu < 30)
    idle_worker = idle_mb.get("worker")
    target("worker idle RSS", f"< 8 MB and ≤ {BASELINE_IDLE_MB} MB (before)",
           "not measured" if idle_worker is None else f"{idle_worker:.2f} MB",
           None if idle_worker is None else idle_worker < 8 and idle_worker <= BASELINE_IDLE_MB)
    wb = backlogs.get("worker")
    target(f"backlog: worker RSS per buffered reading beyond idle ({BACKLOG_N:,} queued)",
           f"< 350 B and ≤ {BASELINE_BYTES_PER_READING} B (before)",
           "not measured" if wb is None else
           f"{wb['bytes_per']:.0f} B (peak {wb['peak_mb']:.1f} MB, {wb['pushed']:,} readings held)",
           None if wb is None else wb["bytes_per"] < 350 and wb["bytes_per"] <= BASELINE_BYTES_PER_READING)

    consumers = [c for c in CONTENDERS if c.kind == "consumer"]
    memory_lines = ["| contender | idle RSS MB | backlog: peak RSS MB | readings pushed to it | bytes per pushed reading |",
                    "|---|--:|--:|--:|--:|"]
    for contender in consumers:
        b = backlogs.get(contender.key)
        memory_lines.append(f"| {contender.label} | {fmt(idle_mb.get(contender.key), 2)} | "
                            f"{fmt(b['peak_mb'], 1) if b else '—'} | {fmt(b['pushed']) if b else '—'} | "
                            f"{fmt(b['bytes_per']) if b else '—'} |")

    mean_load = statistics.mean(load_samples) if load_samples else 0
    minutes = (finished - started).total_seconds() / 60
    out = ["# Benchmark results", ""]
    out.append(f"Run of `bench/run.sh` from {started:%Y-%m-%d %H:%M} to {finished:%H:%M} UTC ({minutes:.0f} min): "
               f"N = {N:,} readings per run over loopback, {RELAY_N:,} through the relay; {ROUNDS} rounds, "
               f"contenders interleaved, medians reported. Figures are from the machine's default power state"
               + (" (the held-awake figures are the last two columns)." if held else "."
                  if headline == "default" else ": NO, these were taken with idle CPUs held awake."))
    out.append("")
    out.append("Machine:")
    out.extend(f"- {line}" for line in machine(states_measured))
    out.append(f"- load average (1, 5, 15 min) at start {load_start}, at end {load_end}; mean 1-minute load over "
               f"the runs {mean_load:.2f} on {os.cpu_count()} cores. Broker, sink, relay, driver and contender share "
               f"the machine's cores, and so does anything else running on it; a load above the core count means "
               f"the figures are noisy.")
    out += ["", f"## The worker beside the strongest peer ({'default power state' if headline == 'default' else 'CPUs held awake'})", ""]
    out += summary(headline)
    if held:
        out += ["", "The same with idle CPUs held awake (/dev/cpu_dma_latency at 0), not how users run:", ""]
        out += summary(held)
    out += ["", "## Every contender", "", table, ""]
    out += bound_lines
    out += ["", "Modes: 204 answers without a body, and every HTTP client keeps its connection. 201 answers with a "
            "small JSON body; the worker closes the connection after each answer (its client closes a response "
            "body unread), so its bound is against the new-connection loop, while the peers read the body and "
            "keep their connection and are set against the keep-alive loop. Over HTTP/2 an unread body ends only "
            "its stream, so there the worker keeps its connection too. The peers stay on HTTP/1.1 and keep their "
            "connection: fetch and requests speak nothing else, and undici's HTTP/2 is opt-in (BENCH_UNDICI_H2=1, "
            f"{'on in this run' if ENV.get('BENCH_UNDICI_H2') == '1' else 'off in this run'}). Through the relay every byte waits "
            f"{RELAY_DELAY_US} µs each way and a new connection's first bytes one round trip more (its "
            "handshake), so a post on a kept connection costs one round trip, on a new one two, on a new TLS "
            "connection three."]
    out += ["", "## Targets (this worker, default power state)" if headline == "default" else "## Targets", "",
            "| target | required | measured | verdict |", "|---|---|---|---|"]
    out += targets
    out += ["", f"## Memory: idle, and a backlog of {BACKLOG_N:,} readings with the API down for "
                f"{BACKLOG_SECONDS:.0f} s", ""]
    out += memory_lines
    out += ["", "Idle RSS: connected to an empty queue for "
            f"{IDLE_SECONDS:.0f} s (median of the rounds). Backlog: the API takes connections and never answers, so "
            "each post waits out its 5-second limit while the broker pushes the queue to the consumer (no prefetch "
            "limit). Readings pushed = queued − still ready at the end; bytes per pushed reading = (peak RSS − idle "
            "RSS) ÷ readings pushed. A client that does not read its socket while a post is under way (pika's "
            "blocking connection) leaves most of the backlog in the broker and the rest in the kernel's socket "
            "buffers, where its RSS does not show it."]
    if failures:
        out += ["", "## Failed runs", ""]
        out += [f"- {failure}" for failure in failures]
    out += ["", "## Method", ""]
    out.append("For each run the queue (durable) is filled with N valid readings, published transient; the "
               "contender is started and timed until the sink has counted N posts and the queue has no ready "
               "message; then, 0.3 s later (time for the last ack to reach the broker), it is stopped (SIGTERM). "
               "The run counts only if the sink saw exactly N posts and, once the consumer is gone (so whatever it "
               "held unacknowledged is back in the queue), the queue is empty. CPU is user + system time of the "
               "contender's process (all threads) from its start to the end of the timing, divided by N; peak RSS "
               "is its high-water mark. The broker bound runs once a round, timed to its exit after the N-th ack "
               "and a clean close; the API bound posts one reading N times to the same sink, through the same "
               "relay where the mode has one. Start-up and connection are inside every timing. Every contender "
               "trusts the run's CA the way it takes further roots: the worker through SSL_CERT_FILE, Node through "
               "NODE_EXTRA_CA_CERTS, requests through REQUESTS_CA_BUNDLE, the API bound through CURLOPT_CAINFO.")
    out += ["", "Regenerate: `bench/run.sh` (see its top for the settings; `BENCH_CPU_LATENCY=both` adds the "
            "held-awake columns)."]
    return "\n".join(out) + "\n"


if __name__ == "__main__":
    sys.exit(main())
