"""What the HTTP fakes share: a threaded server on which a client hanging up early (a cancelled
stream, a killed request) is part of the test, not an error to print."""
import sys
from http.server import ThreadingHTTPServer


class QuietServer(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            super().handle_error(request, client_address)


def send_endless(handler, content_type="application/octet-stream"):
    """Answers 200 without a length, then a body without end, until the client hangs up."""
    handler.send_response(200)
    handler.send_header("Content-Type", content_type)
    handler.send_header("Connection", "close")
    handler.end_headers()
    handler.close_connection = True
    piece = b" " * 65536
    try:
        while True:
            handler.wfile.write(piece)
    except OSError:  # the client hung up, as it should
        pass
