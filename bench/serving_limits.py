#!/usr/bin/env python3
"""The server under abuse, measured on loopback: memory when idle and with
10,000 idle keep-alive connections, threads and speed with 2,000 clients that
stopped reading a large answer, peak memory for twenty 10 MiB form posts at
once, and service with the descriptors used up by silent connections.

    bench/serving_limits.py            (after ./run build; needs wrk, port 8082 free)
"""
import os, resource, socket, subprocess, sys, tempfile, threading, time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BINARY = os.path.join(ROOT, "build", "transfer-console")
PORT = 8082


def status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    return {"rss_mb": int(out["VmRSS"].split()[0]) / 1024, "hwm_mb": int(out["VmHWM"].split()[0]) / 1024,
            "anon_mb": int(out["RssAnon"].split()[0]) / 1024, "threads": int(out["Threads"])}


def start(site, extra_env=None, preexec=None):
    env = dict(os.environ, TRANSFER_CONSOLE_GATEWAY_URL="https://127.0.0.1:9",
               TRANSFER_CONSOLE_KEYSTORE_PASSWORD="bench")
    env.update(extra_env or {})
    p = subprocess.Popen([BINARY], cwd=site, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         preexec_fn=preexec)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
            return p
        except OSError:
            time.sleep(0.05)
    p.kill()
    sys.exit("server did not start")


def get(path, timeout=5):
    s = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode())
    data = b""
    while chunk := s.recv(65536):
        data += chunk
    s.close()
    return data


def wrk_rps(path, seconds=5):
    out = subprocess.run(["wrk", "-t2", "-c16", f"-d{seconds}s", f"http://127.0.0.1:{PORT}{path}"],
                         capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith("Requests/sec:"):
            return float(line.split()[1])
    return 0.0


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def keep_alive_clients(count):
    """Connections that have each fetched the 1 KB script and stay open."""
    conns = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", PORT))
        s.sendall(b"GET /js/small.js HTTP/1.1\r\nHost: localhost\r\n\r\n")
        conns.append(s)
    for s in conns:
        got = b""
        while len(got) < 1024 or b"\r\n\r\n" not in got:
            got += s.recv(65536)
    return conns


def stalled_readers(count):
    """Clients with a tiny receive window that ask for the 8 MiB file and read nothing."""
    stalled = []
    for _ in range(count):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", PORT))
        s.sendall(b"GET /js/large.bin HTTP/1.1\r\nHost: localhost\r\n\r\n")
        stalled.append(s)
    return stalled


def make_site():
    """A served directory: an index page, a 1 KB script and an 8 MiB file."""
    site = tempfile.mkdtemp()
    os.makedirs(f"{site}/view")
    os.makedirs(f"{site}/js")
    with open(f"{site}/view/index.html", "w") as f:
        f.write("<!DOCTYPE html>\n<html><body>index</body></html>\n")
    with open(f"{site}/js/small.js", "w") as f:
        f.write("x" * 1024)
    with open(f"{site}/js/large.bin", "wb") as f:
        f.write(b"L" * (8 << 20))
    return site


def main():
    raise_nofile()
    site = make_site()

    p = start(site)
    pid = p.pid
    try:
        get("/")
        time.sleep(0.5)
        idle = status(pid)
        print(f"idle: RSS {idle['rss_mb']:.1f} MB (of which anonymous {idle['anon_mb']:.1f} MB; the rest is "
              f"shared library pages), threads {idle['threads']}")

        # 10,000 idle keep-alive connections, each having made one request.
        conns = keep_alive_clients(10000)
        time.sleep(1)
        held = status(pid)
        print(f"10,000 idle keep-alive connections: RSS {held['rss_mb']:.1f} MB "
              f"({held['rss_mb'] - idle['rss_mb']:.1f} MB over idle), threads {held['threads']}")
        for s in conns:
            s.close()
        time.sleep(3)
        after = status(pid)
        print(f"3 s after they closed: RSS {after['rss_mb']:.1f} MB (anonymous {after['anon_mb']:.1f} MB)")

        # Twenty 10 MiB "a&a&..." posts at once.
        body = b"a&" * (10485760 // 2)
        hwm_before = status(pid)["hwm_mb"]
        def post():
            s = socket.create_connection(("127.0.0.1", PORT))
            s.sendall(b"POST / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                      b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: "
                      + str(len(body)).encode() + b"\r\n\r\n" + body)
            while s.recv(65536):
                pass
            s.close()
        ts = [threading.Thread(target=post) for _ in range(20)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        peak = status(pid)["hwm_mb"]
        time.sleep(3)
        print(f"twenty 10 MiB posts at once: peak RSS {peak:.1f} MB (peak before {hwm_before:.1f} MB), "
              f"3 s later {status(pid)['rss_mb']:.1f} MB (anonymous {status(pid)['anon_mb']:.1f} MB)")
        # 2,000 clients that stop reading in the middle of a large answer.
        base = wrk_rps("/js/small.js")
        threads_before = status(pid)["threads"]
        stalled = stalled_readers(2000)
        time.sleep(3)
        during = wrk_rps("/js/small.js")
        st = status(pid)
        print(f"2,000 stalled readers: threads {threads_before} -> {st['threads']}, RSS {st['rss_mb']:.1f} MB; "
              f"1 KB script {base:.0f} req/s without them, {during:.0f} with them ({during / base:.2f})")
        for s in stalled:
            s.close()
        time.sleep(3)

    finally:
        p.kill()
        p.wait()

    # Descriptors used up by silent connections (server limited to 1,024).
    p = start(site, preexec=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024)))
    try:
        silent = []
        for _ in range(3000):
            try:
                silent.append(socket.create_connection(("127.0.0.1", PORT), timeout=2))
            except OSError:
                break
        time.sleep(0.5)
        t0 = time.time()
        ok = b"200 OK" in get("/", timeout=10)
        print(f"{len(silent)} silent connections against a 1,024-descriptor server: new client answered: {ok} "
              f"in {1000 * (time.time() - t0):.0f} ms")
        for s in silent:
            s.close()
    finally:
        p.kill()
        p.wait()


if __name__ == "__main__":
    main()
