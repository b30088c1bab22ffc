"""The files of alertmail-send's queue as the tests and the benchmarks look
at them, and edit them as an administrator may: the flusher's lock, the
message folders, a message's control file. Only the standard library: the
benchmarks import it too, without the tests' environment."""
import contextlib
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


def _lines(path):
    """The lines of a control or state file, or None when there is none."""
    try:
        with open(path) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return None


def _revision(lines):
    for line in lines or []:
        key, _, value = line.partition(" ")
        if key == "revision":
            return int(value)
    return 0


def _effective_lines(queue, folder):
    """The lines of the file that holds a queued message's state as the
    program reads it: its control file, or its state file when that holds a
    newer revision (without its checksum line)."""
    control_lines = _lines(os.path.join(queue, folder, "control"))
    state_lines = _lines(os.path.join(queue, folder, "state"))
    if state_lines and state_lines[-1:] == ["end"] and _revision(state_lines) > _revision(control_lines):
        return [line for line in state_lines if not line.startswith("check ")]
    return control_lines


def set_control(queue, message_id_folder, **fields):
    """Rewrites fields of a queued message's state, as the program writes a
    lasting change: a whole new control file of a higher revision, renamed
    over the old (a state file it supersedes is removed)."""
    folder = os.path.join(queue, message_id_folder)
    lines = _effective_lines(queue, message_id_folder)
    revision = max(_revision(lines), _revision(_lines(os.path.join(folder, "state")))) + 1
    fields["revision"] = revision
    for key, value in fields.items():
        key = key.replace("_", "-")
        if not any(line.split(" ", 1)[0] == key for line in lines):
            lines.insert(len(lines) - 1, f"{key} {value}")  # before "end"
        lines = [f"{key} {value}" if line.split(" ", 1)[0] == key else line for line in lines]
    path = os.path.join(folder, "control")
    with open(path + ".test", "w") as f:
        f.write("\n".join(lines) + "\n")
    os.chmod(path + ".test", 0o600)
    os.rename(path + ".test", path)
    with contextlib.suppress(FileNotFoundError):
        os.unlink(os.path.join(folder, "state"))


def control(queue, folder):
    """A queued message's state as the program reads it (see
    _effective_lines) as {key: value} (the first of a key)."""
    fields = {}
    for line in _effective_lines(queue, folder):
        key, _, value = line.partition(" ")
        fields.setdefault(key, value)
    return fields


def queued_ids(queue):
    """The queued messages' folders, oldest first."""
    return sorted(n for n in os.listdir(queue) if n[0].isdigit())
