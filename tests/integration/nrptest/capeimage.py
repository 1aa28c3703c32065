"""Cape EEPROM images: a header, then records, each field fixed-width text."""

HEADER_MAGIC = b"NRP02\0"


def field(text, width, fill=b"\0"):
    data = text.encode() if isinstance(text, str) else text
    assert len(data) <= width, (text, width)
    return data + fill * (width - len(data))


def header(name="Test Cape", version="1.0", serial="SN-0042", magic=HEADER_MAGIC):
    return magic + field(name, 26) + field(version, 10) + field(serial, 16)


def record(type_, data=b"", path=None, length=None):
    """One record; `length` and `type_` may be given as raw text to break them."""
    data = data.encode() if isinstance(data, str) else data
    length_text = length if isinstance(length, (str, bytes)) else str(len(data) if length is None else length)
    type_text = type_ if isinstance(type_, (str, bytes)) else str(type_)
    out = field(length_text, 6, b" ") + field(type_text, 2, b" ")
    numeric_type = int(type_) if not isinstance(type_, (str, bytes)) else 99
    if path is not None or numeric_type < 50:
        out += field(path or "", 64)
    return out + data


def file_record(path, data, type_=0):
    return record(type_, data, path=path)


def key_record(key, value):
    return record(97, field(key, 12) + (value.encode() if isinstance(value, str) else value))


END = field("0", 6, b" ")


def image(*records, **header_fields):
    return header(**header_fields) + b"".join(records) + END
