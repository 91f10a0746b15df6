"""MP4 files built box by box: a valid AAC track's layout with sample tables that claim more
samples than the file holds, as a hostile upload would."""
import base64
import struct

# 184 bytes: a movie with one track and fragment defaults, then a fragment whose run claims
# 0x05550000 samples with no per-sample fields.
TRUN_184 = base64.b64decode(
    "AAACvW1vb3YAAAG/dHJhawAAAFx0a2hkAAAAAwAAAAAAAAAAAAAAAQAAAAAAAAAAAAAAAAAAACoqKioqKioqIFNUQVJUIFMD"
    "AQAAAdYqKioqKioqKgAAAAAAAAAAAAAAQAAAAP//AChtdmV4AAAAIHRyZXgAAAAAAAAAAQAAAAEAAAABAAAO/HRyYWYAAAAc"
    "dGZoZAACADgAAAABAAAEAAAAANQCAAAAAAAOxHRydW4DAQAABVUAAA==")


def box(kind, *payload):
    body = b"".join(payload)
    return struct.pack(">I", 8 + len(body)) + kind + body


def full(kind, version, flags, *payload):
    return box(kind, struct.pack(">I", version << 24 | flags), *payload)


def table(kind, rows, fmt):
    return full(kind, 0, 0, struct.pack(">I", len(rows)), *(struct.pack(fmt, *row) for row in rows))


def aac_entry(rate=44100, channels=1, after=b""):
    """An `mp4a` sample description with an AAC-LC decoder configuration, `after` its last box."""
    config = bytes([0x12, 0x08])  # AAC-LC, 44.1 kHz, mono
    decoder = (b"\x04" + bytes([13 + 2 + 2]) + b"\x40\x15" + b"\0\0\0" + struct.pack(">II", 0, 0) +
               b"\x05" + bytes([len(config)]) + config)
    descriptor = b"\x03" + bytes([3 + 2 + len(decoder) + 3]) + b"\0\x01\0" + decoder + b"\x06\x01\x02"
    esds = full(b"esds", 0, 0, descriptor)
    fields = (bytes(6) + struct.pack(">H", 1) + bytes(8) + struct.pack(">HHHH", channels, 16, 0, 0) +
              struct.pack(">I", rate << 16))
    return box(b"mp4a", fields, esds, after)


def tkhd(track_id=1):
    return full(b"tkhd", 0, 3, bytes(8), struct.pack(">I", track_id), bytes(68))


def track(stbl_tables, track_id=1, rate=44100, entries=None, edits=b""):
    """A sound track: `entries` are its sample descriptions (one AAC entry by default), `edits`
    boxes placed before its media (an `edts`)."""
    entries = [aac_entry(rate)] if entries is None else entries
    stsd = full(b"stsd", 0, 0, struct.pack(">I", len(entries)), *entries)
    mdhd = full(b"mdhd", 0, 0, bytes(8), struct.pack(">II", rate, 0), bytes(4))
    hdlr = full(b"hdlr", 0, 0, bytes(4), b"soun", bytes(12), b"\0")
    stbl = box(b"stbl", stsd, *stbl_tables)
    return box(b"trak", tkhd(track_id), edits, box(b"mdia", mdhd, hdlr, box(b"minf", box(b"smhd", bytes(8)), stbl)))


FTYP = box(b"ftyp", b"M4A \0\0\0\0M4A mp42isom")
# The media: 64 one-byte samples, right after the file type.
MDAT = box(b"mdat", bytes(64))
MEDIA_AT = len(FTYP) + 8


def movie(*tracks, extra=b""):
    mvhd = full(b"mvhd", 0, 0, bytes(8), struct.pack(">II", 1000, 0), bytes(80))
    return FTYP + MDAT + box(b"moov", mvhd, *tracks, extra)


def claiming(kind, samples, others=10):
    """A small file whose `kind` table claims `samples` samples of one byte, the other tables
    `others`: "stsz" (one constant size), "stts" (one run of times), "stsc" (one chunk holding
    them all), "ctts" (one run of offsets), "trun" (a fragment's run with the track's default
    sizes). With `samples` equal to `others` it is a valid file of that many 1,024-sample frames."""
    one = others
    tables = {
        "stts": table(b"stts", [(samples if kind == "stts" else one, 1024)], ">II"),
        "stsc": table(b"stsc", [(1, samples if kind == "stsc" else one, 1)], ">III"),
        "stsz": full(b"stsz", 0, 0, struct.pack(">II", 1, samples if kind == "stsz" else one)),
        "stco": table(b"stco", [(MEDIA_AT,)], ">I"),
    }
    if kind == "ctts":
        tables["ctts"] = table(b"ctts", [(samples, 0)], ">II")
    if kind == "trun":
        return fragmented(samples)
    return movie(track(list(tables.values())))


def fragmented(samples, tracks=1):
    """A fragmented file of `tracks` tracks, each with one fragment whose run claims `samples`
    samples of the track's default size (one byte) and duration."""
    empty = [table(b"stts", [], ">II"), table(b"stsc", [], ">III"), full(b"stsz", 0, 0, bytes(8)),
             table(b"stco", [], ">I")]
    ids = range(1, tracks + 1)
    mvex = box(b"mvex", *(full(b"trex", 0, 0, struct.pack(">IIIII", i, 1, 1024, 1, 0)) for i in ids))
    fragment = box(b"moof", full(b"mfhd", 0, 0, struct.pack(">I", 1)),
                   *(box(b"traf", full(b"tfhd", 0, 0x020000, struct.pack(">I", i)),
                         full(b"trun", 0, 0, struct.pack(">I", samples))) for i in ids))
    return movie(*(track(empty, track_id=i) for i in ids), extra=mvex) + fragment + MDAT


def frames(samples):
    """The sample tables of `samples` one-byte AAC frames of 1,024 samples, in one chunk at the
    media (past its 64 bytes a frame reads whatever follows)."""
    return [table(b"stts", [(samples, 1024)], ">II"), table(b"stsc", [(1, samples, 1)], ">III"),
            full(b"stsz", 0, 0, struct.pack(">II", 1, samples)), table(b"stco", [(MEDIA_AT,)], ">I")]


def header_only_tracks(tracks, fragments):
    """`tracks` tracks holding nothing but their headers, then `fragments` empty `moof` boxes:
    a few bytes each, for which the demuxer keeps an entry in every track's fragment index."""
    return movie(*(box(b"trak", tkhd(i)) for i in range(1, tracks + 1))) + box(b"moof") * fragments


def edited(samples, edits, rate=44100):
    """A track of `samples` frames whose edit list repeats the whole track `edits` times: the
    demuxer rebuilds its sample index once an edit. The edits' own bytes must make up the file
    size the frames claim."""
    whole = samples * 1024 * 1000 // rate  # in the movie's milliseconds
    elst = table(b"elst", [(whole, 0, 1 << 16)] * edits, ">IiI")
    return movie(track(frames(samples), edits=box(b"edts", elst)))


def empty_tracks(count):
    """A movie of `count` `trak` boxes of eight bytes each: a stream apiece to the demuxer."""
    return movie(box(b"trak") * count)


def wave_filled(boxes):
    """A valid track whose one sample description ends in `boxes` empty `wave` boxes, each a
    container that a reader may look into."""
    return movie(track(frames(10), entries=[aac_entry(after=box(b"wave") * boxes)]))


def described(entries, filler):
    """A valid track with `entries` AAC sample descriptions, each padded by `filler` bytes of
    empty `wave` boxes."""
    entry = aac_entry(after=box(b"wave") * (filler // 8))
    return movie(track(frames(10), entries=[entry] * entries))
