"""What the HTTP fakes share: a threaded server on which a client hanging up early (a cancelled
stream, a killed request) is part of the test, not an error to print."""
import sys
from http.server import ThreadingHTTPServer


class QuietServer(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            super().handle_error(request, client_address)
