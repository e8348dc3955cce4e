"""Several users on one machine, for the black-box tests that run as root:
numeric user and group ids of this run's own and the names the case files
give them, files and folders made as theirs with ACLs and attributes, who
of them may open a file, and what a Windows build's probe says of one."""

import os
import stat
import struct
import subprocess

import harness

# Numeric user and group ids for the cases with several users, unique to this
# run (two suites at once never share one) and with no entry in the user
# database, so that nothing is left to remove.
ID_BASE = 3_000_000 + os.getpid() * 16
OWNER, MEMBER, READER, RUNNER, PEER = (ID_BASE + i for i in range(1, 6))
DEVS, DENY, ADMINS = (ID_BASE + i for i in range(6, 9))
# Each user's groups, its own first; PEER shares the runner's.
GROUPS = {OWNER: [OWNER], MEMBER: [MEMBER, DEVS], READER: [READER, DENY], RUNNER: [RUNNER], PEER: [PEER, RUNNER],
          harness.NOBODY: [harness.NOBODY], 0: [0]}
# The names the case files give them.
NAMES = {"root": 0, "nobody": harness.NOBODY, "owner": OWNER, "member": MEMBER, "reader": READER,
         "runner": RUNNER, "peer": PEER, "devs": DEVS, "deny": DENY, "admins": ADMINS}

READ, WRITE = os.O_RDONLY, os.O_WRONLY


def become(uid):
    os.setgroups(GROUPS[uid])
    os.setgid(GROUPS[uid][0])
    os.setuid(uid)


def as_user(uid):
    """A preexec function: the child runs as uid with its groups."""
    return lambda: become(uid)


def as_named(who):
    """A preexec function for a user's name, or REAL/EFFECTIVE names (the
    saved user id stays root's); None for root, and for other when the tests
    do not run as root."""
    if "/" in who:
        real, effective = (NAMES[n] for n in who.split("/"))

        def become_ids():
            if effective != 0:
                os.setgroups([])
                os.setresgid(*[GROUPS[effective][0]] * 3)
            os.setresuid(real, effective, 0)
        return become_ids
    if who == "other":
        who = "nobody" if os.geteuid() == 0 else "root"
    uid = NAMES[who]
    if uid == 0:
        return None
    return harness.drop_to_nobody if uid == harness.NOBODY else as_user(uid)


def owner_ids(owner):
    """(uid, gid) of USER or USER:GROUP; the group is the user's own unless
    given. The user other is one that file permissions apply to: nobody, or
    the tests' own user when they do not run as root."""
    if owner == "other":
        return (harness.NOBODY,) * 2 if os.geteuid() == 0 else (os.geteuid(), os.getegid())
    user, _, group = owner.partition(":")
    uid = NAMES[user] if user in NAMES else int(user)
    return uid, (NAMES[group] if group else GROUPS.get(uid, [uid])[0])


def acl_text(entries):
    """setfacl's text for the entries, the user and group names made numeric."""
    def entry(text):
        fields = text.split(":")
        if len(fields) == 3 and fields[1] in NAMES:
            fields[1] = str(NAMES[fields[1]])
        return ":".join(fields)
    return ",".join(entry(e) for e in entries.split(","))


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


def old_file(path, data, owner=None, mode=None, acl=None):
    """Makes path anew as an old header of owner (uid, gid) and mode, with
    acl added; an access ACL it got from its folder's default ACL is
    removed, since that is not the file's own."""
    if os.path.lexists(path):
        os.unlink(path)
    with open(path, "wb") as f:
        f.write(data)
    if access_acl(path) is not None:
        os.removexattr(path, "system.posix_acl_access")
    if owner:
        os.chown(path, *owner)
    if mode is not None:
        os.chmod(path, mode)
    if acl:
        subprocess.run(["setfacl", "-m", acl_text(acl), path], check=True)


def folder(path, owner=None, mode=None):
    os.makedirs(path, exist_ok=True)
    if owner:
        os.chown(path, *owner)
    if mode is not None:
        os.chmod(path, mode)


def setfacl(*options):
    subprocess.run(["setfacl"] + list(options), check=True)


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def attributes(path):
    return {name: os.getxattr(path, name) for name in os.listxattr(path)}


# cap_net_raw+ep (Linux's vfs_cap_data, revision 2).
CAPABILITY = ("security.capability", struct.pack("<5I", 0x02000001, 1 << 13, 0, 0, 0))


def fill_attributes(path):
    """User attributes after the ACL until the file's attribute space is
    full: on ext4, the inode's room and one block. Where there is more room
    than that, the loops end anyway."""
    os.setxattr(path, "user.b", b"8" * 8)
    for size in (100, 32, 8, 1):
        for i in range(200):
            try:
                os.setxattr(path, f"user.c{size}-{i}", b"x" * size)
            except OSError:
                break


def windows_security(args, path, *change):
    """Owner, group, DACL and attributes of a file as Windows shows them
    (GetFileSecurityW, GetFileAttributesW), from the Windows build's own
    probe under Wine; with change, the attributes to set instead."""
    folder_of, name = os.path.split(path)
    command = harness.tool_command(args)[:-1] + [args.probe] + (["attributes", name] + list(change) if change else
                                                                ["show", name])
    proc = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=folder_of,
                          timeout=harness.TIMEOUT)
    return proc.stdout.decode().split() if proc.returncode == 0 else f"the probe failed: {proc.stderr!r}"


def xattr(path, name):
    """The attribute's value, or None when the file has none of that name."""
    try:
        return os.getxattr(path, name)
    except OSError:
        return None


def access_acl(path):
    return xattr(path, "system.posix_acl_access")

