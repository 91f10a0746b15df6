"""The audio measuring helper driven directly, as the gateway drives it: a socket pair as its fd 0,
one request with the upload in a sealed memory file; back come "started" and the answer, or what
its confinement was refused."""
import array
import fcntl
import os
import socket
import struct
import subprocess

HELPER = "qvn-audio-measure"
FAULTS = {"none": 0, "crash": 1, "grow": 2, "open": 3, "hang": 4}
VERSION = 2
STARTED = b"QVNS"
REFUSED = b"QVNR"


def helper_path(build_python):
    return os.path.join(build_python, HELPER)


def request(hint, fault="none"):
    hint = hint.encode()
    return b"QVNM" + bytes([VERSION, FAULTS[fault], len(hint)]) + hint


def decode(answer):
    """The duration in ms, None for "unmeasurable", or the bytes themselves when they are no answer."""
    if len(answer) != 13 or answer[:4] != b"QVNA":
        return answer
    return struct.unpack("<Q", answer[5:])[0] if answer[4] == 1 else None


def sealed(audio):
    fd = os.memfd_create("upload", os.MFD_CLOEXEC | os.MFD_ALLOW_SEALING)
    os.write(fd, audio)
    fcntl.fcntl(fd, fcntl.F_ADD_SEALS, fcntl.F_SEAL_SHRINK | fcntl.F_SEAL_GROW | fcntl.F_SEAL_WRITE | fcntl.F_SEAL_SEAL)
    return fd


def run(path, audio, hint="wav", fault="none", timeout=10, message=None, send_fd=True, args=None):
    """Runs one measurement: (the messages the helper sent, in order, its wait status, its resource
    usage). The helper is killed after `timeout` seconds without its end."""
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    argv = [path] + (args if args is not None else ["--parent=%d" % os.getpid()])
    child = subprocess.Popen(argv, stdin=theirs.fileno(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    theirs.close()
    fd = sealed(audio)
    try:
        fds = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [fd]))] if send_fd else []
        try:
            ours.sendmsg([message if message is not None else request(hint, fault)], fds)
        except BrokenPipeError:
            pass
    finally:
        os.close(fd)
    ours.settimeout(timeout)
    messages = []
    try:
        while True:
            said = ours.recv(512)
            if not said:
                break
            messages.append(said)
    except socket.timeout:
        child.kill()
    except ConnectionResetError:  # it exited with the request unread
        pass
    ours.close()
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = 0  # reaped here
    return messages, status, usage



def status(pid):
    """/proc/<pid>/status as a dict; empty once the process is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            lines = f.read().splitlines()
    except OSError:
        return {}
    return dict(line.split(":\t", 1) for line in lines if ":\t" in line)


def children(parent):
    """(pid, state) of the measuring helpers among `parent`'s children, zombies included."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == parent and name == HELPER[:15]:
            found.append((int(entry), fields[0]))
    return found


def measuring(parent):
    """The helpers among `parent`'s children that took their request: their filter is on."""
    return [pid for pid, _ in children(parent) if status(pid).get("Seccomp") == "2"]


def waiting(parent):
    """The spares among `parent`'s children: confined (their descriptors closed), asleep until
    a request, no filter yet."""
    found = []
    for pid, state in children(parent):
        try:
            fds = os.listdir("/proc/%d/fd" % pid)
        except OSError:
            continue
        if state == "S" and fds == ["0"] and status(pid).get("Seccomp") == "0":
            found.append(pid)
    return found
