"""The exceptions of psdfilter, one for each class of failure that the host
library tells apart (host/result.h: FailureClass)."""
import errno as _errno_names

class Error(OSError):
    """A PSD file could not be read or written (an OSError, as Pillow's
    failures to read an image are).

    str(error) is the host's message, beginning with the file's name.
    Attributes: ``path`` (also ``filename``), the file as it was named, None
    for a file object without a name; ``code``, the result code of the
    module or the host (psdfilter.h, host/result.h), None for a failure
    found before the module was called; ``operation``, "info", "load" or
    "save"; ``errno``, the system's reason when there is one, else None.
    A failure to open or create a file is also the matching built-in
    exception (FileNotFoundError, PermissionError, IsADirectoryError, ...),
    so that ``except FileNotFoundError`` catches it. Errors pickle with all
    of these, to cross between processes.
    """

    def __init__(self, message, path=None, code=None, operation=None, errno=None):
        super().__init__(message)
        self.errno = errno
        self.strerror = _strerror(errno)
        self.filename = path
        self.path = path
        self.code = code
        self.operation = operation

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        if "_builtin" not in cls.__dict__:
            cls._family = cls  # a class of its own, rebuilt as itself

    def __str__(self):
        return self.args[0] if self.args else ""

    def __reduce__(self):
        return (_rebuild, (self._family, str(self), self.path, self.code, self.operation,
                           self.errno), _extra_state(self))


Error._family = Error


def _strerror(number):
    if not number:
        return None
    import os
    return os.strerror(number)


def _extra_state(error):
    """Attributes set on the error beyond those its constructor takes."""
    state = {k: v for k, v in error.__dict__.items()
             if k not in ("path", "code", "operation")}
    return state or None


# The built-in exceptions that Python itself raises for these errno values
# (PEP 3151), which an open or create failure is as well.
_BUILTIN_FOR_ERRNO = {
    _errno_names.ENOENT: FileNotFoundError,
    _errno_names.EACCES: PermissionError,
    _errno_names.EPERM: PermissionError,
    _errno_names.EISDIR: IsADirectoryError,
    _errno_names.ENOTDIR: NotADirectoryError,
    _errno_names.EEXIST: FileExistsError,
    _errno_names.ETIMEDOUT: TimeoutError,
    _errno_names.EINTR: InterruptedError,
    _errno_names.EAGAIN: BlockingIOError,
}
_WITH_BUILTIN = {}


def with_errno(cls, number):
    """cls, or the subclass of cls and the built-in exception for errno
    (the same class every time), as Python's own open failures are."""
    builtin = _BUILTIN_FOR_ERRNO.get(number)
    if builtin is None:
        return cls
    key = (cls, builtin)
    if key not in _WITH_BUILTIN:
        # Named as cls, so that messages and tracebacks show psdfilter.OpenError.
        _WITH_BUILTIN[key] = type(cls.__name__, (cls, builtin),
                                  {"__module__": cls.__module__,
                                   "__qualname__": cls.__qualname__, "_builtin": builtin,
                                   "__doc__": cls.__doc__})
    return _WITH_BUILTIN[key]


def _rebuild(family, message, path, code, operation, number, state=None):
    """An error again from its pickled fields."""
    error = with_errno(family, number)(message, path, code, operation, number)
    if state:
        error.__dict__.update(state)
    return error


class OpenError(Error):
    """The file could not be opened; ``errno`` says why (None when unknown).
    Also FileNotFoundError, PermissionError, IsADirectoryError, ... as the
    errno says."""


class NotPSDError(Error):
    """The file is not a PSD file (bad signature or version, or too short)."""


class UnsupportedModeError(Error):
    """The colour mode, depth or channel count is one the module does not
    read; or the file is one the host does not read otherwise: ZIP-coded
    image data, a copied stream longer than 2 GiB."""


class TruncatedError(Error):
    """The file ends early, or it is damaged: sections whose lengths do not
    fit, run-length rows that do not decode."""


class NoCompositeError(Error):
    """The file was saved without a real composite image: raised by read()
    for one without layers to render it from, and by rows() and
    Document.composite(source="stored") for any such file;
    read(path, allow_no_composite=True) gives the placeholder the file
    stores instead."""


class WriteError(Error):
    """The output file could not be created, written or moved into place."""


# The host's class of a failure, by its name, to the exception raised for
# it; "out-of-memory" and "other" raise Error itself.
_BY_CLASS = {
    "not-psd": NotPSDError,
    "unsupported": UnsupportedModeError,
    "damaged": TruncatedError,
    "no-composite": NoCompositeError,
    "cannot-open": OpenError,
    "cannot-write": WriteError,
}


def make_error(code, operation, message, path, error_number, failure):
    """The exception for a failed call (used by the compiled part): failure
    is the host's class of the failure, error_number the errno of the call
    that failed (0 when none is known). message and path may come as bytes
    (a name need not be UTF-8): decoded as os.fsdecode does."""
    import os
    message = os.fsdecode(message)
    path = os.fsdecode(path) if path is not None else None
    number = error_number or None
    cls = _BY_CLASS.get(failure, Error)
    if cls in (OpenError, WriteError):
        cls = with_errno(cls, number)
    return cls(message, path, code, operation, number)


def renamed(error, old, new):
    """error as the same failure of the file named new (a str, or None for a
    file object without a name), where the module was given old (the
    /proc/self/fd name of an open file or an unnamed copy)."""
    message = str(error)
    shown = new if new is not None else "<file object>"
    if old is not None and message.startswith(old + ": "):
        message = shown + message[len(old):]
    copy = with_errno(error._family, error.errno)(message, new, error.code, error.operation,
                                                  error.errno)
    state = _extra_state(error)
    if state:
        copy.__dict__.update(state)
    return copy
