"""How the test tools end on bad input: one line on standard error and exit status 2, as for a
bad command line, never a traceback."""
import struct

# What bad input raises: a path that cannot be read or written, a number or a file that does
# not fit.
INPUT_ERRORS = (OSError, ValueError, struct.error)


def describe(error):
    """The error's text, with the path it concerns."""
    if isinstance(error, OSError) and error.strerror:
        paths = [path for path in (error.filename, error.filename2) if path is not None]
        return ": ".join([str(path) for path in paths] + [error.strerror])
    return str(error)


def run(parser, work, *args):
    """Calls work(*args) and returns its exit status; bad input ends the program as parser.error
    does, without the usage."""
    try:
        return work(*args)
    except INPUT_ERRORS as error:
        parser.exit(2, "%s: error: %s\n" % (parser.prog, describe(error)))
