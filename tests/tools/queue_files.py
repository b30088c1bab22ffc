"""The files of alertmail-send's queue as the tests and the benchmarks look
at them, and edit them as an administrator may: the flusher's lock, the
message folders, a message's control file. Only the standard library: the
benchmarks import it too, without the tests' environment."""
import fcntl
import os


def flusher_pid(queue):
    """The process holding the queue's flusher lock, from /proc/locks; None
    when nobody holds it."""
    try:
        inode = os.stat(os.path.join(queue, ".flush.lock")).st_ino
    except FileNotFoundError:
        return None
    with open("/proc/locks") as locks:
        for line in locks:
            fields = line.split()
            if "->" in fields or len(fields) < 6 or fields[1] != "FLOCK":
                continue
            if fields[5].rsplit(":", 1)[1] == str(inode):
                return int(fields[4])
    return None


def flusher_free(queue):
    """Whether no delivery holds the queue (its flusher lock is free)."""
    path = os.path.join(queue, ".flush.lock")
    if not os.path.exists(path):
        return True
    with open(path, "rb") as f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        fcntl.flock(f, fcntl.LOCK_UN)
    return True


def set_control(queue, message_id_folder, **fields):
    """Rewrites fields of a queued message's control file, whole, as the
    program writes it (a new file renamed over the old)."""
    path = os.path.join(queue, message_id_folder, "control")
    with open(path) as f:
        lines = f.read().splitlines()
    for key, value in fields.items():
        key = key.replace("_", "-")
        lines = [f"{key} {value}" if line.split(" ", 1)[0] == key else line for line in lines]
    with open(path + ".test", "w") as f:
        f.write("\n".join(lines) + "\n")
    os.chmod(path + ".test", 0o600)
    os.rename(path + ".test", path)


def control(queue, folder):
    """A queued message's control file as {key: value} (the first of a key)."""
    fields = {}
    with open(os.path.join(queue, folder, "control")) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition(" ")
            fields.setdefault(key, value)
    return fields


def queued_ids(queue):
    """The queued messages' folders, oldest first."""
    return sorted(n for n in os.listdir(queue) if n[0].isdigit())
