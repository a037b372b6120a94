"""The exceptions of psdfilter and the choice among them for a result code."""

# The module's result codes (psdfilter.h) and the host's own (host/result.h)
# that a caller would tell apart.
_FLT_E_DECODE = 0
_FLT_E_SEEK = -4
_FLT_E_WRITE = -5
_FLT_E_READ = -7
_FLT_E_FORMAT = -9
_FLT_E_OPEN = -10
_FLT_E_COLOR_MODE = -12
_FLT_E_CREATE = -14
_HOST_UNSUPPORTED_LAYOUT = -1001
_HOST_BAD_ROW = -1003
_HOST_NO_COMPOSITE = -1010
_HOST_COMPRESSED_DATA = -1011
_HOST_BAD_FILE = -1012
_OUTPUT_FILE = -1102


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


def make_error(code, operation, message, path, open_errno, kind=""):
    """The exception for a failed call (used by the compiled part). kind is
    "not-psd" for a file too short for a PSD header, "unsupported" for image
    data coded in a way the module does not read, "no-composite" for a file
    saved without a composite image, else empty."""
    if kind == "no-composite" or code == _HOST_NO_COMPOSITE:
        return NoCompositeError(message, path, code, operation)
    if kind == "not-psd":
        return NotPSDError(message, path, code, operation)
    if kind == "unsupported":
        return UnsupportedModeError(message, path, code, operation)
    if code == _FLT_E_OPEN:
        return OpenError(message, path, code, operation, open_errno)
    if code == _FLT_E_FORMAT and operation == "info":
        return NotPSDError(message, path, code, operation)
    if code in (_FLT_E_COLOR_MODE, _HOST_UNSUPPORTED_LAYOUT, _HOST_COMPRESSED_DATA):
        return UnsupportedModeError(message, path, code, operation)
    if operation == "save" and code in (_FLT_E_CREATE, _FLT_E_WRITE, _OUTPUT_FILE):
        return WriteError(message, path, code, operation)
    if code in (_FLT_E_READ, _FLT_E_SEEK, _FLT_E_DECODE, _HOST_BAD_ROW, _HOST_BAD_FILE):
        return TruncatedError(message, path, code, operation)
    return Error(message, path, code, operation)
