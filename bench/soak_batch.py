#!/usr/bin/env python3
"""A payout run under the demo gateway's random faults with the console killed
(SIGKILL) again and again, then every row held against what the gateway did.

One run of ROWS rows (default 2,000), each with a random fault of the demo
gateway in its remark (a refusal, an unsigned or badly signed answer, no
data, an HTTP 500, a lost answer, a slow answer, a gzip body, or none), sent
at concurrency 8. KILLS times (default 10) the console is killed at a random
moment and started again on the same journal; each time, as an operator
would, the run's unknown rows are settled and the run resumed (also after
the brake paused it). At the end the run is driven to its finish.

    bench/soak_batch.py [ROWS] [KILLS]   (after ./run build and the demo-gateway target; port 8082 free)

Rules checked, per row:
  - its request id reached the gateway at most once;
  - its outcome is what the gateway did: "success" exactly where the gateway
    placed the order; "anomaly" or "not placed" only where it did not;
    "not sent" only where it never received it; no row unknown, sending or
    queued at the end.
"""
import collections, http.client, json, os, random, signal, sqlite3, subprocess, sys, tempfile, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from operations import wait_port  # noqa: E402
from soak import Gateway  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")
FAULTS = ["", "", "", "", "", "demo:fail", "demo:unsigned", "demo:badsig", "demo:nodata", "demo:500", "demo:lost",
          "demo:slow", "demo:gzip"]


class QuickGateway(Gateway):
    """The demo gateway with its slow answers held 400 ms."""

    def __init__(self, keys):
        env = dict(os.environ, DEMO_GATEWAY_KEYSTORE_PASSWORD=open(f"{keys}/gateway-keystore-password").read())
        self.proc = subprocess.Popen([f"{BUILD}/demo-gateway", "--port", "0", "--keys", keys, "--slow-ms", "400"],
                                     env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.url = self.proc.stdout.readline().strip().removeprefix("listening on ")
        self.lines = []
        threading.Thread(target=self.read, daemon=True).start()


def start_console(site, keys, url):
    env = dict(os.environ, TRANSFER_CONSOLE_GATEWAY_URL=url,
               TRANSFER_CONSOLE_KEYSTORE_PASSWORD=open(f"{keys}/keystore-password").read(),
               TRANSFER_CONSOLE_CA_FILE=f"{keys}/ca.pem", TRANSFER_CONSOLE_BATCH_CONCURRENCY="8")
    log = open(f"{site}/console.log", "a")
    p = subprocess.Popen([f"{BUILD}/transfer-console"], cwd=site, env=env, stdout=log, stderr=log)
    wait_port(8082, p)
    return p


def ask(method, target, body=b""):
    try:
        c = http.client.HTTPConnection("127.0.0.1", 8082, timeout=60)
        c.request(method, target, body, {"Host": "localhost:8082", "Content-Type": "text/csv"})
        r = c.getresponse()
        data = r.read()
        return r.status, data
    except (OSError, http.client.HTTPException):
        return None, b""  # the console was killed under it


def run_of(run_id):
    status, data = ask("GET", f"/batch/api/runs/{run_id}?limit=1")
    return json.loads(data) if status == 200 else None


def drive(run_id, until_done):
    """What an operator does with the run as it stands: settle its unknown
    rows, resume it. With until_done, again and again until it is finished."""
    while True:
        r = run_of(run_id)
        if r is None:
            return  # killed
        state, live = r["run"]["state"], r["live"]
        if state == "finished":
            return
        if live is None:
            if r["unknown"] > 0:
                ask("POST", f"/batch/api/runs/{run_id}/settle")
            elif state == "ready":
                ask("POST", f"/batch/api/runs/{run_id}/start")
            elif state in ("paused", "interrupted") and r["queued"] > 0:
                ask("POST", f"/batch/api/runs/{run_id}/resume")
            elif not until_done:
                return
        time.sleep(0.2)


def check(journal, gateway):
    db = sqlite3.connect(f"file:{journal}?mode=ro", uri=True)
    outcome = ("CASE WHEN r.state != 'sent' THEN r.state WHEN o.settled_outcome IS NOT NULL THEN o.settled_outcome "
               "WHEN o.state = 'answered' THEN o.verdict ELSE o.state END")
    rows = db.execute(f"SELECT r.request_id, {outcome} FROM run_rows r LEFT JOIN operations o ON o.id = "
                      "r.operation_id").fetchall()
    integrity = db.execute("PRAGMA integrity_check").fetchone()[0]
    db.close()
    seen = gateway.orders()
    problems = []
    for rid, got in rows:
        at_gateway = seen.get(rid, [])
        placed = any(o.startswith("SUCCESS") for o in at_gateway)
        if len(at_gateway) > 1:
            problems.append(f"{rid}: the gateway received it {len(at_gateway)} times: {at_gateway}")
        if got == "success" and not placed:
            problems.append(f"{rid}: success, the gateway did not place it ({at_gateway})")
        elif got != "success" and placed:
            problems.append(f"{rid}: {got}, the gateway placed it")
        elif got == "not sent" and at_gateway:
            problems.append(f"{rid}: not sent, the gateway received it ({at_gateway})")
        elif got in ("unknown", "sending", "queued"):
            problems.append(f"{rid}: left {got}")
    return integrity, collections.Counter(got for _, got in rows), problems


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    kills = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    seed = int(os.environ.get("SOAK_SEED", time.time_ns()))
    rng = random.Random(seed)
    keys = tempfile.mkdtemp()
    subprocess.run([f"{ROOT}/demo/make-keys.sh", keys], check=True, stdout=subprocess.DEVNULL)
    site = tempfile.mkdtemp()
    subprocess.run(["cp", "-r", f"{ROOT}/www/view", f"{ROOT}/www/js", site], check=True)
    os.makedirs(f"{site}/package")
    subprocess.run(["cp", f"{keys}/client.pfx", f"{keys}/quorvel.cer", f"{site}/package/"], check=True)
    gateway = QuickGateway(keys)
    lines = ["收款方 receiverId,金额 amount,币种 currency,备注 remark"]
    for i in range(rows):
        lines.append(f"R{i},{1 + i % 500}.00,CNY,{rng.choice(FAULTS)}")
    body = ("\r\n".join(lines) + "\r\n").encode()
    total = sum(1 + i % 500 for i in range(rows))
    console = None
    try:
        console = start_console(site, keys, gateway.url)
        status, data = ask("POST", f"/batch/api/runs?merchantId=M1&partnerId=P1&rows={rows}&total={total}.00", body)
        if status != 201:
            sys.exit(f"the run was not made: {status} {data[:300]}")
        run_id = json.loads(data)["id"]
        for n in range(kills):
            operator = threading.Thread(target=drive, args=(run_id, True), daemon=True)
            operator.start()
            time.sleep(rng.uniform(0.5, 4.0))
            console.send_signal(signal.SIGKILL)
            console.wait()
            operator.join()
            sent = len(gateway.orders())
            console = start_console(site, keys, gateway.url)
            r = run_of(run_id)
            print(f"kill {n + 1}/{kills}: the gateway has {sent} orders; after the restart the run is "
                  f"{r['run']['state']}, {r['queued']} queued, {r['unknown']} unknown", flush=True)
        t0 = time.monotonic()
        drive(run_id, True)
        r = run_of(run_id)
        print(f"finished after the last start in {time.monotonic() - t0:.1f} s: {r['counts']}")
    finally:
        if console is not None:
            console.send_signal(signal.SIGTERM)
            console.wait(timeout=60)
        gateway.proc.kill()
    integrity, outcomes, problems = check(f"{site}/journal.db", gateway)
    print(f"seed {seed}; {rows} rows, integrity {integrity}; outcomes {dict(outcomes)}; "
          f"the gateway received {len(gateway.orders())} distinct orders")
    for p in problems[:50]:
        print("PROBLEM " + p)
    print(f"{len(problems)} problems")
    sys.exit(1 if problems or integrity != "ok" else 0)


if __name__ == "__main__":
    main()
