#!/usr/bin/python3
"""What psdtool writes and how: whole outputs, temporaries, signals, fsync,
standard input and output, unreadable inputs and unwritable outputs.

Run as: output_test.py PSDTOOL SAMPLES CASE [BUILD]; see tool_support.py.
"""
import json
import os
import shutil
import stat
import resource
import subprocess
import sys
import time

from tool_support import (Skip, Unavailable, expect_failure, flat_grey_psd, hold_with_file_in,
                          killed_runs, need_pillow, ok, other_user, path, pattern_rgb, psd_head,
                          rose, run, signalled_stdin_run, unnamed_files_work)
import tool_support

# Set by tool_support.main before a case runs.
PSDTOOL = SAMPLES = WORK = BUILD = None


def case_output():
    """Outputs appear whole or not at all: a failed run keeps an existing file
    as it was, and a new file gets the mode the umask gives."""
    Image = need_pillow()
    target = path("kept.psd")
    with open(target, "wb") as f:
        f.write(b"the old contents")
    os.chmod(target, 0o640)
    pattern_rgb(Image).save(path("many.png"))
    expect_failure(["frompng", path("many.png"), target, "--bits", "8"], 4, "more than 256")
    assert open(target, "rb").read() == b"the old contents"
    ok("frompng", path("many.png"), target)
    assert open(target, "rb").read(4) == b"8BPS"
    assert os.stat(target).st_mode & 0o777 == 0o640, oct(os.stat(target).st_mode)
    old = os.umask(0o027)
    try:
        ok("topng", rose(), path("new.png"))
    finally:
        os.umask(old)
    assert os.stat(path("new.png")).st_mode & 0o777 == 0o640, oct(os.stat(path("new.png")).st_mode)
    # A replaced file keeps its permission bits but never set-user-ID and the like.
    os.chmod(path("new.png"), 0o4755)
    ok("topng", rose(), path("new.png"))
    assert os.stat(path("new.png")).st_mode & 0o7777 == 0o755, oct(os.stat(path("new.png")).st_mode)
    # The longest file name a directory takes can be written.
    longest = path("a" * 251 + ".png")
    ok("topng", rose(), longest)
    os.remove(longest)
    assert sorted(os.listdir(WORK)) == ["kept.psd", "many.png", "new.png"], os.listdir(WORK)
    # A pipe named as the output is written into, not replaced by a file.
    # The reader is there before the run (psdtool does not wait for one);
    # the PNG fits in the pipe's buffer.
    fifo = path("fifo")
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    env = dict(os.environ, TMPDIR=WORK)
    rc, _, err = run("topng", rose(), fifo, env=env)
    got = read_all(reader)
    assert rc == 0, err
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)
    assert got == open(path("new.png"), "rb").read()
    os.remove(fifo)
    assert sorted(os.listdir(WORK)) == ["kept.psd", "many.png", "new.png"], os.listdir(WORK)
    # A reader that goes away early: the failure is reported and the
    # temporary copy in TMPDIR removed.
    big = Image.new("RGB", (1500, 1500))
    big.frombytes(bytes(range(256)) * (1500 * 1500 * 3 // 256) + bytes(1500 * 1500 * 3 % 256))
    big.save(path("big.png"))
    p = subprocess.Popen([PSDTOOL, "frompng", path("big.png"), "-"], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=env)
    p.stdout.read(10)
    p.stdout.close()
    err = p.stderr.read().decode()
    assert p.wait(timeout=60) == 4, err
    assert "stdout" in err, err
    os.remove(path("big.png"))
    assert sorted(os.listdir(WORK)) == ["kept.psd", "many.png", "new.png"], os.listdir(WORK)


def read_all(fd):
    """Everything waiting in the pipe open at fd (non-blocking), which is
    then closed."""
    got = b""
    while True:
        try:
            chunk = os.read(fd, 65536)
        except BlockingIOError:
            break
        if not chunk:
            break
        got += chunk
    os.close(fd)
    return got


def traced_target_calls(args, target, env=None):
    """The system calls of a psdtool run that name target or, relative to a
    folder's descriptor, its name, from strace; None where strace cannot trace
    here."""
    strace = shutil.which("strace")
    if strace is None or subprocess.run([strace, "-o", os.devnull, "true"],
                                        capture_output=True).returncode != 0:
        return None
    log = path("trace")
    env = dict(env or os.environ, ASAN_OPTIONS="detect_leaks=0")
    p = subprocess.run([strace, "-f", "-o", log, "-e", "trace=%file,%desc", PSDTOOL, *args],
                       capture_output=True, env=env)
    assert p.returncode == 0, p.stderr
    name = os.path.basename(target)
    calls = [line.split(None, 1)[1] for line in open(log)
             if f'"{target}"' in line or f'"{name}"' in line]
    everything = [line.split(None, 1)[1] for line in open(log)]
    os.remove(log)
    return calls, everything


def case_links():
    """A target that is a symbolic link to a regular file is replaced, the
    file it points to untouched; one to a pipe or device is written into; one
    to nothing is replaced. A pipe with no reader fails at once. Only a link
    is ever opened, without truncation; a file at the name is only replaced by
    rename, and a read-only one replaced as mv replaces it."""
    expected = ok("topng", rose(), "-")[0]
    victim = path("victim")
    with open(victim, "wb") as f:
        f.write(b"victim")
    os.chmod(victim, 0o600)
    link = path("link.png")
    old = os.umask(0o022)
    try:
        for target in (victim, path("nothing"), "/dev/null"):
            os.symlink(target, link)
            ok("topng", rose(), link)
            st = os.lstat(link)
            if target == "/dev/null":
                assert stat.S_ISLNK(st.st_mode), "a link to a device was replaced"
            else:
                assert stat.S_ISREG(st.st_mode) and st.st_mode & 0o777 == 0o644, \
                    (target, oct(st.st_mode))
                assert open(link, "rb").read() == expected, target
            os.remove(link)
    finally:
        os.umask(old)
    assert open(victim, "rb").read() == b"victim" and os.stat(victim).st_mode & 0o777 == 0o600
    # Through a link to a pipe: written into.
    fifo = path("fifo")
    os.mkfifo(fifo)
    os.symlink(fifo, link)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    rc, _, err = run("topng", rose(), link, env=dict(os.environ, TMPDIR=WORK))
    assert rc == 0 and read_all(reader) == expected, err
    assert os.path.islink(link) and stat.S_ISFIFO(os.stat(fifo).st_mode)
    # A pipe that nothing reads: status 4 at once, not a wait for a reader.
    for target in (fifo, link):
        start = time.time()
        expect_failure(["topng", rose(), target], 4,
                       f"{target}: cannot create (a pipe that nothing reads from)")
        assert time.time() - start < 30
    os.remove(link)
    os.remove(fifo)
    # /dev/stdout reaching a regular file: written into it as "-" is, from
    # where standard output stands, neither truncated nor replaced.
    out = path("stdout.png")
    with open(out, "wb") as f:
        f.write(b"head:")
        f.flush()
        p = subprocess.run([PSDTOOL, "topng", rose(), "/dev/stdout"], stdout=f,
                           stderr=subprocess.PIPE)
    assert p.returncode == 0, p.stderr
    assert open(out, "rb").read() == b"head:" + expected
    # A read-only file is replaced and keeps its mode.
    readonly = path("readonly.png")
    with open(readonly, "wb") as f:
        f.write(b"old")
    os.chmod(readonly, 0o444)
    ok("topng", rose(), readonly)
    assert open(readonly, "rb").read() == expected
    assert os.stat(readonly).st_mode & 0o777 == 0o444, oct(os.stat(readonly).st_mode)
    # What the run does with the target's name: a file there (or none) is
    # looked at without following and replaced by one rename, never opened; a
    # link is opened once, for writing, without O_CREAT or O_TRUNC, not
    # blocking. All of it relative to the folder, opened once by its path.
    os.symlink(victim, link)
    import re
    at_call = re.compile(r'^(\w+)\((\w+), "([^"]*)"(?:, (\w+), "([^"]*)")?')
    for target in (readonly, path("fresh.png"), link):
        traced = traced_target_calls(["topng", rose(), target], target)
        if traced is None:
            print("links: strace cannot trace here; the calls on the name are not checked",
                  file=sys.stderr)
            break
        everything = traced[1]
        folders = [c for c in everything if c.startswith(f'openat(AT_FDCWD, "{WORK}", ') and
                   "O_DIRECTORY" in c]
        assert len(folders) == 1, everything
        folder = folders[0].rsplit("= ", 1)[1].strip()
        name = os.path.basename(target)
        calls = [c for c in traced[0] if f'"{target}"' not in c]  # (the same-file check's stat)
        assert calls and all(at_call.match(c) and at_call.match(c)[2] == folder for c in calls), \
            (folder, calls)
        opens = [c for c in calls if c.startswith(("open", "creat"))]
        renames = [at_call.match(c) for c in calls if c.startswith("rename")]
        assert len(renames) == 1 and renames[0].group(4, 5) == (folder, name), calls
        changes = [c for c in calls if c.startswith(("unlink", "link", "truncate", "chmod",
                                                     "chown", "symlink", "mknod"))]
        assert not changes, calls
        # The unnamed file gets a fresh name beside the target, which the
        # rename moves: no placeholder made and removed, no moment without
        # the target's name.
        links = [c for c in everything if c.startswith("linkat(")]
        if links:
            fresh = links[0].split(",")[3].strip().strip('"')
            assert links[0].split(",")[2].strip() == folder, links
            assert renames[0].group(2, 3) == (folder, fresh), (links, renames)
            assert not [c for c in everything if c.startswith("unlink")], everything
        if target == link:
            assert len(opens) == 1 and "O_WRONLY" in opens[0] and "O_NONBLOCK" in opens[0] and \
                "O_CREAT" not in opens[0] and "O_TRUNC" not in opens[0], calls
        else:
            assert not opens, calls
    assert open(victim, "rb").read() == b"victim"


def locked_file(name):
    """A file at name held under an flock lock, as a live run holds its
    temporary files; returns the descriptor, which releases it when closed."""
    import fcntl
    fd = os.open(name, os.O_CREAT | os.O_RDWR, 0o600)
    fcntl.flock(fd, fcntl.LOCK_EX)
    return fd


def absent_pid():
    """A process ID that no process of this namespace has, as a run in
    another PID namespace or on another host looks from here."""
    pid = int(open("/proc/sys/kernel/pid_max").read()) - 1
    while os.path.exists(f"/proc/{pid}"):
        pid -= 1
    return pid


def case_stale():
    """A named temporary file is kept while a run holds its lock, whatever the
    process ID in its name says (a run in another PID namespace, or on another
    host sharing the folder), and removed by the next run for the same name
    once nothing holds it: outputs, copies of standard input and row files.
    Links and other users' files are left alone."""
    Image = need_pillow()
    pattern_rgb(Image).save(path("in.png"))
    pid = absent_pid()
    stale = [path(f".{n}.psdtool-{pid}-ABCDEF") for n in ("b.png", "psdtool-stdin",
                                                           "psdtool-rows", "c.psd")]
    victim = path("victim")
    with open(victim, "wb") as f:
        f.write(b"victim")
    planted_link = path(f".b.png.psdtool-{pid}-LINKED")
    os.symlink(victim, planted_link)
    runs = (["topng", rose(), path("b.png")], ["topng", "-", path("a.png")],
            ["frompng", path("in.png"), path("c.psd")])
    for env in (dict(os.environ, PSDTOOL_NAMED_TEMPORARIES="1", TMPDIR=WORK),
                dict(os.environ, TMPDIR=WORK)):
        held = [locked_file(n) for n in stale]
        for args in runs:
            rc, _, err = run(*args, stdin=open(rose(), "rb").read(), env=env)
            assert rc == 0, (args, err)
        assert all(os.path.exists(n) for n in stale), os.listdir(WORK)
        for fd in held:
            os.close(fd)
        for args in runs:
            rc, _, err = run(*args, stdin=open(rose(), "rb").read(), env=env)
            assert rc == 0, (args, err)
        assert not any(os.path.exists(n) for n in stale), os.listdir(WORK)
        assert os.path.islink(planted_link) and open(victim, "rb").read() == b"victim"
    if os.getuid() == 0:
        # Another user's file, unlocked, stays: it is not this run's to judge.
        theirs = path(f".b.png.psdtool-{pid}-THEIRS")
        open(theirs, "wb").close()
        os.chown(theirs, 65534, 65534)
        ok("topng", rose(), path("b.png"))
        assert os.path.exists(theirs)


SWAPPER = """
import os, sys
folder, target, stop = sys.argv[1:4]
sources = sys.argv[4:]
spare = os.path.join(folder, ".spare")
swaps = 0
while not os.path.exists(stop):
    for source in sources:
        try:
            os.remove(spare)
        except FileNotFoundError:
            pass
        os.symlink(source, spare)
        os.rename(spare, target)
        swaps += 1
        if swaps == 1:
            print("swapping", flush=True)
print(swaps)
"""


def beside_another_user():
    """For the cases run as root beside another user: (the command prefix
    that runs as that user, nobody; a function running Python code as
    nobody; a folder of the test's, "shared", that nobody owns and root may
    write in, where the kernel's protection of links does not apply)."""
    if os.getuid() != 0:
        raise Unavailable("needs root: a root run beside another user")
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        raise Skip("setpriv is missing (Debian package util-linux)")
    nobody = [setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups"]

    def as_nobody(code, *args):
        subprocess.run([*nobody, sys.executable, "-c", code, *args], check=True, cwd="/")

    os.chmod(WORK, 0o755)
    shared = path("shared")
    os.mkdir(shared, 0o755)
    os.chown(shared, 65534, 65534)
    return nobody, as_nobody, shared


def case_attack():
    """A root run writing into a folder that another user can write in (here
    one that user owns, where no kernel protection of links applies) cannot
    be made to write anywhere else: that user's link at the target (to a
    device) is replaced, not followed; the target swapped, between the run's
    look at it and its commit, for a symbolic link to a root-only file leaves
    that file untouched, and root's output never takes that user's file's
    mode. Then the swap replayed against whole runs, PSDTOOL_ATTACK_RUNS
    times (default 30), the outcomes counted."""
    nobody, as_nobody, shared = beside_another_user()
    python = sys.executable
    import signal

    victim = path("victim")
    with open(victim, "wb") as f:
        f.write(b"root's secret")
    os.chmod(victim, 0o600)
    target = os.path.join(shared, "out.png")
    big = path("big.psd")
    flat_grey_psd(big, 10000, 30000)
    swap = "import os, sys; os.symlink(sys.argv[1], sys.argv[2] + '~'); " \
           "os.rename(sys.argv[2] + '~', sys.argv[2])"
    old = os.umask(0o022)
    try:
        # (what the other user puts at the name first, what psdtool holds
        # open when the name is swapped, what the name must be afterwards)
        for first, holds, after in (("/dev/null", shared, "ours"), ("file", shared, "ours")):
            if first == "file":
                as_nobody("import os, sys; open(sys.argv[1], 'w').close(); "
                          "os.chmod(sys.argv[1], 0o777)", target)
            else:
                as_nobody("import os, sys; os.symlink(sys.argv[1], sys.argv[2])", first, target)
            p = subprocess.Popen([PSDTOOL, "topng", big, target], stdin=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
            # Held while its temporary file is open, not yet the target: the
            # swap comes between the run's look at the name and its commit
            # however slowly the other user's process starts.
            hold_with_file_in(p, holds, besides=(big, target))
            try:
                as_nobody(swap, victim, target)
            finally:
                os.kill(p.pid, signal.SIGCONT)
            err = p.stderr.read().decode()
            assert p.wait(timeout=120) == 0, err
            assert open(victim, "rb").read() == b"root's secret", f"{first}: victim written"
            assert os.stat(victim).st_mode & 0o7777 == 0o600
            st = os.lstat(target)
            if after == "link":
                assert stat.S_ISLNK(st.st_mode) and os.readlink(target) == victim, first
            else:
                assert stat.S_ISREG(st.st_mode) and st.st_uid == 0, first
                assert st.st_mode & 0o777 == 0o644, (first, oct(st.st_mode))
            os.remove(target)
        # Replayed: the other user swaps the name between links to a device
        # and to the victim as fast as it can while root runs convert into it.
        runs = int(os.environ.get("PSDTOOL_ATTACK_RUNS", "30"))
        stop = os.path.join(shared, "stop")
        swapper = subprocess.Popen([*nobody, python, "-c", SWAPPER, shared, target, stop,
                                    "/dev/null", victim], stdout=subprocess.PIPE, cwd="/")
        # The runs start once the other user swaps, however slowly its
        # process starts.
        assert swapper.stdout.readline() == b"swapping\n"
        outcomes = {}
        for _ in range(runs):
            rc, _, err = run("topng", rose(), target)
            kind = "replaced the name" if rc == 0 else err.strip().split(": ", 1)[-1]
            outcomes[kind] = outcomes.get(kind, 0) + 1
            assert open(victim, "rb").read() == b"root's secret", outcomes
            assert os.stat(victim).st_mode & 0o7777 == 0o600, outcomes
        as_nobody("import sys; open(sys.argv[1], 'w').close()", stop)
        swaps = int(swapper.communicate(timeout=60)[0])
    finally:
        os.umask(old)
    print(f"attack: {runs} root runs against {swaps} swaps, victim untouched; {outcomes}",
          file=sys.stderr)
    assert swaps > runs, swaps


def limited_files(size):
    """For subprocess's preexec_fn: files this process writes end at size
    bytes, and a write past that fails with EFBIG instead of raising
    SIGXFSZ: a full disk without a full disk."""
    import resource
    import signal

    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
    return limit


FOREIGN_WRITE = """
import sys
sys.path.insert(0, sys.argv[1])
import numpy, psdfilter
psdfilter.write(sys.argv[2], numpy.zeros((2, 3, 3), numpy.uint8))
"""


def case_foreign_links():
    """A symbolic link at the output name is followed to a device, pipe or
    socket only when it belongs to the running user or to root: another
    user's link, in a folder that user owns (where the kernel's protection of
    links does not apply), is replaced like any other name, by psdtool and by
    psdfilter.write run as root; root's own link is still written into."""
    _, as_nobody, shared = beside_another_user()
    fifo = os.path.join(shared, "fifo")
    as_nobody("import os, sys; os.mkfifo(sys.argv[1], 0o666)", fifo)
    expected = ok("topng", rose(), "-")[0]
    writers = [("psdtool", lambda t: run("topng", rose(), t))]
    cache = os.path.join(BUILD or "", "CMakeCache.txt")
    sanitized = os.path.exists(cache) and any(
        line.startswith("PSDFILTER_SANITIZE:") and line.strip().split("=", 1)[1]
        for line in open(cache))
    if sanitized:
        # The extension of a sanitized build loads only into an interpreter
        # with the sanitizer's runtime preloaded (the python.* tests do it).
        print("foreign_links: a sanitized build; psdfilter.write is checked in the plain one",
              file=sys.stderr)
    elif BUILD is not None and os.path.isdir(os.path.join(BUILD, "python", "psdfilter")):
        def write(t):
            p = subprocess.run([sys.executable, "-c", FOREIGN_WRITE,
                                os.path.join(BUILD, "python"), t], capture_output=True)
            return p.returncode, p.stdout, p.stderr.decode()
        writers.append(("psdfilter.write", write))
    else:
        print("foreign_links: no Python package in the build; psdtool only", file=sys.stderr)
    for who, write in writers:
        for device in ("/dev/null", fifo):
            target = os.path.join(shared, "out.png")
            as_nobody("import os, sys; os.symlink(sys.argv[1], sys.argv[2])", device, target)
            reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
            rc, _, err = write(target)
            assert rc == 0, (who, device, err)
            st = os.lstat(target)
            assert stat.S_ISREG(st.st_mode) and st.st_uid == 0, (who, device, oct(st.st_mode))
            assert read_all(reader) == b"", (who, device, "written into the pipe")
            if who == "psdtool":
                assert open(target, "rb").read() == expected, device
            else:
                assert open(target, "rb").read()[:4] == b"8BPS", device
            os.remove(target)
        # Root's own link in the same folder: written into.
        target = os.path.join(shared, "own.png")
        os.symlink(fifo, target)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        rc, _, err = write(target)
        assert rc == 0 and os.path.islink(target), (who, err)
        assert read_all(reader)[:4] in (b"\x89PNG", b"8BPS"), who
        os.remove(target)


def case_folder_swap():
    """The output folder is opened once: a folder of the output path swapped
    during a run (another user renames it away and puts a link to a
    root-only folder in its place) redirects nothing. The output, its
    temporary, link and rename stay in the folder the run opened, nothing
    appears in the root-only one; with unnamed and with named temporaries.
    Deterministic: the swap is made while the run, stopped, holds its
    temporary file open."""
    import signal
    nobody, as_nobody, shared = beside_another_user()
    private = path("private")
    os.mkdir(private, 0o700)
    big = path("big.psd")
    flat_grey_psd(big, 10000, 30000)
    expected_kinds = []
    for env in (dict(os.environ), dict(os.environ, PSDTOOL_NAMED_TEMPORARIES="1")):
        sub = os.path.join(shared, "sub")
        subprocess.run([*nobody, "mkdir", sub], check=True, cwd="/")
        target = os.path.join(sub, "out.png")
        p = subprocess.Popen([PSDTOOL, "topng", big, target], stderr=subprocess.PIPE, env=env)
        hold_with_file_in(p, sub, besides=(big, target))
        moved = os.path.join(shared, "moved")
        try:
            as_nobody("import os, sys; os.rename(sys.argv[1], sys.argv[2]); "
                      "os.symlink(sys.argv[3], sys.argv[1])", sub, moved, private)
        finally:
            os.kill(p.pid, signal.SIGCONT)
        err = p.stderr.read().decode()
        assert p.wait(timeout=120) == 0, err
        assert os.listdir(private) == [], os.listdir(private)
        assert os.listdir(moved) == ["out.png"], os.listdir(moved)
        with open(os.path.join(moved, "out.png"), "rb") as f:
            expected_kinds.append(f.read(8))
        shutil.rmtree(moved)
        os.remove(sub)
    assert expected_kinds == [b"\x89PNG\r\n\x1a\n"] * 2, expected_kinds


def small_disk(name, kib):
    """A tmpfs of kib KiB mounted at path(name), for a full disk; None where
    mounting is not allowed. The caller unmounts it (umount_disk)."""
    mount = shutil.which("mount")
    if mount is None or os.getuid() != 0:
        return None
    folder = path(name)
    os.mkdir(folder)
    p = subprocess.run([mount, "-t", "tmpfs", "-o", f"size={kib}k", "tmpfs", folder],
                       capture_output=True)
    return folder if p.returncode == 0 else None


def umount_disk(folder):
    subprocess.run(["umount", folder], check=True)


def case_full_disk():
    """A full disk is said with its reason, for one file and in a batch of
    files converted at once (where the PNG's compressing threads make the
    failing writes): "No space left on device", never a stale reason or
    none. A $TMPDIR that is missing or full is named with the reason."""
    disk = small_disk("disk", 256)
    if disk is None:
        raise Unavailable("needs root and a tmpfs mount for a full disk")
    try:
        # Incompressible grey (noise, raw): a PNG of about 480 KB.
        import random
        big = path("big.psd")
        with open(big, "wb") as f:
            f.write(psd_head(1, 8, 1, 800, 600, 0) + random.Random(7).randbytes(800 * 600))
        out = os.path.join(disk, "one.png")
        rc, _, err = run("topng", big, out)
        assert rc == 4 and f"{out}: cannot write PNG (" in err and \
            "No space left on device" in err, (rc, err)
        assert os.listdir(disk) == [], os.listdir(disk)
        copies = []
        for i in range(6):
            copies.append(path(f"b{i}.psd"))
            shutil.copy(big, copies[-1])
        for jobs in ("1", "4"):
            rc, _, err = run("topng", "-o", disk, "-j", jobs, "--level", "6", *copies)
            assert rc == 4, (jobs, rc, err)
            failures = [line for line in err.splitlines() if "cannot" in line]
            assert failures, err
            for line in failures:
                assert "No space left on device" in line, (jobs, line)
            assert "No such file or directory" not in err, err
        # Standard output's temporary in a $TMPDIR on the full disk, or one
        # that does not exist.
        for tmp, reason in ((disk, "No space left on device"),
                            (path("no-such-tmp"), "No such file or directory")):
            rc, _, err = run("topng", big, "-", env=dict(os.environ, TMPDIR=tmp))
            assert rc == 4 and f"{tmp} (the output for stdout): " in err and reason in err, \
                (tmp, rc, err)
            rc, _, err = run("topng", "-", path("x.png"), stdin=open(big, "rb").read(),
                             env=dict(os.environ, TMPDIR=tmp))
            assert rc == 4 and f"{tmp}: cannot write the copy of stdin (" in err and \
                reason in err, (tmp, rc, err)
    finally:
        umount_disk(disk)


def case_statuses():
    """A temporary file that cannot be written is status 4, naming its folder;
    the message carries the system's reason, for the PNG written too. A read
    that fails is said to fail, not taken for the end of the file. A folder
    sync that fails after the rename says that the file is complete."""
    Image = need_pillow()
    pattern_rgb(Image, 300, 200).save(path("in.png"))
    data = open(rose(), "rb").read()
    tmp = path("tmp")
    os.mkdir(tmp)
    env = dict(os.environ, TMPDIR=tmp)
    for args, stdin, message in [
            (["topng", "-", path("a.png")], data, f"{tmp}: cannot write the copy of stdin"),
            (["info", "-"], data, f"{tmp}: cannot write the copy of stdin"),
            (["frompng", path("in.png"), path("a.psd")], None,
             f"{WORK}: cannot store the decoded rows"),
            (["topng", rose(), path("a.png")], None, f"{path('a.png')}: cannot write PNG"),
            (["topng", rose(), "-"], None, f"{tmp} (the output for stdout): cannot write PNG"),
            (["frompng", path("in.png"), "-"], None, f"{tmp}: cannot store the decoded rows")]:
        p = subprocess.run([PSDTOOL, *args], input=stdin, capture_output=True, env=env,
                           preexec_fn=limited_files(4096))
        err = p.stderr.decode()
        assert p.returncode == 4 and f"psdtool: {message}" in err, (args, p.returncode, err)
        assert "File too large" in err, (args, err)
        assert sorted(os.listdir(WORK)) == ["in.png", "tmp"] and os.listdir(tmp) == [], \
            (args, os.listdir(WORK))
    strace = shutil.which("strace")
    if strace is None:
        raise Skip("strace is missing (Debian package strace)")
    if subprocess.run([strace, "-o", os.devnull, "true"], capture_output=True).returncode != 0:
        raise Unavailable("strace cannot trace here (ptrace not permitted)")
    untraced_leaks = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    # Every read of the input failing with EIO: reported as such, status 3.
    for args in (["info", rose()], ["topng", rose(), path("a.png")]):
        p = subprocess.run([strace, "-f", "-o", os.devnull, "-P", rose(), "-e", "trace=pread64",
                            "-e", "inject=pread64:error=EIO", PSDTOOL, *args],
                           capture_output=True, env=untraced_leaks)
        err = p.stderr.decode()
        assert p.returncode == 3 and f"{rose()}: cannot read (Input/output error)" in err, \
            (args, p.returncode, err)
    # The folder's fsync (the second) fails: status 4, but the target is the
    # whole new file, and the message says so.
    target = path("synced.png")
    p = subprocess.run([strace, "-f", "-o", os.devnull, "-e", "trace=fsync",
                        "-e", "inject=fsync:error=EIO:when=2", PSDTOOL, "topng", rose(), target],
                       capture_output=True, env=untraced_leaks)
    err = p.stderr.decode()
    assert p.returncode == 4, err
    assert f"{target}: complete, but its folder could not be synced (Input/output error): " \
           "the rename may not be on disk yet" in err, err
    assert open(target, "rb").read() == ok("topng", rose(), "-")[0]


def case_signal():
    """No run leaves a temporary file behind: SIGTERM removes named ones;
    after SIGKILL, unnamed ones never had a name and named ones are removed
    by the next run that makes a file in their folder."""
    import signal
    # Unnamed temporary files: nothing at all is left, even after SIGKILL.
    unnamed = unnamed_files_work(WORK)
    if unnamed:
        assert killed_runs(WORK) == [], os.listdir(WORK)
    else:
        print("signal: no O_TMPFILE here, so only named temporary files are tested",
              file=sys.stderr)
    # Named ones (as where the file system has no O_TMPFILE).
    named = dict(os.environ, PSDTOOL_NAMED_TEMPORARIES="1", TMPDIR=WORK)
    signalled_stdin_run(WORK, path("out.png"), signal.SIGTERM, named)
    assert [n for n in os.listdir(WORK) if n != "big.psd"] == [], os.listdir(WORK)
    left = killed_runs(WORK, env=named)
    for n in left:
        os.remove(path(n))
    assert len(left) == 2 and all(".psdtool-" in n for n in left), left
    assert any(n.startswith(".psdtool-stdin.psdtool-") for n in left), left
    assert any(n.startswith(".b.png.psdtool-") for n in left), left
    # A later run through standard input, and one for b.png, clear them,
    # with named temporary files or unnamed ones.
    for env in (named, dict(os.environ, TMPDIR=WORK)):
        left = killed_runs(WORK, env=named)
        assert len(left) == 2, left
        rc, _, err = run("topng", "-", path("a.png"), stdin=open(rose(), "rb").read(), env=env)
        assert rc == 0, err
        rc, _, err = run("topng", rose(), path("b.png"), env=env)
        assert rc == 0, err
        assert sorted(os.listdir(WORK)) == ["a.png", "b.png", "big.psd"], os.listdir(WORK)
        os.remove(path("a.png"))
        os.remove(path("b.png"))
    # The same as an unprivileged user, for whom linkat needs /proc: with a
    # psdtool and an input that user can reach.
    if os.getuid() != 0:
        return
    prefix, tool = other_user()
    source = path("rose.psd")
    shutil.copy(rose(), source)
    os.chmod(source, 0o644)
    shared = path("shared")
    os.mkdir(shared)
    os.chmod(shared, 0o777)
    if unnamed:
        assert killed_runs(shared, prefix, tool=tool) == [], os.listdir(shared)
    p = subprocess.run([*prefix, tool, "topng", source, os.path.join(shared, "c.png")],
                       capture_output=True, env=dict(os.environ, TMPDIR=shared))
    assert p.returncode == 0, p.stderr
    assert os.stat(os.path.join(shared, "c.png")).st_uid != 0
    assert sorted(n for n in os.listdir(shared) if n != "big.psd") == ["c.png"], \
        os.listdir(shared)
    # Named temporaries of an unprivileged run are cleared by it too.
    named = dict(named, TMPDIR=shared)
    left = killed_runs(shared, prefix, env=named, tool=tool)
    assert len([n for n in left if ".psdtool-" in n]) == 2, left
    for args in (["topng", source, os.path.join(shared, "b.png")],
                 ["topng", "-", os.path.join(shared, "a.png")]):
        p = subprocess.run([*prefix, tool, *args], capture_output=True, env=named,
                           stdin=open(rose(), "rb"))
        assert p.returncode == 0, p.stderr
    assert sorted(os.listdir(shared)) == ["a.png", "b.png", "big.psd", "c.png"], os.listdir(shared)

def case_durable():
    """The new file is on disk before it takes the target's name, and the
    rename is on disk before the run reports success: fsync of the file
    before the rename, of its folder after it. Not for a pipe."""
    strace = shutil.which("strace")
    if strace is None:
        raise Skip("strace is missing (Debian package strace)")
    if subprocess.run([strace, "-o", os.devnull, "true"], capture_output=True).returncode != 0:
        raise Unavailable("strace cannot trace here (ptrace not permitted)")
    log = path("trace")
    target = path("out.png")
    # LeakSanitizer (sanitizer builds) cannot run under ptrace.
    untraced_leaks = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    with open(target, "wb") as f:
        f.write(b"old")
    for command in (["topng", rose(), target], ["frompng", "-", path("out.psd")]):
        p = subprocess.run([strace, "-f", "-o", log, "-e",
                            "trace=fsync,rename,renameat,renameat2,openat,linkat",
                            PSDTOOL, *command], capture_output=True,
                           stdin=open(target, "rb"), env=untraced_leaks)
        assert p.returncode == 0, p.stderr
        calls = [line.split(None, 1)[1] for line in open(log) if "fsync" in line or
                 "rename" in line or ("openat" in line and "O_DIRECTORY" in line)]
        os.remove(log)
        fsyncs = [i for i, c in enumerate(calls) if c.startswith("fsync")]
        renames = [i for i, c in enumerate(calls) if c.startswith("rename")]
        assert len(renames) == 1 and len(fsyncs) == 2, calls
        assert fsyncs[0] < renames[0] < fsyncs[1], calls
        # The second is of the folder, the descriptor opened for it.
        folder = [c for c in calls if c.startswith(f'openat(AT_FDCWD, "{WORK}", ')]
        assert folder and calls[fsyncs[1]].startswith(
            f"fsync({folder[0].rsplit('= ', 1)[1].strip()})"), calls
    # Into a pipe: nothing to sync.
    p = subprocess.run([strace, "-f", "-o", log, "-e", "trace=fsync", PSDTOOL, "topng", rose(),
                        "-"], capture_output=True, env=untraced_leaks)
    assert p.returncode == 0 and p.stdout[:4] == b"\x89PNG", p.stderr
    assert "fsync" not in open(log).read()


def case_stdio():
    """- reads standard input and writes standard output."""
    Image = need_pillow()
    png, _ = ok("topng", "-", "-", stdin=open(rose(), "rb").read())
    ok("topng", rose(), path("rose.png"))
    assert png == open(path("rose.png"), "rb").read()
    psd, _ = ok("frompng", "-", "-", stdin=png)
    assert psd[:4] == b"8BPS"
    again, _ = ok("topng", "-", "-", stdin=psd)
    with open(path("again.png"), "wb") as f:
        f.write(again)
    assert Image.open(path("again.png")).tobytes() == Image.open(path("rose.png")).tobytes()
    # A named pipe, or a shell's <(...) (/dev/fd/N of a pipe), is read as
    # standard input is: topng and info work on it.
    import threading
    data = open(rose(), "rb").read()
    fifo = path("in.fifo")
    os.mkfifo(fifo)
    for args in (["topng", fifo, path("piped.png")], ["info", "--json", fifo]):
        writer = threading.Thread(target=lambda: open(fifo, "wb").write(data))
        writer.start()
        out, _ = ok(*args)
        writer.join(timeout=60)
        if args[0] == "topng":
            assert open(path("piped.png"), "rb").read() == png
        else:
            assert json.loads(out)[0]["width"] == 70, out
    read_end, write_end = os.pipe()
    os.write(write_end, data)
    os.close(write_end)
    p = subprocess.run([PSDTOOL, "topng", f"/dev/fd/{read_end}", "-"], pass_fds=(read_end,),
                       capture_output=True)
    os.close(read_end)
    assert p.returncode == 0 and p.stdout == png, p.stderr


def case_errors():
    missing = path("missing.psd")
    expect_failure(["topng", missing, path("x.png")], 3,
                   f"{missing}: cannot open (No such file or directory)")
    expect_failure(["info", missing], 3, f"{missing}: cannot open (No such file or directory)")
    expect_failure(["frompng", path("missing.png"), path("x.psd")], 3, "cannot open (No such file")
    text = path("notes.txt")
    with open(text, "w") as f:
        f.write("These are notes, not an image; long enough for a PSD header.\n")
    expect_failure(["topng", text, path("x.png")], 3,
                   f"{text}: not a PSD file (bad signature or version)")
    expect_failure(["info", text], 3, f"{text}: not a PSD file (bad signature or version)")
    expect_failure(["frompng", text, path("x.psd")], 3, f"{text}: not a PNG file")
    expect_failure(["frompng", WORK, path("x.psd")], 3, f"{WORK}: cannot open (Is a directory)")
    short = path("short.psd")
    with open(short, "wb") as f:
        f.write(open(rose(), "rb").read()[:20])
    expect_failure(["info", short], 3, f"{short}: not a PSD file (too short)")
    cut = path("cut.psd")
    with open(cut, "wb") as f:
        f.write(open(rose(), "rb").read()[:15000])
    expect_failure(["topng", cut, path("cut.png")], 3, f"{cut}: truncated inside the image data")
    assert not os.path.exists(path("cut.png"))
    # Wider than a PSD file can be: refused before anything is allocated.
    wide = path("wide.psd")
    with open(wide, "wb") as f:
        f.write(psd_head(1, 8, 1, 40000, 1, 0))
    expect_failure(["topng", wide, path("wide.png")], 3, f"{wide}: image too large")
    # A few bytes claiming 30000 x 30000 RGBA: refused as truncated without
    # the host allocating a 3.6 GB bitmap (the peak memory of the run shows it).
    claim = path("claim.psd")
    for coding in (0, 1):
        with open(claim, "wb") as f:
            f.write(psd_head(3, 8, 4, 30000, 30000, coding) + bytes(4000))
        expect_failure(["topng", claim, path("claim.png")], 3,
                       f"{claim}: truncated inside the image data")
        peak_kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        assert peak_kib < 200 * 1024, f"peak {peak_kib} KiB"
    os.remove(claim)
    # Unwritable outputs: a folder that does not exist, a name that is a folder.
    nowhere = path("no/such/dir/out.png")
    expect_failure(["topng", rose(), nowhere], 4, f"{nowhere}: cannot create (No such file")
    expect_failure(["frompng", text, path("no/such/dir/out.psd")], 3, "not a PNG file")
    folder = path("folder")
    os.mkdir(folder)
    expect_failure(["topng", rose(), folder], 4, f"{folder}: cannot create (Is a directory)")
    expect_failure(["topng", rose(), folder + "/"], 4, f"{folder}/: cannot create (Is a directory)")
    expect_failure(["topng", rose(), ""], 4, ": cannot create (No such file or directory)")
    assert os.listdir(folder) == [] and sorted(os.listdir(WORK)) == sorted(
        ["notes.txt", "short.psd", "cut.psd", "wide.psd", "folder"]), os.listdir(WORK)
    expect_failure(["--module", path("nothing.so"), "info", rose()], 5,
                   "cannot load the PSD module")
    env = dict(os.environ, PSDFILTER_MODULE=path("nothing.so"))
    rc, _, err = run("info", rose(), env=env)
    assert rc == 5 and "nothing.so" in err, (rc, err)


if __name__ == "__main__":
    sys.exit(tool_support.main(globals()))
