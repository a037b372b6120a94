"""The exceptions of psdfilter, one for each class of failure that the host
library tells apart (host/result.h: FailureClass)."""

class Error(OSError):
    """A PSD file could not be read or written (an OSError, as Pillow's
    failures to read an image are).

    str(error) is the host's message, beginning with the file's name.
    Attributes: ``path``, the file; ``code``, the result code of the module
    or the host (psdfilter.h, host/result.h); ``operation``, "info", "load"
    or "save".
    """

    def __init__(self, message, path=None, code=None, operation=None):
        super().__init__(message)
        self.path = path
        self.code = code
        self.operation = operation


class OpenError(Error):
    """The file could not be opened; ``errno`` says why (0 when unknown)."""

    def __init__(self, message, path=None, code=None, operation=None, errno=0):
        super().__init__(message, path, code, operation)
        self.errno = errno


class NotPSDError(Error):
    """The file is not a PSD file (bad signature or version, or too short)."""


class UnsupportedModeError(Error):
    """The colour mode, depth or channel count is one the module does not read."""


class TruncatedError(Error):
    """The file ends early, or it is damaged: sections whose lengths do not
    fit, run-length rows that do not decode."""


class NoCompositeError(Error):
    """The file was saved without a real composite image, only its layers,
    which are not rendered; read(path, allow_no_composite=True) gives the
    placeholder the file stores instead."""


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
    that failed (0 when none is known)."""
    cls = _BY_CLASS.get(failure, Error)
    if cls is OpenError:
        return OpenError(message, path, code, operation, error_number)
    return cls(message, path, code, operation)
