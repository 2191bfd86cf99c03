#!/usr/bin/python3
"""Reads a stored message as a mail reader shows it, with Python's email package (policy default,
which reports every defect it finds), and prints what it read, one line each:

    subject HEX                 the Subject as shown (encoded-words decoded), UTF-8, in hex
    part N type=TYPE charset=CHARSET filename=HEX text=HEX
                                each leaf part in walk order from 0: its content type, the charset
                                its header names ("-": none), its file name as get_filename() gives
                                it (UTF-8 in hex, "-": none), and its content decoded: a text part
                                as text in its charset (UTF-8 in hex), any other as its bytes
      ... meta=CHARSET shown=HEX metashown=HEX markup=N
                                for text/html also: the charset its <meta> names, the text inside
                                its <pre> block as an HTML parser gives it when the bytes are read
                                in the part's charset and in the meta's, and how many tags stand
                                inside that block
    defect N NAME               each defect found in leaf part N (or "message"), headers included

Run as read_mail.py FILE; read_mail.pl prints the same lines from Perl's MIME-tools.
"""

import email
import email.policy
import re
import sys
from html.parser import HTMLParser


class PreText(HTMLParser):
    """The text of the <pre> blocks of an HTML document, and the tags found inside them."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.depth = 0
        self.text = []
        self.markup = 0
        self.meta = "-"

    def handle_starttag(self, tag, attrs):
        if tag == "meta":
            found = re.search(r"charset=([^;\s]+)", dict(attrs).get("content", ""))
            if found:
                self.meta = found.group(1)
        if self.depth:
            self.markup += 1
        if tag == "pre":
            self.depth += 1

    def handle_endtag(self, tag):
        if tag == "pre" and self.depth:
            self.depth -= 1
        elif self.depth:
            self.markup += 1

    def handle_data(self, data):
        if self.depth:
            self.text.append(data)


def pre_text(html):
    reader = PreText()
    reader.feed(html)
    reader.close()
    return reader


def hexed(text):
    if text is None:
        return "-"
    return text.encode("utf-8", "surrogateescape").hex() if isinstance(text, str) else text.hex()


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1], "rb") as f:
        message = email.message_from_bytes(f.read(), policy=email.policy.default)
    out = ["subject " + hexed(str(message["subject"] or ""))]
    defects = [("message", d) for d in message.defects]
    for name, value in message.items():
        defects += [("message", d) for d in getattr(value, "defects", ())]
    leaves = [p for p in message.walk() if not p.is_multipart()]
    for index, part in enumerate(leaves):
        content = part.get_content()
        line = "part %d type=%s charset=%s filename=%s text=%s" % (
            index, part.get_content_type(), part.get_content_charset() or "-",
            hexed(part.get_filename()), hexed(content))
        if part.get_content_type() == "text/html":
            shown = pre_text(content)
            raw = part.get_payload(decode=True)
            try:
                in_meta = pre_text(raw.decode(shown.meta, "replace"))
                meta_text = "".join(in_meta.text)
            except LookupError:
                meta_text = None
            line += " meta=%s shown=%s metashown=%s markup=%d" % (
                shown.meta, hexed("".join(shown.text)), hexed(meta_text), shown.markup)
        out.append(line)
        if part is not message:
            defects += [(index, d) for d in part.defects]
            for name, value in part.items():
                defects += [(index, d) for d in getattr(value, "defects", ())]
    out += ["defect %s %s" % (where, type(d).__name__) for where, d in defects]
    sys.stdout.write("\n".join(out) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
