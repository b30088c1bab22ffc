"""Root's queue against another local user, through the program: a user made
with useradd for each test (as root; the tests skip otherwise, and userdel
removes the user again) who owns a folder on root's queue path, who may
write into a message folder left open by a careless restore, or who runs a
mail server of her own on loopback.

- A folder of hers on the path, or a link she put there, makes root refuse
  the queue (exit 2, naming it), and nothing behind the path is moved,
  deleted or made; --list-queue makes nothing either.
- A message folder she may write into is set aside unread as unsafe, so a
  route of hers never gets root's password, and a FIFO she puts in place of
  a control file holds neither --flush nor --list-queue.
- A queued route that names root's user towards her server gets no password
  at all: the password is for the server it was configured with."""
import contextlib
import os
import pwd
import re
import shutil
import subprocess
import tempfile
import unittest

from queue_files import flusher_free, queued_ids, set_control
from support import SEND, free_port, run_send, wait_for, work_in_a_temporary_folder
from tls_support import TlsSmtpServer, temporary_pki

ALERT = ["--from", "agent@example.com", "--to", "ops@example.com", "--severity", "error", "--computer", "db01",
         "--description", "Replication stopped"]
USER = "monitor@example.com"
PASSWORD = "root-Secret-4711"
QUICK = 30  # seconds: a flush or a listing that takes longer is held by something


def setUpModule():
    work_in_a_temporary_folder()


class LocalUser:
    """A user of her own (system user, own group, no home, no login shell),
    made with useradd and removed with userdel."""

    def __init__(self):
        self.name = f"amq{os.getpid()}"
        subprocess.run(["/usr/sbin/useradd", "--system", "--user-group", "--no-create-home", "--shell",
                        "/usr/sbin/nologin", self.name], check=True, capture_output=True, timeout=60)
        entry = pwd.getpwnam(self.name)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid

    def remove(self):
        subprocess.run(["/usr/sbin/userdel", self.name], capture_output=True, timeout=60)

    def do(self, step):
        """Runs `step()` in a child that has become this user; true when it
        returned without an exception."""
        pid = os.fork()
        if pid == 0:
            status = 1
            try:
                os.setgroups([])
                os.setgid(self.gid)
                os.setuid(self.uid)
                step()
                status = 0
            finally:
                os._exit(status)
        _, status = os.waitpid(pid, 0)
        return os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0


class QueueAgainstAUserTest(unittest.TestCase):

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to make another user (useradd) and to run root's flush")
        self.user = LocalUser()
        self.addCleanup(self.user.remove)
        self.base = tempfile.mkdtemp(prefix="alertmail-users-")
        self.addCleanup(shutil.rmtree, self.base, True)
        os.chmod(self.base, 0o755)  # she may look in, not write
        self.log = os.path.join(self.base, "root.log")

    def names(self, folder):
        return sorted(os.listdir(folder))

    def queue_one(self, queue, port, *extra):
        """Root queues an alert for a server that is down, and waits until its
        delivery deferred it."""
        result = run_send("--config", self.config(queue, port), "--queue", queue, *extra, *ALERT)
        self.assertEqual((result.returncode, result.stdout), (0, "queued\n"), result.stderr)
        wait_for(lambda: self.logged("deferred") and flusher_free(queue), "the delivery to defer the alert")
        [message] = queued_ids(queue)
        return message

    def restored_loosely(self, queue, port):
        """Root queues an alert, and its queue comes back from a careless
        restore: readable by all, the message folder open to all. The
        message's name and its folder."""
        message = self.queue_one(queue, port)
        folder = os.path.join(queue, message)
        os.chmod(queue, 0o755)
        os.chmod(folder, 0o777)
        return message, folder

    def logged(self, event):
        if not os.path.exists(self.log):
            return False
        with open(self.log) as f:
            return f"]: {event}: " in f.read()

    def config(self, queue, port, server="127.0.0.1", tls_ca=None):
        """Root's configuration: the server, the login and its password file."""
        password = os.path.join(self.base, "password")
        with open(password, "w") as f:
            f.write(PASSWORD + "\n")
        os.chmod(password, 0o600)
        path = os.path.join(self.base, "alertmail-send.conf")
        with open(path, "w") as f:
            f.write(f"server = {server}\nport = {port}\nuser = {USER}\npassword-file = {password}\n"
                    f"queue = {queue}\nlog = {self.log}\n" + (f"tls-ca = {tls_ca}\n" if tls_ca else ""))
        os.chmod(path, 0o600)
        return path

    def test_a_folder_of_hers_or_a_link_on_the_path_makes_root_refuse_the_queue_and_touch_nothing(self):
        # What a swapped path may lead to: a folder of root's whose entries
        # a queue's messages could be taken for (as /lib/modules/<version>).
        modules = os.path.join(self.base, "modules")
        for name in ("6.1.0-18-amd64", "12", ".new-1"):
            os.makedirs(os.path.join(modules, name))
        before = self.names(modules)
        # Her folder, named in root's queue path; and a sticky folder as /tmp
        # with a folder of hers in it.
        home = os.path.join(self.base, "home")
        sticky = os.path.join(self.base, "tmp")
        os.mkdir(home)
        os.mkdir(sticky)
        os.chmod(sticky, 0o1777)
        os.chown(home, self.user.uid, self.user.gid)
        self.assertTrue(self.user.do(lambda: os.mkdir(os.path.join(sticky, "alerts"))))
        self.assertTrue(self.user.do(lambda: os.symlink(modules, os.path.join(home, "queue"))))
        self.assertTrue(self.user.do(lambda: os.symlink(modules, os.path.join(sticky, "alerts", "queue"))))
        own = os.path.join(self.base, "own")
        os.mkdir(own, 0o755)
        os.symlink(modules, os.path.join(own, "queue"))  # even one root made: no link is followed
        for queue, refusal in ((os.path.join(home, "queue"), f"{home} is owned by another user (uid {self.user.uid})"),
                               (os.path.join(sticky, "alerts", "queue"), f"{sticky}/alerts lies in a folder others "
                                                                         f"may write into and is not this user's"),
                               (os.path.join(own, "queue"), f"{own}/queue is a symbolic link, which is not followed")):
            for command in ("--flush", "--list-queue"):
                with self.subTest(queue=queue, command=command):
                    result = run_send(command, "--queue", queue, "--log", self.log, timeout=QUICK)
                    self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                    self.assertIn(f"--queue {queue}: {refusal}", result.stderr)
                    self.assertEqual(self.names(modules), before)
        self.assertEqual(self.names(os.path.join(sticky, "alerts")), ["queue"])
        # Where the path is root's all the way, a folder holding other
        # things is no queue either.
        result = run_send("--flush", "--queue", modules, "--log", self.log, timeout=QUICK)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertRegex(result.stderr, rf'--queue {modules}: not a queue: it holds "[^"]+", which no queue holds')
        self.assertEqual(self.names(modules), before)

    def test_a_message_folder_she_may_write_is_set_aside_and_her_route_never_gets_the_password(self):
        with temporary_pki("alertmail-users-pki-") as (_, pki):
            with TlsSmtpServer(pki, mode="starttls", users={USER: PASSWORD}) as hers:
                queue = os.path.join(self.base, "queue")
                down = free_port()
                message, folder = self.restored_loosely(queue, down)

                # Her route, to her server, for root's user: a control file
                # of hers in place of root's (she may not read root's, but she
                # may put a file of hers in its place).
                with open(os.path.join(folder, "control")) as f:
                    text = f.read()
                text = re.sub(r"(?m)^server .*$", "server localhost", text)
                text = re.sub(r"(?m)^port .*$", f"port {hers.port}", text)
                text = re.sub(r"(?m)^tls .*$", "tls starttls", text)
                text = re.sub(r"(?m)^next-try .*$", "next-try 1", text).replace("\nend\n", "\nrevision 99\nend\n")

                def plant():
                    with open(os.path.join(folder, "hers"), "w") as f:
                        f.write(text)
                    os.rename(os.path.join(folder, "hers"), os.path.join(folder, "control"))
                self.assertTrue(self.user.do(plant))
                result = run_send("--config", self.config(queue, down, tls_ca=pki.ca), "--flush", timeout=QUICK)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("0 delivered, 0 deferred, 1 given up", result.stdout)
                self.assertEqual(hers.recorder.events, [])  # not even a connection
                with open(os.path.join(queue, "failed", message, "reason")) as f:
                    self.assertEqual(f.read(), "unsafe: its folder's mode is 0777, not 0700 (others may write "
                                               "into it)\n")
                with open(self.log) as f:
                    self.assertRegex(f.read(), rf'given up: .*queue-id="{message}" reason="unsafe: ')

    def test_a_route_with_roots_user_towards_her_server_gets_no_password(self):
        with temporary_pki("alertmail-users-pki-") as (_, pki):
            with TlsSmtpServer(pki, mode="starttls", users={USER: PASSWORD}) as hers:
                queue = os.path.join(self.base, "queue")
                configured = free_port()  # root's own server, down for now
                message = self.queue_one(queue, configured)
                # Now for her server, with root's user: a route of before the
                # configuration named another server, or one changed by hand.
                set_control(queue, message, server="localhost", port=hers.port, tls="starttls", next_try=1)
                result = run_send("--config", self.config(queue, configured, tls_ca=pki.ca), "--flush",
                                  timeout=QUICK)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("0 delivered, 1 deferred", result.stdout)
                self.assertEqual(hers.recorder.of("auth") + hers.recorder.of("auth-checked"), [])
                self.assertIn(f"no password for the user {USER} at localhost:{hers.port}: the one given is for "
                              f"127.0.0.1:{configured}", result.stdout)

    def test_a_fifo_she_puts_as_control_holds_neither_the_flush_nor_the_listing(self):
        queue = os.path.join(self.base, "queue")
        down = free_port()
        message, folder = self.restored_loosely(queue, down)

        def plant():
            os.rename(os.path.join(folder, "control"), os.path.join(folder, "old"))
            os.mkfifo(os.path.join(folder, "control"))
        self.assertTrue(self.user.do(plant))
        listing = run_send("--list-queue", "--queue", queue, timeout=QUICK)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        self.assertIn(f"{message}: unsafe: ", listing.stdout)
        flushed = run_send("--config", self.config(queue, down), "--flush", timeout=QUICK)
        self.assertEqual(flushed.returncode, 0, flushed.stderr)
        self.assertIn("1 given up", flushed.stdout)
        self.assertEqual(queued_ids(queue), [])
        self.assertEqual(self.names(os.path.join(queue, "failed")), [message])


if __name__ == "__main__":
    unittest.main()
