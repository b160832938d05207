"""What a fake service hands back for one request: an HTTP answer, or a hang-up."""

import dataclasses


@dataclasses.dataclass
class Answer:
    Status: int
    Body: bytes
    ContentType: str = "text/plain; charset=utf-8"
    # Gzip the body when the client accepts it, as the real API's front end does.
    Compressible: bool = False
    # (name, value) pairs sent besides the ones every answer gets (a Location, say).
    Headers: list = dataclasses.field(default_factory=list)


# Returned instead of an Answer: close the connection without a byte of answer.
CLOSE = None

REASONS = {200: "OK", 307: "Temporary Redirect", 400: "Bad Request", 404: "Not Found", 500: "Internal Server Error"}
