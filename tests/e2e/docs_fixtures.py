"""Fixture documents the document-view tests write themselves: PDF files from a PDF writer of a
few lines (text in a standard font that is not embedded, vector art, a Japanese text on a
predefined CMap), and slide decks from pptxgenjs."""

import os
import subprocess

SOURCE_DIR = os.environ.get("CORVANE_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def rc4(key, data):
    box = list(range(256))
    j = 0
    for i in range(256):
        j = (j + box[i] + key[i % len(key)]) % 256
        box[i], box[j] = box[j], box[i]
    out = bytearray()
    i = j = 0
    for byte in data:
        i = (i + 1) % 256
        j = (j + box[i]) % 256
        box[i], box[j] = box[j], box[i]
        out.append(byte ^ box[(box[i] + box[j]) % 256])
    return bytes(out)


# The standard security handler's padding (revision 2, 40-bit RC4).
PAD = bytes.fromhex("28BF4E5E4E758A4164004E56FFFA01082E2E00B6D0683E802F0CA9FE6453697A")


class Rc4Security:
    """Encrypts a document for a user password (and an owner password) as revision 2 of the
    standard security handler does."""

    def __init__(self, user, owner, file_id=b"corvane-fixture!"):
        import hashlib
        padded = lambda pw: (pw.encode("latin-1") + PAD)[:32]
        self.id = file_id
        self.owner_entry = rc4(hashlib.md5(padded(owner)).digest()[:5], padded(user))
        permissions = (-4).to_bytes(4, "little", signed=True)
        self.key = hashlib.md5(padded(user) + self.owner_entry + permissions + file_id).digest()[:5]
        self.user_entry = rc4(self.key, PAD)

    def encrypt(self, number, data):
        import hashlib
        key = hashlib.md5(self.key + number.to_bytes(3, "little") + b"\0\0").digest()[:10]
        return rc4(key, data)

    def trailer(self, encrypt_number):
        return (f"/Encrypt {encrypt_number} 0 R /ID [<{self.id.hex()}> <{self.id.hex()}>]",
                f"<< /Filter /Standard /V 1 /R 2 /O <{self.owner_entry.hex()}> /U <{self.user_entry.hex()}> /P -4 >>")


def pdf_document(page_streams, fonts, security=None):
    """A PDF with one page (US Letter) per content stream; `fonts` maps a resource name to the
    font's object, given as a function of the number of its first object (some fonts need more
    objects: they answer (dictionary, [further objects])."""
    objects = [None, None]  # 1: catalog, 2: page tree
    font_refs = {}
    for name, make in fonts.items():
        first = len(objects) + 1
        main, extra = make(first)
        objects.append(main)
        objects.extend(extra)
        font_refs[name] = first
    font_dict = " ".join(f"/{name} {num} 0 R" for name, num in font_refs.items())
    kids = []
    for stream in page_streams:
        data = stream.encode("latin-1") if isinstance(stream, str) else stream
        content_num = len(objects) + 1
        if security:
            data = security.encrypt(content_num, data)
        objects.append(b"<< /Length %d >>\nstream\n" % len(data) + data + b"\nendstream")
        page_num = len(objects) + 1
        objects.append(("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
                        f"/Resources << /Font << {font_dict} >> >> /Contents {content_num} 0 R >>").encode())
        kids.append(page_num)
    objects[0] = b"<< /Type /Catalog /Pages 2 0 R >>"
    objects[1] = ("<< /Type /Pages /Kids [%s] /Count %d >>" % (" ".join(f"{k} 0 R" for k in kids), len(kids))).encode()
    extra = ""
    if security:
        entry, dictionary = security.trailer(len(objects) + 1)
        objects.append(dictionary)
        extra = " " + entry
    out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + (body if isinstance(body, bytes) else body.encode()) + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root 1 0 R%s >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, extra.encode(), xref)
    return bytes(out)


def helvetica(_first):
    return "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>", []


def japanese_mincho(first):
    """A Type0 font on the predefined "UniJIS-UCS2-H" CMap, not embedded."""
    return (f"<< /Type /Font /Subtype /Type0 /BaseFont /HeiseiMin-W3 /Encoding /UniJIS-UCS2-H "
            f"/DescendantFonts [{first + 1} 0 R] >>",
            [f"<< /Type /Font /Subtype /CIDFontType0 /BaseFont /HeiseiMin-W3 "
             f"/CIDSystemInfo << /Registry (Adobe) /Ordering (Japan1) /Supplement 2 >> "
             f"/FontDescriptor {first + 2} 0 R /DW 1000 >>",
             "<< /Type /FontDescriptor /FontName /HeiseiMin-W3 /Flags 6 /FontBBox [-123 -257 1001 910] "
             "/ItalicAngle 0 /Ascent 859 /Descent -140 /CapHeight 769 /StemV 78 >>"])


def page_lines(number, total):
    return [f"Page {number} of {total}",
            f"The quick brown fox jumps over the lazy dog {number} times.",
            f"Column {number * 7} holds the value {number * number}.",
            "Vector art follows: lines, a filled box and a curve."]


def text_page(number, total):
    lines = page_lines(number, total)
    text = "BT /F1 14 Tf 72 720 Td 18 TL " + " ".join(f"({line}) Tj T*" for line in lines) + " ET\n"
    art = ("0.2 0.4 0.8 RG 2 w 72 600 m 540 600 l S "
           "0.9 0.3 0.2 rg 72 420 160 120 re f "
           f"0.1 0.6 0.3 RG 3 w 260 420 m 330 560 400 300 {460 + number % 60} 520 c S "
           "0 0 0 RG 1 w 72 380 m 540 380 l S\n")
    return text + art


def long_pdf(total=200):
    return pdf_document([text_page(n, total) for n in range(1, total + 1)], {"F1": helvetica})


def locked_pdf(user="open sesame", owner="owner secret"):
    return pdf_document([text_page(1, 1)], {"F1": helvetica}, Rc4Security(user, owner))


JAPANESE = "日本語のテキストです"


def cjk_pdf():
    hex_text = JAPANESE.encode("utf-16-be").hex().upper()
    stream = (f"BT /F2 28 Tf 72 700 Td <{hex_text}> Tj ET\n"
              "BT /F1 14 Tf 72 640 Td (Latin text beside it) Tj ET\n")
    return pdf_document([stream], {"F1": helvetica, "F2": japanese_mincho})


def write_deck(path, slides):
    """A .pptx written by pptxgenjs (the front-end's own copy of it): `slides` is a list of
    lists of text boxes."""
    script = (
        "import PptxGenJS from 'pptxgenjs';"
        "const [out, spec] = process.argv.slice(1);"
        "const pptx = new PptxGenJS();"
        "for (const texts of JSON.parse(spec)) {"
        "  const slide = pptx.addSlide();"
        "  texts.forEach((t, i) => slide.addText(t, { x: 0.7, y: 0.6 + i * 1.1, w: 8.5, h: 0.9, fontSize: 28 }));"
        "  slide.addShape(pptx.ShapeType.rect, { x: 6.5, y: 3.6, w: 2.5, h: 1.2, fill: { color: '3366CC' } });"
        "}"
        "await pptx.writeFile({ fileName: out });"
    )
    import json
    subprocess.run(["node", "--input-type=module", "-e", script, "--", path, json.dumps(slides)],
                   cwd=os.path.join(SOURCE_DIR, "frontend"), check=True, capture_output=True, timeout=120)
    if not os.path.exists(path):
        raise AssertionError(f"pptxgenjs wrote no {path}")
