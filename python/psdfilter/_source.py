"""Where the module reads a file from and writes one to.

The module opens files by name. A path is opened here first, once, without
blocking (a FIFO with no writer does not hold the call in open()); a regular
file is then handed to the module as /proc/self/fd/N of that descriptor, so
that the module reads the very file that was opened whatever happens to its
name. Anything else (a FIFO, a pipe, a character device, a socket, a file
object without a file of its own, a file object not at its start) is copied
into an unnamed file that the host library makes (memfd_create, else
O_TMPFILE in the temporary folder; never a named file) and that the module
reads the same way, as psdtool copies such an input: only the header of
what is no PSD file, and a refusal (UnsupportedModeError, the host's
kHostInputTooLarge) of one that goes on past 2 GiB. The copying waits
in poll(), where Ctrl-C is raised as in any Python call, and a FIFO that no
writer opens within WRITER_WAIT seconds is refused with an OpenError that is
also a TimeoutError.
"""
import errno
import io
import os
import select
import stat
import time

from psdfilter import _psdfilter
from psdfilter._errors import Error, OpenError, WriteError, make_error, with_errno

# How long a FIFO with no writer is waited for, in seconds.
WRITER_WAIT = 10.0
_CHUNK = 1 << 20


def path_bytes(path):
    """A path as os.open takes it (str, bytes or os.PathLike), as bytes; an
    embedded NUL is a ValueError, as for Python's open()."""
    try:
        name = os.fsencode(path)
    except TypeError:
        raise TypeError(f"expected a path (str, bytes or os.PathLike) or a binary file object, "
                        f"not {type(path).__name__}") from None
    if b"\0" in name:
        raise ValueError("embedded null byte")
    return name


def is_path(target):
    return isinstance(target, (str, bytes, os.PathLike))


def _file_name(obj):
    """A file object's name as a message shows it, or None."""
    name = getattr(obj, "name", None)
    if isinstance(name, (str, bytes)) and name:
        return os.fsdecode(name)
    return None


def _fd_path(fd):
    return f"/proc/self/fd/{fd}"


def _reopenable(fd):
    """The name (/proc/self/fd/N) by which the regular file open at fd is
    opened again, checked by the host library to reach it; None when none
    does."""
    return _psdfilter.reopenable_path(fd) or None


def unnamed_file():
    """A new empty file with no name, read and written by descriptor: the
    host library's (memfd_create, else O_TMPFILE in the temporary folder;
    never a named file)."""
    return _psdfilter.unnamed_file()


def _write_all(fd, data):
    view = memoryview(data)
    while view:
        n = os.write(fd, view)
        view = view[n:]


class _Held:
    """What holds a descriptor (None when it holds none): closed by close(),
    at the end of a with statement, or when dropped."""

    _fd = None

    def close(self):
        if self._fd is not None:
            os.close(self._fd)
        self._fd = None

    __del__ = close

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Source(_Held):
    """A file for the module to read: name is what the module opens,
    shown the name that messages give (None for a file object without
    one). Close it (or use it in a with statement) once the module has
    opened the file; it closes itself when dropped."""

    def __init__(self, name, shown, fd):
        self.name = name
        self.shown = shown
        self._fd = fd


def _open_failure(shown, error, operation):
    message = f"{shown}: cannot open ({error.strerror or error})"
    cls = with_errno(OpenError, error.errno)
    return cls(message, shown, None, operation, error.errno)


def open_source(source, operation):
    """The Source for a path or a binary file object."""
    if is_path(source):
        return _open_path(source, operation)
    if not hasattr(source, "read"):
        raise TypeError(f"expected a path (str, bytes or os.PathLike) or a binary file object, "
                        f"not {type(source).__name__}")
    return _open_object(source, operation)


def _open_path(path, operation):
    name = path_bytes(path)
    shown = os.fsdecode(name)
    flags = os.O_RDONLY | os.O_CLOEXEC | os.O_NOCTTY | os.O_NONBLOCK
    try:
        fd = os.open(name, flags)
    except OSError as e:
        raise _open_failure(shown, e, operation) from None
    try:
        st = os.fstat(fd)
        if stat.S_ISDIR(st.st_mode):
            raise _open_failure(shown, IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR)),
                                operation)
        reopened = _reopenable(fd) if stat.S_ISREG(st.st_mode) else None
        if reopened is not None:
            return Source(reopened, shown, fd)
        copy = _copy_descriptor(fd, stat.S_ISFIFO(st.st_mode), shown, operation)
    except BaseException:
        os.close(fd)
        raise
    os.close(fd)
    return copy


def _copy_descriptor(fd, fifo, shown, operation):
    """What fd reads (non-blocking) to its end, in an unnamed file."""
    copy = _Copy(shown, operation)
    try:
        poller = select.poll()
        poller.register(fd, select.POLLIN)
        writer_seen = not fifo
        deadline = time.monotonic() + WRITER_WAIT
        while True:
            try:
                chunk = os.read(fd, _CHUNK)
            except BlockingIOError:
                writer_seen = True  # a writer is there; its data is not yet
                poller.poll()
                continue
            except OSError as e:
                raise Error(f"{shown}: cannot read ({e.strerror})", shown, None, operation,
                            e.errno) from None
            if chunk:
                writer_seen = True
                if not copy.add(chunk):
                    break
                continue
            if writer_seen:
                break
            # A FIFO that no writer has opened reads as empty; poll() waits
            # for one (and then reports its data, or that it went).
            left = deadline - time.monotonic()
            if left <= 0:
                raise with_errno(OpenError, errno.ETIMEDOUT)(
                    f"{shown}: cannot open (no writer opened the FIFO within "
                    f"{WRITER_WAIT:g} seconds)", shown, None, operation, errno.ETIMEDOUT)
            if poller.poll(max(1, int(left * 1000))):
                writer_seen = True
    except BaseException:
        copy.discard()
        raise
    return Source(_fd_path(copy.fd), shown, copy.fd)


class _Copy:
    """The bytes of a stream in an unnamed file, as psdtool copies one
    (host/files.h: InputCopy): the copy ends after the header's 26 bytes
    when they do not begin with the PSD signature (the module refuses the
    file from them), and a stream that goes on past LIMIT (2 GiB, past which
    the module reads nothing: its positions are 32-bit) is refused with the
    host's failure for it (kHostInputTooLarge, an UnsupportedModeError), so
    an endless device (/dev/zero) or pipe never fills the disk."""

    LIMIT = _psdfilter.INPUT_COPY_LIMIT
    HEADER = 26

    def __init__(self, shown, operation):
        self.shown = shown if shown is not None else "<file object>"
        self.operation = operation
        self.fd = unnamed_file()
        self.size = 0
        self.head = b""

    def _path(self):
        return None if self.shown == "<file object>" else self.shown

    def _too_large(self):
        code = _psdfilter.RESULT_CODES["kHostInputTooLarge"]
        message, failure = _psdfilter.result_failure(code)
        return make_error(code, self.operation, f"{self.shown}: {message}", self._path(), 0,
                          failure)

    def _not_psd(self):
        return len(self.head) == 4 and self.head != b"8BPS"

    def add(self, data):
        """Appends data; False once the copy is complete (the header of
        what is no PSD file)."""
        data = memoryview(data)
        if len(self.head) < 4:
            self.head += bytes(data[: 4 - len(self.head)])
        if self._not_psd():
            data = data[: max(0, self.HEADER - self.size)]
        if self.size + len(data) > self.LIMIT:
            raise self._too_large()
        try:
            _write_all(self.fd, data)
        except OSError as e:
            raise Error(f"{self.shown}: cannot copy the input to an unnamed file "
                        f"({e.strerror})", self._path(), None, self.operation, e.errno) from None
        self.size += len(data)
        return not (self._not_psd() and self.size >= self.HEADER)

    def discard(self):
        os.close(self.fd)


def _open_object(obj, operation):
    if isinstance(obj, io.TextIOBase):
        raise TypeError("expected a binary file object, not a text one")
    shown = _file_name(obj)
    start = None
    try:
        if obj.seekable():
            start = obj.tell()
    except (AttributeError, OSError, ValueError):
        start = None
    try:
        fd = obj.fileno()
    except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
        fd = None
    if fd is not None and start == 0:
        try:
            regular = stat.S_ISREG(os.fstat(fd).st_mode)
        except OSError:
            regular = False
        if regular:
            # A descriptor of its own: the object may be closed (and its
            # number reused) before the module opens the file.
            own = os.dup(fd)
            reopened = _reopenable(own)
            if reopened is not None:
                return Source(reopened, shown, own)
            os.close(own)
    copy = _Copy(shown, operation)
    try:
        whole = getattr(obj, "getbuffer", None)  # io.BytesIO: no copy in between
        if whole is not None and start is not None:
            with whole() as view:
                copy.add(view[start:])
        else:
            read_into = getattr(obj, "readinto", None)
            buffer = bytearray(_CHUNK)
            while True:
                if read_into is not None:
                    n = read_into(buffer)
                    data = None if n is None else memoryview(buffer)[:n]
                else:
                    data = obj.read(_CHUNK)
                    if isinstance(data, str):
                        raise TypeError("expected a binary file object, not a text one")
                if data is None:
                    raise BlockingIOError(11, "the file object has no data ready (non-blocking)")
                if not data or not copy.add(data):
                    break
        if start is not None:
            obj.seek(start)
    except BaseException:
        copy.discard()
        raise
    return Source(_fd_path(copy.fd), shown, copy.fd)


class Target(_Held):
    """Where the module writes: a path (name, moved into place by the
    binding) or an unnamed file whose bytes go to a file object after the
    save (direct)."""

    def __init__(self, target):
        self._obj = None
        self._fd = None
        if is_path(target):
            self.name = path_bytes(target)
            self.shown = os.fsdecode(self.name)
            self.direct = False
            return
        if isinstance(target, io.TextIOBase):
            raise TypeError("expected a binary file object, not a text one")
        if not hasattr(target, "write"):
            raise TypeError(f"expected a path (str, bytes or os.PathLike) or a binary file "
                            f"object, not {type(target).__name__}")
        self._obj = target
        self.shown = _file_name(target)
        self._fd = unnamed_file()
        self.name = os.fsencode(_fd_path(self._fd))
        self.direct = True

    def finish(self):
        """Copies the written file into the file object."""
        if self._obj is None:
            return
        os.lseek(self._fd, 0, os.SEEK_SET)
        while True:
            chunk = os.read(self._fd, _CHUNK)
            if not chunk:
                break
            try:
                view = memoryview(chunk)
                while view:
                    n = self._obj.write(view)
                    if n is None:
                        raise BlockingIOError(11, "the file object takes no data (non-blocking)")
                    view = view[n:]
            except TypeError:
                raise TypeError("expected a binary file object, not a text one") from None
            except OSError as e:
                if isinstance(e, Error):
                    raise
                shown = self.shown if self.shown is not None else "<file object>"
                raise with_errno(WriteError, e.errno)(
                    f"{shown}: cannot write ({e.strerror or e})", self.shown, None, "save",
                    e.errno) from None
