#!/usr/bin/env python3
"""Orders under random gateway faults with the console killed (SIGKILL) again
and again, then the journal held against what the demo gateway saw: nothing
sent twice, nothing the gateway received missing from the journal, and no row
that contradicts the gateway.

Each round starts the console on the same journal, posts orders from several
clients at once (each with a random fault of the demo gateway: a refusal, an
unsigned or badly signed answer, no data, an HTTP 500, a lost answer, a slow
answer, a gzip body, or none; some posted twice at once), and kills the
console at a random moment. At the end the console starts once more (so rows
left "sending" become "unknown") and is stopped with TERM.

    bench/soak.py [ROUNDS]     (after ./run build and the demo-gateway target; port 8082 free)

Rules checked, per order request id:
  - the gateway received it at most once;
  - every order the gateway received has its row;
  - "answered/success" only where the gateway placed it, "answered/anomaly"
    only where it refused it, "not sent" only where it never received it;
    "unknown" may be either; no row is left "sending".
"""
import collections, http.client, os, random, re, signal, socket, sqlite3, subprocess, sys, tempfile, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from operations import wait_port  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")
FAULTS = ["demo", "demo", "demo", "demo:fail", "demo:unsigned", "demo:badsig", "demo:nodata", "demo:500",
          "demo:lost", "demo:slow", "demo:gzip"]


class Gateway:
    """The demo gateway, every line it prints kept: one per request it answered."""

    def __init__(self, keys):
        env = dict(os.environ, DEMO_GATEWAY_KEYSTORE_PASSWORD=open(f"{keys}/gateway-keystore-password").read())
        self.proc = subprocess.Popen([f"{BUILD}/demo-gateway", "--port", "0", "--keys", keys], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.url = self.proc.stdout.readline().strip().removeprefix("listening on ")
        self.lines = []
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def orders(self):
        """request id -> outcomes of each order request the gateway received."""
        seen = collections.defaultdict(list)
        for line in self.lines:
            m = re.search(r" /transferAccount/order [^/ ]+/(\S+) (.*)$", line)
            if m:
                seen[m.group(1)].append(m.group(2))
        return seen


def start_console(site, keys, url):
    env = dict(os.environ, TRANSFER_CONSOLE_GATEWAY_URL=url,
               TRANSFER_CONSOLE_KEYSTORE_PASSWORD=open(f"{keys}/keystore-password").read(),
               TRANSFER_CONSOLE_CA_FILE=f"{keys}/ca.pem")
    log = open(f"{site}/console.log", "a")
    p = subprocess.Popen([f"{BUILD}/transfer-console"], cwd=site, env=env, stdout=log, stderr=log)
    wait_port(8082, p)
    return p


def post(request_id, remark):
    body = (f"merchantId=M1&requestId={request_id}&partnerId=P1&receiverId=RC&amount=1.00&currency=CNY"
            f"&notifyUrl=https://n.example/&remark={remark}&deputeMark=0")
    try:
        c = http.client.HTTPConnection("127.0.0.1", 8082, timeout=30)
        c.request("POST", "/transferAccountOrder", body,
                  {"Content-Type": "application/x-www-form-urlencoded", "Host": "localhost:8082"})
        r = c.getresponse()
        r.read()
        return r.status
    except (OSError, http.client.HTTPException):
        return None  # the console was killed under it


def round_of_orders(n, rng, stop):
    statuses = collections.Counter()

    def client(k):
        i = 0
        while not stop.is_set():
            i += 1
            rid = f"S{n}-{k}-{i}"
            remark = rng.choice(FAULTS)
            if rng.random() < 0.1:
                # The same order twice at once: the second must be refused before it leaves.
                t = threading.Thread(target=lambda: statuses.update([post(rid, remark)]))
                t.start()
                statuses.update([post(rid, remark)])
                t.join()
            else:
                statuses.update([post(rid, remark)])
    threads = [threading.Thread(target=client, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    return threads, statuses


def check(journal, gateway):
    db = sqlite3.connect(f"file:{journal}?mode=ro", uri=True)
    integrity = db.execute("PRAGMA integrity_check").fetchone()[0]
    rows = db.execute("SELECT request_id, state, verdict, reason FROM operations WHERE kind = 'order'").fetchall()
    db.close()
    seen = gateway.orders()
    problems = []
    by_id = collections.defaultdict(list)
    for rid, state, verdict, reason in rows:
        by_id[rid].append((state, verdict, reason))
    for rid, outcomes in seen.items():
        if len(outcomes) > 1:
            problems.append(f"{rid}: the gateway received it {len(outcomes)} times: {outcomes}")
        if rid not in by_id:
            problems.append(f"{rid}: the gateway received it ({outcomes[0]}) and the journal has no row")
    for rid, its_rows in by_id.items():
        placed = any(o.startswith("SUCCESS") for o in seen.get(rid, []))
        received = rid in seen
        for state, verdict, reason in its_rows:
            if state == "sending":
                problems.append(f"{rid}: a row still sending after the last start")
            elif state == "answered" and verdict == "success" and not placed:
                problems.append(f"{rid}: answered success, the gateway did not place it ({seen.get(rid)})")
            elif state == "answered" and verdict == "anomaly" and placed:
                problems.append(f"{rid}: answered anomaly, the gateway placed it")
            elif state == "not sent" and received:
                problems.append(f"{rid}: not sent ({reason}), the gateway received it ({seen[rid]})")
    states = collections.Counter(f"{s}/{r}" for rows_ in by_id.values() for s, _, r in rows_)
    return integrity, len(rows), len(seen), states, problems


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    rng = random.Random(int(os.environ.get("SOAK_SEED", time.time_ns())))
    keys = tempfile.mkdtemp()
    subprocess.run([f"{ROOT}/demo/make-keys.sh", keys], check=True, stdout=subprocess.DEVNULL)
    site = tempfile.mkdtemp()
    subprocess.run(["cp", "-r", f"{ROOT}/www/view", f"{ROOT}/www/js", site], check=True)
    os.makedirs(f"{site}/package")
    subprocess.run(["cp", f"{keys}/client.pfx", f"{keys}/quorvel.cer", f"{site}/package/"], check=True)
    gateway = Gateway(keys)
    answers = collections.Counter()
    try:
        for n in range(rounds):
            console = start_console(site, keys, gateway.url)
            stop = threading.Event()
            threads, statuses = round_of_orders(n, rng, stop)
            time.sleep(rng.uniform(0.3, 3.0))
            console.send_signal(signal.SIGKILL)  # mid-flight, whatever is in flight
            console.wait()
            stop.set()
            for t in threads:
                t.join()
            answers.update(statuses)
            print(f"round {n + 1}/{rounds}: answers {dict(statuses)}", flush=True)
        console = start_console(site, keys, gateway.url)  # the rows left sending become unknown
        console.send_signal(signal.SIGTERM)
        console.wait(timeout=60)
    finally:
        gateway.proc.kill()
    integrity, rows, received, states, problems = check(f"{site}/journal.db", gateway)
    print(f"answers to the clients: {dict(answers)}")
    print(f"journal: {rows} order rows, integrity {integrity}; the gateway received {received} distinct orders")
    print("rows by state/reason: " + ", ".join(f"{k} {v}" for k, v in sorted(states.items())))
    for p in problems[:50]:
        print("PROBLEM " + p)
    print(f"{len(problems)} problems")
    sys.exit(1 if problems or integrity != "ok" else 0)


if __name__ == "__main__":
    main()
