#!/usr/bin/env python3
"""A 10,000-row payout run against the demo gateway on loopback, at
concurrency 8 and 64: rows per second, the console's CPU time per row beside
the least work an order needs (one RSA-2048 signature plus one RSA-2048
decryption, measured in the same run by crypto_bench), the console's memory
during the run over its idle figure, and a history page load (the page and
its first page of rows) while the run goes. Then a 1,000-row run with the
console's syncs counted (strace attached: its own cost is not in the
figures above).

    bench/batch_run.py [ROWS]   (after ./run build with crypto_bench and demo-gateway; port 8082 free)

The CPU figures are the console's own (its process's user and system time
from /proc, every thread, no child); the demo gateway runs as another
process and is not in them. On a shared machine, pin the console and the
gateway to separate cores so neither takes the other's: BENCH_CONSOLE_CPUS
and BENCH_GATEWAY_CPUS are taskset lists (e.g. 2-3 and 4-7); the floor is
measured on the console's cores. BENCH_CONCURRENCY picks the concurrencies
(default "8,64"). BENCH_POLL_SECONDS is how often the run's state is asked
for while it goes (default 0.5); each ask reads the run's counts over all
its rows, and that CPU is the console's too.
"""
import http.client, json, os, re, signal, subprocess, sys, tempfile, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from operations import cpu_seconds, floor_ms, wait_port  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")


def pinned(command, cpus_variable):
    cpus = os.environ.get(cpus_variable)
    return ["taskset", "-c", cpus, *command] if cpus else command


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1)) / 1024


def start_console(site, keys, url, concurrency):
    env = dict(os.environ, TRANSFER_CONSOLE_GATEWAY_URL=url,
               TRANSFER_CONSOLE_KEYSTORE_PASSWORD=open(f"{keys}/keystore-password").read(),
               TRANSFER_CONSOLE_CA_FILE=f"{keys}/ca.pem", TRANSFER_CONSOLE_BATCH_CONCURRENCY=str(concurrency))
    p = subprocess.Popen(pinned([f"{BUILD}/transfer-console"], "BENCH_CONSOLE_CPUS"), cwd=site, env=env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    wait_port(8082, p)
    return p


def ask(method, target, body=b"", timeout=120):
    c = http.client.HTTPConnection("127.0.0.1", 8082, timeout=timeout)
    c.request(method, target, body, {"Host": "localhost:8082", "Content-Type": "text/csv"})
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, data


def payout_file(rows, tag):
    lines = ["收款方 receiverId,金额 amount,币种 currency,备注 remark"]
    cents = 0
    for i in range(rows):
        amount = 100 + (i * 37) % 90000
        cents += amount
        lines.append(f"R{tag}{i},{amount // 100}.{amount % 100:02d},CNY,bench {i}")
    return ("\r\n".join(lines) + "\r\n").encode(), f"{cents // 100}.{cents % 100:02d}"


def make_run(rows, tag):
    body, total = payout_file(rows, tag)
    status, data = ask("POST", f"/batch/api/runs?merchantId=M1&partnerId=P1&fileName=bench.csv&rows={rows}"
                               f"&total={total}", body)
    if status != 201:
        sys.exit(f"the run was not made: {status} {data[:300]}")
    return json.loads(data)["id"]


def run_state(run_id):
    status, data = ask("GET", f"/batch/api/runs/{run_id}?limit=1")
    return json.loads(data)


def send_and_watch(console, run_id, rows):
    """Starts the run and waits for its end: elapsed s, CPU s, peak RSS, history load ms."""
    peak = rss_mb(console.pid)
    history_ms = []
    c0 = cpu_seconds(console.pid)
    t0 = time.monotonic()
    status, data = ask("POST", f"/batch/api/runs/{run_id}/start")
    if status != 202:
        sys.exit(f"the run did not start: {status} {data}")
    while True:
        time.sleep(float(os.environ.get("BENCH_POLL_SECONDS", "0.5")))
        peak = max(peak, rss_mb(console.pid))
        r = run_state(run_id)
        if r["run"]["state"] not in ("sending",) and r["live"] is None:
            break
        if len(history_ms) < 5 and time.monotonic() - t0 > 2:
            h0 = time.monotonic()
            ask("GET", "/history")
            ask("GET", "/history/api/operations?limit=50")
            history_ms.append((time.monotonic() - h0) * 1000)
    elapsed = time.monotonic() - t0
    cpu = cpu_seconds(console.pid) - c0
    return elapsed, cpu, peak, history_ms, r


def syncs_per_row(site, keys, url, rows):
    console = start_console(site, keys, url, 8)
    try:
        run_id = make_run(rows, "S")
        out = f"{site}/strace.txt"
        tracer = subprocess.Popen(["strace", "-f", "-c", "-o", out, "-e", "trace=fsync,fdatasync",
                                   "-p", str(console.pid)], stderr=subprocess.DEVNULL)
        time.sleep(1)
        send_and_watch(console, run_id, rows)
        tracer.send_signal(signal.SIGINT)
        tracer.wait()
        calls = 0
        for line in open(out):
            m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(fsync|fdatasync)", line)
            if m:
                calls += int(m.group(1))
        return calls / rows
    finally:
        console.kill()
        console.wait()


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
    keys = tempfile.mkdtemp()
    subprocess.run([f"{ROOT}/demo/make-keys.sh", keys], check=True, stdout=subprocess.DEVNULL)
    site = tempfile.mkdtemp()
    subprocess.run(["cp", "-r", f"{ROOT}/www/view", f"{ROOT}/www/js", site], check=True)
    os.makedirs(f"{site}/package")
    subprocess.run(["cp", f"{keys}/client.pfx", f"{keys}/quorvel.cer", f"{site}/package/"], check=True)
    gw_env = dict(os.environ, DEMO_GATEWAY_KEYSTORE_PASSWORD=open(f"{keys}/gateway-keystore-password").read())
    gw = subprocess.Popen(pinned([f"{BUILD}/demo-gateway", "--port", "0", "--keys", keys], "BENCH_GATEWAY_CPUS"),
                          env=gw_env,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    url = gw.stdout.readline().strip().removeprefix("listening on ")
    threading.Thread(target=lambda: [None for _ in gw.stdout], daemon=True).start()
    try:
        floor, parts = floor_ms(pinned([], "BENCH_CONSOLE_CPUS"))
        print(f"floor: RSA-2048 signature + decryption = {floor:.3f} ms ({parts})")
        print(f"{'conc':>5} {'rows':>6} {'rows/s':>7} {'CPU ms/row':>11} {'x floor':>8} {'idle MB':>8} "
              f"{'peak MB':>8} {'over MB':>8} {'history ms':>16} outcome")
        for concurrency in [int(c) for c in os.environ.get("BENCH_CONCURRENCY", "8,64").split(",")]:
            console = start_console(site, keys, url, concurrency)
            try:
                ask("GET", "/history")
                idle = rss_mb(console.pid)
                run_id = make_run(rows, concurrency)
                elapsed, cpu, peak, history_ms, last = send_and_watch(console, run_id, rows)
                per_row = cpu * 1000 / rows
                hist = "/".join(f"{h:.0f}" for h in history_ms) or "-"
                print(f"{concurrency:>5} {rows:>6} {rows / elapsed:>7.0f} {per_row:>11.3f} {per_row / floor:>8.2f} "
                      f"{idle:>8.1f} {peak:>8.1f} {peak - idle:>8.1f} {hist:>16} {last['run']['state']} "
                      f"{last['counts']}", flush=True)
            finally:
                console.kill()
                console.wait()
        print(f"syncs per row (1,000 rows, concurrency 8): {syncs_per_row(site, keys, url, 1000):.2f}")
    finally:
        gw.kill()


if __name__ == "__main__":
    main()
