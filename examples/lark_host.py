#!/usr/bin/env python3
"""A small host for lark: starts `lark poll <agent> listen`, reads its events, joins the
parts of long events, decodes them and reacts.

Each event is written to standard output as one JSON object per line (every non-ASCII
character escaped, so control characters a sender put into a message cannot reach a
terminal). A message whose text is "ping" is answered with "pong" through `lark send`.
The host ends when the listener ends, with the listener's exit status.

    lark_host.py <agent-id> [-- <lark command>]

The lark command defaults to `lark`; give a path, or a runner and a path
(`-- wine lark.exe`), to use another. See doc/events.md for the format read here.
"""
import json
import re
import subprocess
import sys

PART = re.compile(r'<EVENT-PART seq="(\d+)/(\d+)" id="([0-9a-f]{8})"(?: ([^>]*))?>(.*)</EVENT-PART>', re.S)
EVENT = re.compile(r"<EVENT ([^>]*)>(.*)</EVENT>", re.S)
ATTRIBUTE = re.compile(r'([A-Za-z][A-Za-z0-9_-]*)="([^"]*)"')
PULSE_TRIGGER = re.compile(r"PULSE_TRIGGER \((.*)\)")


def decode(text):
    """Undoes the listener's escapes. <br> first: a literal "<br>" was sent as "&lt;br&gt;"."""
    text = text.replace("<br>", "\n")
    for entity, char in (("&lt;", "<"), ("&gt;", ">"), ("&quot;", '"'), ("&amp;", "&")):
        text = text.replace(entity, char)
    return text


def parse_event(line):
    """The event of a whole block as a dict of its decoded attributes and "body", or None."""
    match = EVENT.fullmatch(line)
    if not match:
        return None
    event = {name: decode(value) for name, value in ATTRIBUTE.findall(match.group(1))}
    event["body"] = decode(match.group(2))
    return event


class PartJoiner:
    """Collects EVENT-PART lines. The parts of one event come in order and together, so a
    part 1 starts afresh and anything that does not continue the event in hand is dropped."""

    def __init__(self):
        self.pending = None  # (id, count, attributes, chunks)

    def add(self, seq, count, part_id, attributes, chunk):
        """The whole event text once its last part is in, else None."""
        if seq == 1:
            self.pending = (part_id, count, attributes or "", [chunk])
        elif self.pending and self.pending[0] == part_id and self.pending[1] == count \
                and len(self.pending[3]) == seq - 1:
            self.pending[3].append(chunk)
        else:
            self.pending = None
            return None
        part_id, count, attributes, chunks = self.pending
        if len(chunks) < count:
            return None
        self.pending = None
        # Chunks are cut from the escaped body and may split an escape: join, then decode.
        return "<EVENT " + attributes + ">" + "".join(chunks) + "</EVENT>"


def report(record):
    sys.stdout.write(json.dumps(record, ensure_ascii=True) + "\n")
    sys.stdout.flush()


def react(event, agent, lark):
    if event.get("type") == "msg" and event.get("from") and event["body"] == "ping":
        # An argument vector, never a shell: the sender id is outside input.
        subprocess.run(lark + ["send", "-q", "--from", agent, "--", event["from"], "pong"], check=False)


def main(argv):
    if "--" in argv:
        cut = argv.index("--")
        args, lark = argv[:cut], argv[cut + 1:]
    else:
        args, lark = argv, ["lark"]
    if len(args) != 1 or not lark:
        sys.stderr.write(__doc__)
        return 64
    agent = args[0]
    listener = subprocess.Popen(lark + ["poll", agent, "listen", "--color=never"], stdout=subprocess.PIPE)
    joiner = PartJoiner()
    # Bytes, split at LF only: a CR inside a message is part of its text.
    for raw in listener.stdout:
        line = raw.rstrip(b"\n").decode("utf-8", errors="replace")
        part = PART.fullmatch(line)
        if part:
            line = joiner.add(int(part.group(1)), int(part.group(2)), part.group(3), part.group(4), part.group(5))
            if line is None:
                continue
        event = parse_event(line)
        if event:
            report(event)
            react(event, agent, lark)
            continue
        trigger = PULSE_TRIGGER.fullmatch(line)
        if trigger:
            report({"type": "pulse_trigger", "at": trigger.group(1)})
            continue
        # The rest of a passed-through block that held a raw line feed, or anything else.
        report({"type": "unparsed", "line": line})
    return listener.wait()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
