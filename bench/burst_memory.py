#!/usr/bin/env python3
"""Memory back after a burst: the console's RSS idle, with 10,000 keep-alive
connections open, and 3 s after they all closed, with the main heap's share
(where the records Asio keeps of every descriptor live).

    bench/burst_memory.py [COUNT]     (after ./run build; port 8082 free)
"""
import os, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serving_limits import get, keep_alive_clients, make_site, raise_nofile, start, status  # noqa: E402


def heap_rss_mb(pid):
    rss, in_heap = 0, False
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            if "-" in line.split()[0] and not line.startswith(("Rss", "Size")):
                in_heap = line.rstrip().endswith("[heap]")
            elif in_heap and line.startswith("Rss:"):
                rss += int(line.split()[1])
    return rss / 1024


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    raise_nofile()
    p = start(make_site())
    try:
        get("/")
        time.sleep(0.5)
        idle = status(p.pid)
        print(f"idle: RSS {idle['rss_mb']:.1f} MB (anonymous {idle['anon_mb']:.1f} MB, main heap "
              f"{heap_rss_mb(p.pid):.1f} MB), threads {idle['threads']}")
        conns = keep_alive_clients(count)
        time.sleep(1)
        print(f"{count} keep-alive connections: RSS {status(p.pid)['rss_mb']:.1f} MB")
        for s in conns:
            s.close()
        time.sleep(3)
        after = status(p.pid)
        print(f"3 s after they closed: RSS {after['rss_mb']:.1f} MB (anonymous {after['anon_mb']:.1f} MB, main heap "
              f"{heap_rss_mb(p.pid):.1f} MB) = {after['rss_mb'] / idle['rss_mb']:.2f} x idle")
    finally:
        p.kill()
        p.wait()


if __name__ == "__main__":
    main()
