#!/usr/bin/env python3
"""Connections that hold the console without moving, measured on loopback:
10,050 clients that trickle a body against a 10,000-descriptor console (how
long a fresh page and a fresh order then take), the memory thirty 10 MiB
bodies held one byte short cost, and what clients that pipeline requests
for a page and never read cost each.

    bench/held_connections.py          (after ./run build; port 8082 free)
"""
import os, resource, socket, statistics, subprocess, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serving_limits import PORT, make_site, status  # noqa: E402
from serving_limits import start as start_console  # noqa: E402


def start(site, nofile=None):
    pre = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))) if nofile else None
    return start_console(site, preexec=pre)


def timed(request, timeout=30):
    """Milliseconds until the whole answer of a fresh connection, or None."""
    t0 = time.time()
    try:
        s = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)
        s.sendall(request)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
        s.close()
    except OSError:
        return None
    return 1000 * (time.time() - t0) if data.startswith(b"HTTP/1.1 ") else None


PAGE = b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
ORDER_FORM = b"merchantId=M1&requestId=R1&partnerId=P1&receiverId=RC&amount=1.00&currency=CNY&notifyUrl=N&remark=&deputeMark=0"
ORDER = (b"POST /transferAccountOrder HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
         b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + str(len(ORDER_FORM)).encode() +
         b"\r\n\r\n" + ORDER_FORM)


def summary(samples):
    got = [s for s in samples if s is not None]
    if not got:
        return f"none of {len(samples)} answered"
    return (f"{len(got)} of {len(samples)} answered, median {statistics.median(got):.0f} ms, "
            f"worst {max(got):.0f} ms")


def tricklers(site):
    p = start(site, nofile=10000)
    held = []
    try:
        for i in range(10050):
            try:
                s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
                s.setblocking(False)
                s.send(b"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                       b"Content-Length: 1000\r\n\r\na=1&b=2&c")
                held.append(s)
            except OSError:
                break
        time.sleep(1)
        pages = [timed(PAGE) for _ in range(20)]
        orders = [timed(ORDER) for _ in range(10)]
        print(f"{len(held)} tricklers (1,000 bytes declared, 9 sent) against 10,000 descriptors:")
        print(f"  fresh page: {summary(pages)}")
        print(f"  fresh order (no key store here: answered 500 after its sign string): {summary(orders)}")
    finally:
        for s in held:
            s.close()
        p.kill()
        p.wait()


def held_bodies(site):
    p = start(site)
    held = []
    try:
        timed(PAGE)
        before = status(p.pid)
        body = b"a" * (10485760 - 1)
        for _ in range(30):
            s = socket.create_connection(("127.0.0.1", PORT))
            try:
                s.sendall(b"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                          b"Content-Length: 10485760\r\n\r\n" + body)
            except OSError:
                pass  # closed meanwhile: over the budget
            held.append(s)
        time.sleep(1)
        after = status(p.pid)
        closed = 0
        for s in held:
            s.setblocking(False)
            try:
                if s.recv(1) == b"":
                    closed += 1
            except BlockingIOError:
                pass
            except OSError:
                closed += 1
        pages = [timed(PAGE) for _ in range(20)]
        print(f"30 bodies of 10 MiB held one byte short: RSS {before['rss_mb']:.1f} -> {after['rss_mb']:.1f} MB "
              f"(peak {after['hwm_mb']:.1f} MB), {closed} of 30 closed by the console; fresh page: {summary(pages)}")
    finally:
        for s in held:
            s.close()
        p.kill()
        p.wait()


def page_readers(site, count=2000):
    # A page past the 2,048-byte buffer, as the operation pages are.
    with open(f"{site}/view/index.html", "w") as f:
        f.write("<!DOCTYPE html>\n<html><body>" + "x" * 21000 + "</body></html>\n")
    p = start(site)
    held = []
    try:
        timed(PAGE)
        time.sleep(0.5)
        before = status(p.pid)
        for _ in range(count):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", PORT))
            s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n" * 8)  # pipelined, never read
            held.append(s)
        time.sleep(2)
        after = status(p.pid)
        print(f"{count} clients pipelining 8 requests for a 21 KB page, reading nothing: RSS "
              f"{before['rss_mb']:.1f} -> {after['rss_mb']:.1f} MB, "
              f"{1024 * (after['rss_mb'] - before['rss_mb']) / count:.1f} KB each; fresh page: "
              f"{summary([timed(PAGE) for _ in range(10)])}")
    finally:
        for s in held:
            s.close()
        p.kill()
        p.wait()


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    site = make_site()
    tricklers(site)
    held_bodies(site)
    page_readers(site)


if __name__ == "__main__":
    main()
