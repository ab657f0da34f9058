"""Script entries that make a test server fail on purpose, played alike by every test server:
  {"sleep": 2.5}       wait before answering (combines with the others)
  {"silence": true}    accept and never answer (until the server stops)
  {"status": 500}      an HTTP status other than 200, with a short text body

A server imports this module from its own folder (it is started as a script, so that folder leads
sys.path) and calls play() before it builds its usual answer.
"""

FAILURE_BODY = b"scripted failure"


def play(handler, entry, stopping):
    """Plays the faults of a script entry on handler's request.

    handler answers with answer(status, body, content_type); stopping is the server's event that is
    set when it stops, and cuts the waits short. True when the request is done with (answered with
    the scripted status, or left unanswered), False when the server is to answer it as usual.
    """
    if entry.get("sleep"):
        stopping.wait(float(entry["sleep"]))
    if entry.get("silence"):
        stopping.wait()
        handler.close_connection = True
        return True
    status = entry.get("status", 200)
    if status != 200:
        handler.answer(status, FAILURE_BODY, "text/plain")
        return True
    return False
