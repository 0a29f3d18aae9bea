#!/usr/bin/env python3
"""What clients that stop reading cost the console: 9,000 clients each ask for
an 8 MiB file and read nothing, then the console's RSS is taken (and again
after they close).

    bench/stalled_readers.py [COUNT]     (after ./run build; port 8082 free)
"""
import os, socket, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serving_limits import get, make_site, raise_nofile, stalled_readers, start, status  # noqa: E402


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 9000
    raise_nofile()
    site = make_site()
    p = start(site)
    try:
        get("/")
        time.sleep(0.5)
        idle = status(p.pid)
        print(f"idle: RSS {idle['rss_mb']:.1f} MB, threads {idle['threads']}")
        stalled = stalled_readers(count)
        time.sleep(3)
        # Every answer is under way: each client has its first bytes waiting.
        started = sum(1 for s in stalled if s.recv(16, socket.MSG_PEEK | socket.MSG_DONTWAIT).startswith(b"HTTP/1.1 200"))
        held = status(p.pid)
        print(f"{count} stalled readers of an 8 MiB file ({started} answers under way): RSS {held['rss_mb']:.1f} MB "
              f"({(held['rss_mb'] - idle['rss_mb']) * 1024 / count:.1f} KB each over idle), threads {held['threads']}")
        for s in stalled:
            s.close()
        time.sleep(3)
        after = status(p.pid)
        print(f"3 s after they closed: RSS {after['rss_mb']:.1f} MB")
    finally:
        p.kill()
        p.wait()


if __name__ == "__main__":
    main()
