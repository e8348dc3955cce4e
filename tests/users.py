"""Several users on one machine, for the black-box tests that run as root:
numeric user and group ids of this run's own, files and folders made as
theirs with ACLs, and who of them may open a file."""

import os
import shutil
import subprocess

import harness

# Numeric user and group ids for the cases with several users, unique to this
# run (two suites at once never share one) and with no entry in the user
# database, so that nothing is left to remove.
ID_BASE = 3_000_000 + os.getpid() * 16
OWNER, MEMBER, READER, RUNNER, PEER = (ID_BASE + i for i in range(1, 6))
DEVS, DENY, ADMINS = (ID_BASE + i for i in range(6, 9))
# Each user's groups, its own first; PEER shares the runner's.
GROUPS = {OWNER: [OWNER], MEMBER: [MEMBER, DEVS], READER: [READER, DENY], RUNNER: [RUNNER], PEER: [PEER, RUNNER]}

READ, WRITE = os.O_RDONLY, os.O_WRONLY


def become(uid):
    os.setgroups(GROUPS[uid])
    os.setgid(GROUPS[uid][0])
    os.setuid(uid)


def as_user(uid):
    """A preexec function: the child runs as uid with its groups."""
    return lambda: become(uid)


def may_open(path, uid, access=READ):
    """Whether uid, with its groups, may open path for reading (or as
    access says)."""
    pid = os.fork()
    if pid == 0:
        try:
            become(uid)
            os.close(os.open(path, access | os.O_NONBLOCK))
            os._exit(0)
        except OSError:
            os._exit(1)
    return os.waitpid(pid, 0)[1] == 0


def rights(path, uids):
    """For each uid, whether it may open path for reading and for writing."""
    return {u: (may_open(path, u, READ), may_open(path, u, WRITE)) for u in uids}


def old_file(path, uid, gid, mode, acl=None, data=b"// an older header\n"):
    """Makes path anew as the old header; a folder's default ACL, set
    later, is not its own."""
    if os.path.lexists(path):
        os.unlink(path)
    with open(path, "wb") as f:
        f.write(data)
    subprocess.run(["setfacl", "-b", path], check=True)
    os.chown(path, uid, gid)
    os.chmod(path, mode)
    if acl:
        subprocess.run(["setfacl", "-m", acl, path], check=True)


def open_folder(path, uid, mode=0o755, gid=None):
    os.makedirs(path, exist_ok=True)
    os.chown(path, uid, GROUPS.get(uid, [uid])[0] if gid is None else gid)
    os.chmod(path, mode)


def multi_user(failures, what):
    if os.geteuid() == 0 and shutil.which("setfacl"):
        return True
    failures.unavailable(what, "root (to act as several users) and setfacl (Debian package acl) are needed")
    return False


def xattr(path, name):
    """The attribute's value, or None when the file has none of that name."""
    try:
        return os.getxattr(path, name)
    except OSError:
        return None


def access_acl(path):
    return xattr(path, "system.posix_acl_access")


def as_other_user(cwd):
    """A preexec function that drops root, so that file permissions apply, and
    gives cwd to that user; None when the tests do not run as root."""
    if os.geteuid() != 0:
        return None
    os.chown(cwd, harness.NOBODY, harness.NOBODY)
    return harness.drop_to_nobody
