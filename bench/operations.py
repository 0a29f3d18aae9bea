#!/usr/bin/env python3
"""Transfer orders end to end against the demo gateway on loopback: operations
per second at 1, 8 and 64 concurrent clients, and the console's CPU time per
operation beside the least work an operation needs (one RSA-2048 signature
plus one RSA-2048 decryption, measured in the same run). Then 1,000 orders
held by a gateway that never answers: the console's thread count, and the
1 KB script's requests per second beside its figure without them.

    bench/operations.py        (after ./run build and the demo-gateway target; needs wrk; port 8082 free)
"""
import asyncio, http.client, os, re, resource, socket, ssl, subprocess, sys, tempfile, threading, time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def threads(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"Threads:\s+(\d+)", f.read()).group(1))


def wait_port(port, proc):
    for _ in range(200):
        if proc.poll() is not None:
            sys.exit(f"process on port {port} ended")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"nothing listens on {port}")


def start_console(site, keys, gateway_url):
    env = dict(os.environ, TRANSFER_CONSOLE_GATEWAY_URL=gateway_url,
               TRANSFER_CONSOLE_KEYSTORE_PASSWORD=open(f"{keys}/keystore-password").read(),
               TRANSFER_CONSOLE_CA_FILE=f"{keys}/ca.pem")
    p = subprocess.Popen([f"{BUILD}/transfer-console"], cwd=site, env=env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    wait_port(8082, p)
    return p


def order_body(i):
    return (f"merchantId=M1&requestId=B{os.getpid()}-{i}-{time.monotonic_ns()}&partnerId=P1&receiverId=RC"
            f"&amount=1.00&currency=CNY&notifyUrl=https://n.example/&remark=bench&deputeMark=0")


def load(clients, seconds):
    done = [0] * clients
    failed = [0] * clients
    stop = time.monotonic() + seconds

    def client(k):
        c = http.client.HTTPConnection("127.0.0.1", 8082)
        i = 0
        while time.monotonic() < stop:
            i += 1
            c.request("POST", "/transferAccountOrder", order_body(f"{k}-{i}"),
                      {"Content-Type": "application/x-www-form-urlencoded", "Host": "localhost:8082"})
            r = c.getresponse()
            text = r.read().decode()
            if text.startswith("订单状态成功"):
                done[k] += 1
            else:
                failed[k] += 1
    ts = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return sum(done), sum(failed)


def floor_ms(prefix=()):
    """The CPU time (not the wall time, which a busy machine stretches) of one
    signature and one decryption; `prefix` runs the bench under, e.g., taskset."""
    out = subprocess.run([*prefix, f"{BUILD}/crypto_bench", "--benchmark_filter=BM_Sign$|BM_PrivateDecrypt$",
                          "--benchmark_min_time=1"], capture_output=True, text=True).stdout
    ms = {}
    for line in out.splitlines():
        m = re.match(r"(BM_\w+)\s+[\d.]+ (?:ms|us)\s+([\d.]+) (ms|us)", line)
        if m:
            ms[m.group(1)] = float(m.group(2)) / (1000 if m.group(3) == "us" else 1)
    return ms.get("BM_Sign", 0) + ms.get("BM_PrivateDecrypt", 0), ms


class SilentGateway:
    """A TLS peer that takes every request and never answers."""

    def __init__(self, keys):
        self.ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        self.ctx.load_cert_chain(f"{keys}/tls.pem", f"{keys}/tls.key")
        self.port = None
        self.ready = threading.Event()
        self.requests = 0
        threading.Thread(target=lambda: asyncio.run(self.main()), daemon=True).start()
        self.ready.wait()

    async def main(self):
        async def conn(reader, writer):
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                self.requests += data.count(b"POST ")
        server = await asyncio.start_server(conn, "127.0.0.1", 0, ssl=self.ctx, backlog=2048)
        self.port = server.sockets[0].getsockname()[1]
        self.ready.set()
        await server.serve_forever()


def wrk_rps(path, seconds=5):
    out = subprocess.run(["taskset", "-c", "8-14", "wrk", "-t2", "-c16", f"-d{seconds}s",
                          f"http://127.0.0.1:8082{path}"], capture_output=True, text=True).stdout
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    return float(m.group(1)) if m else 0.0


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    keys = tempfile.mkdtemp()
    subprocess.run([f"{ROOT}/demo/make-keys.sh", keys], check=True, stdout=subprocess.DEVNULL)
    site = tempfile.mkdtemp()
    subprocess.run(["cp", "-r", f"{ROOT}/www/view", f"{ROOT}/www/js", site], check=True)
    os.makedirs(f"{site}/package")
    subprocess.run(["cp", f"{keys}/client.pfx", f"{keys}/quorvel.cer", f"{site}/package/"], check=True)
    with open(f"{site}/js/bench-1k.js", "w") as f:
        f.write("x" * 1024)

    gw_env = dict(os.environ, DEMO_GATEWAY_KEYSTORE_PASSWORD=open(f"{keys}/gateway-keystore-password").read())
    gw = subprocess.Popen([f"{BUILD}/demo-gateway", "--port", "0", "--keys", keys], env=gw_env,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    url = gw.stdout.readline().strip().removeprefix("listening on ")
    threading.Thread(target=lambda: [None for _ in gw.stdout], daemon=True).start()
    console = start_console(site, keys, url)
    try:
        floor, parts = floor_ms()
        print(f"floor: RSA-2048 signature + decryption = {floor:.3f} ms ({parts})")
        load(4, 2)  # warm up: connections, key cache
        print(f"{'clients':>8} {'ops/s':>9} {'failed':>7} {'CPU ms/op':>10} {'x floor':>8}")
        for clients in (1, 8, 64):
            c0 = cpu_seconds(console.pid)
            t0 = time.monotonic()
            ok, bad = load(clients, 8)
            elapsed = time.monotonic() - t0
            cpu = (cpu_seconds(console.pid) - c0) * 1000 / max(ok, 1)
            print(f"{clients:>8} {ok / elapsed:>9.0f} {bad:>7} {cpu:>10.3f} {cpu / floor:>8.2f}")
    finally:
        console.kill()
        gw.kill()
        console.wait()

    silent = SilentGateway(keys)
    console = start_console(site, keys, f"https://127.0.0.1:{silent.port}")
    try:
        base = wrk_rps("/js/bench-1k.js")
        before = threads(console.pid)
        held = []
        for i in range(1000):
            s = socket.create_connection(("127.0.0.1", 8082))
            body = order_body(i).encode()
            s.sendall(b"POST /transferAccountOrder HTTP/1.1\r\nHost: localhost:8082\r\n"
                      b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: "
                      + str(len(body)).encode() + b"\r\n\r\n" + body)
            held.append(s)
        for _ in range(300):
            if silent.requests >= 1000:
                break
            time.sleep(0.1)
        during = wrk_rps("/js/bench-1k.js")
        print(f"1,000 orders held by a silent gateway ({silent.requests} reached it): threads {before} -> "
              f"{threads(console.pid)}; 1 KB script {base:.0f} req/s without them, {during:.0f} with them "
              f"({during / base:.2f})")
        for s in held:
            s.close()
    finally:
        console.kill()
        console.wait()


if __name__ == "__main__":
    main()
