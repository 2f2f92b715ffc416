#!/usr/bin/env python3
"""Settings document reference from Python's xml.etree.

Reads an XML document (a file path as the argument) and prints its tree, one
line per element, depth first: two spaces per level, the name, each attribute
as " [name=value]" in document order, and " =value" when the element has a
value. The value is the text in front of the first child; text made only of
characters up to U+0020 with at least one below it (line breaks and
indentation, docs/settings-xml.md) is no value. Output is UTF-8.
"""
import sys
import xml.etree.ElementTree as ElementTree


def is_layout(text):
    return all(ord(c) <= 0x20 for c in text) and any(ord(c) < 0x20 for c in text)


def dump(element, depth, out):
    line = "  " * depth + element.tag
    for name, value in element.attrib.items():
        line += " [" + name + "=" + value + "]"
    text = element.text or ""
    if text and not is_layout(text):
        line += " =" + text
    out.append(line + "\n")
    for child in element:
        dump(child, depth + 1, out)


def tree(root):
    """The lines of the tree below root, as one text."""
    out = []
    dump(root, 0, out)
    return "".join(out)


def main():
    sys.stdout.buffer.write(tree(ElementTree.parse(sys.argv[1]).getroot()).encode("utf-8"))


if __name__ == "__main__":
    main()
