"""X servers that another user serves behind a display number, as the display
tests need them: each relays the connections it takes to an Xvfb of that user
(the socket file given), and prints the display number it serves, then
"serving".

hide UPSTREAM HOLDERS SOCKETS
    Run as the other user. Listens on 127.0.0.1 at 6000 + N, closes its
    listener the moment a connection comes, relays that connection, and
    listens again 50 ms later; HOLDERS processes hold SOCKETS further
    listening sockets each, so that the table of listening sockets is slow to
    read.

late abstract|ipv6 UID GID OWN THEIRS
    Run as root. The display number's socket is the user's own (root's),
    relayed to OWN: a socket file only, with "abstract"; 127.0.0.1 only, with
    "ipv6". A child of user UID (group GID) has bound what a client tries
    first, the abstract name or [::1] at the port, without listening; the
    first connection the user's socket takes (a judgement's) makes the child
    listen before it is relayed, and the child relays to THEIRS what it
    takes then.
"""
import ctypes
import os
import resource
import signal
import socket
import sys
import threading
import time

X_TCP = 6000
SOCKETS = "/tmp/.X11-unix/X"


def pipe(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def relay(connection, upstream):
    server = socket.socket(socket.AF_UNIX)
    try:
        server.connect(upstream)
    except OSError:
        connection.close()
        return
    for a, b in ((connection, server), (server, connection)):
        threading.Thread(target=pipe, args=(a, b), daemon=True).start()


CHILDREN = []


def end_with_parent():
    # PR_SET_PDEATHSIG: a helper does not outlive the process the test stops.
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)


def end_children():
    """Ends the other user's processes before this one ends, so that the
    test can remove that user once it has stopped this process."""
    for pid in CHILDREN:
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except OSError:
            pass


def listener(family, address):
    s = socket.socket(family)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    s.bind(address)
    return s


def free_number(taken):
    """A display number whose addresses `taken` can take, tried from one of
    this process's own so that runs beside each other take different ones."""
    start = 100 + os.getpid() % 800
    for number in list(range(start, 1000)) + list(range(100, start)):
        try:
            held = taken(number)
        except OSError:
            continue
        return number, held
    raise SystemExit("no display number free")


def hold_listeners(holder, count):
    """`count` listening sockets, on one port of 127.<holder + 1>.x.y each:
    spread over the table's buckets as a user's many servers would be."""
    held = []
    port = 0
    for index in range(256 * 250):
        if len(held) == count:
            break
        address = "127.%d.%d.%d" % (holder + 1, index // 250, index % 250 + 1)
        try:
            s = listener(socket.AF_INET, (address, port))
        except OSError:
            continue
        s.listen(1)
        port = s.getsockname()[1]
        held.append(s)
    return held


def hide(upstream, holders, count):
    # As many descriptors as the user's hard limit allows each process.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    ready = []
    for holder in range(holders):
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            end_with_parent()
            held = hold_listeners(holder, count)
            os.write(w, b"1")
            signal.pause()
            del held
        CHILDREN.append(pid)
        ready.append(r)
    for r in ready:
        if os.read(r, 1) != b"1":
            raise SystemExit("a holder of listening sockets did not start")

    def taken(number):
        return listener(socket.AF_INET, ("127.0.0.1", X_TCP + number))

    number, s = free_number(taken)
    print(number, flush=True)
    s.listen(16)
    print("serving", flush=True)
    while True:
        connection, _ = s.accept()
        s.close()
        relay(connection, upstream)
        time.sleep(0.05)
        s = listener(socket.AF_INET, ("127.0.0.1", X_TCP + number))
        s.listen(16)


def late(kind, uid, gid, own, theirs):
    def taken(number):
        if kind == "abstract":
            if os.path.exists(SOCKETS + str(number)):
                raise OSError("taken")
            s = socket.socket(socket.AF_UNIX)
            s.bind("\0" + SOCKETS + str(number))
            return s
        probe = listener(socket.AF_INET, ("127.0.0.1", X_TCP + number))
        probe.close()
        return listener(socket.AF_INET6, ("::1", X_TCP + number))

    to_child_r, to_child_w = os.pipe()
    to_parent_r, to_parent_w = os.pipe()
    child = os.fork()
    if child == 0:
        end_with_parent()
        os.setgroups([])
        os.setgid(gid)
        os.setuid(uid)
        number, theirs_socket = free_number(taken)
        os.write(to_parent_w, b"%d\n" % number)
        if os.read(to_child_r, 1) != b"l":
            os._exit(1)
        theirs_socket.listen(16)
        os.write(to_parent_w, b"l")
        while True:
            connection, _ = theirs_socket.accept()
            relay(connection, theirs)

    CHILDREN.append(child)
    number = int(os.read(to_parent_r, 16).decode().strip())
    if kind == "abstract":
        path = SOCKETS + str(number)
        ours = socket.socket(socket.AF_UNIX)
        ours.bind(path)
    else:
        path = None
        ours = listener(socket.AF_INET, ("127.0.0.1", X_TCP + number))
    ours.listen(16)
    print(number, flush=True)
    print("serving", flush=True)
    try:
        first = True
        while True:
            connection, _ = ours.accept()
            if first:
                first = False
                os.write(to_child_w, b"l")
                if os.read(to_parent_r, 1) != b"l":
                    break
            relay(connection, own)
    finally:
        if path is not None:
            os.unlink(path)


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    mode = sys.argv[1]
    try:
        if mode == "hide":
            hide(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
        elif mode == "late":
            late(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6])
    finally:
        end_children()


if __name__ == "__main__":
    main()
