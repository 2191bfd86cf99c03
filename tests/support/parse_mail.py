#!/usr/bin/python3
"""Parses a stored message with Python's email package and prints a line-based summary.

    parse_mail.py FILE            the summary (below)
    parse_mail.py FILE --part N   the decoded bytes of part N, nothing else (line ends as received)
    parse_mail.py FILE --header NAME
                                  the value of header NAME as a mail reader shows it: unfolded,
                                  RFC 2047 encoded-words decoded, in UTF-8

Summary lines, in this order:
    header NAME: VALUE      each header of the top level, in order (CR and LF in a folded value
                            shown as \\r and \\n)
    part N TYPE filename=NAME encoding=CTE size=BYTES sha256=HEX
                            each part in walk order (0 is the message itself); for a multipart
                            part size and sha256 are "-"; filename and encoding "-" when absent
    defect N NAME           each defect that the parser found in part N
"""

import email
import email.policy
import hashlib
import sys


def escape(text):
    return str(text).replace("\r", "\\r").replace("\n", "\\n")


def main():
    if len(sys.argv) not in (2, 4) or (len(sys.argv) == 4 and sys.argv[2] not in ("--part",
                                                                            "--header")):
        print(__doc__, file=sys.stderr)
        return 2
    # From bytes, not from a binary file: the file reader would turn every CR LF, bare CR and bare
    # LF into one kind of line end, and a decoded text part would no longer show what was sent.
    with open(sys.argv[1], "rb") as f:
        message = email.message_from_bytes(f.read(), policy=email.policy.compat32)
    parts = list(message.walk())

    if len(sys.argv) == 4 and sys.argv[2] == "--header":
        with open(sys.argv[1], "rb") as f:
            reader = email.message_from_bytes(f.read(), policy=email.policy.default)
        value = reader[sys.argv[3]]
        if value is None:
            print("no such header: %s" % sys.argv[3], file=sys.stderr)
            return 1
        sys.stdout.buffer.write(str(value).encode("utf-8"))
        return 0

    if len(sys.argv) == 4:
        index = int(sys.argv[3])
        if index >= len(parts) or parts[index].is_multipart():
            print("no such leaf part: %d" % index, file=sys.stderr)
            return 1
        sys.stdout.buffer.write(parts[index].get_payload(decode=True) or b"")
        return 0

    out = []
    for name, value in message.items():
        out.append("header %s: %s" % (name, escape(value)))
    for index, part in enumerate(parts):
        filename = part.get_filename() or "-"
        encoding = part.get("Content-Transfer-Encoding", "-").strip()
        if part.is_multipart():
            size, digest = "-", "-"
        else:
            payload = part.get_payload(decode=True) or b""
            size, digest = str(len(payload)), hashlib.sha256(payload).hexdigest()
        out.append("part %d %s filename=%s encoding=%s size=%s sha256=%s"
                   % (index, part.get_content_type(), escape(filename), encoding, size, digest))
    for index, part in enumerate(parts):
        for defect in part.defects:
            out.append("defect %d %s" % (index, type(defect).__name__))
    sys.stdout.write("\n".join(out) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
