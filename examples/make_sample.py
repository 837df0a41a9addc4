#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Generates the bundled sample: a minimal Blu-ray Movie that players play.

Four seconds of a 1920x1080, 24 frames/s H.264 test pattern in a BDMV tree:

  BDMV/index.bdmv          First Play and title 1, both movie object 0
  BDMV/MovieObject.bdmv    movie object 0: PlayPL 0
  BDMV/PLAYLIST/00000.mpls one play item over the whole clip, one entry mark
  BDMV/CLIPINF/00000.clpi  program, sequence and EP map of the clip
  BDMV/STREAM/00000.m2ts   the clip: 192-byte source packets, whole aligned units
  BDMV/BACKUP/...          copies of the four navigation files

ffmpeg (libx264) encodes the pattern once; everything else is this script,
Python's standard library only. The output is committed, so building the
project needs neither ffmpeg nor Python. Run it again only to change the
sample:

    python3 examples/make_sample.py [--out examples/sample]

The folders a Blu-ray tree has besides (AUXDATA, BDJO, JAR, META,
CERTIFICATE) stay empty; git keeps no empty folders, so the build adds them
(cmake/sample_tree.cmake).

Every multi-byte field of the navigation files is big-endian.
"""

import argparse
import pathlib
import struct
import subprocess
import sys

# ---------------------------------------------------------------------------
# What the stream holds

WIDTH, HEIGHT = 1920, 1080
FRAMES_PER_SECOND = 24
SECONDS = 4
GOP_FRAMES = 24  # one key frame (IDR) a second: one EP map entry each

# Clocks: the system clock of the transport stream runs at 27 MHz (arrival
# time stamps, PCR); presentation times at 90 kHz; the navigation files count
# in 45 kHz units (the 90 kHz time halved).
SYSTEM_HZ = 27_000_000
PTS_HZ = 90_000
FRAME_PTS = PTS_HZ // FRAMES_PER_SECOND  # 3,750: frames fall on whole 90 kHz ticks
assert FRAME_PTS * FRAMES_PER_SECOND == PTS_HZ

# Packets reach the decoder at a fixed rate while a frame is being sent: one
# byte every 27 ticks, 1,000,000 bytes a second. A frame starts to arrive at
# most DECODER_LEAD before its decoding time; the first one at time 0, so the
# first frame is presented at DECODER_LEAD.
RECORDING_RATE = 1_000_000  # bytes per second
BYTE_TICKS = SYSTEM_HZ // RECORDING_RATE
assert BYTE_TICKS * RECORDING_RATE == SYSTEM_HZ
DECODER_LEAD = SYSTEM_HZ // 2  # 0.5 s
FIRST_PTS = DECODER_LEAD // 300
PSI_INTERVAL = SYSTEM_HZ // 10  # PAT and PMT at least every 100 ms

PAT_PID = 0x0000
PMT_PID = 0x0100
VIDEO_PID = 0x1011  # the first primary video stream of a Blu-ray clip
NULL_PID = 0x1FFF
PROGRAM_NUMBER = 1

TS_PACKET = 188
SOURCE_PACKET = 192  # a 4-byte header (copy permission, arrival time) + a TS packet
ALIGNED_UNIT_PACKETS = 32  # players read 6,144-byte aligned units

# Coding values shared by the playlist and the clip information.
CODING_H264 = 0x1B
VIDEO_FORMAT_1080P = 6
FRAME_RATE_24 = 2
ASPECT_16_9 = 3

CLIP_NAME = "00000"


def encode_pattern():
    """The test pattern as an H.264 Annex B byte stream, from ffmpeg.

    No B-frames (decoding order is presentation order, so a frame's decoding
    time is its presentation time), an access unit delimiter before every
    frame, sequence and picture parameters repeated before every key frame.
    """
    x264 = ":".join([
        f"keyint={GOP_FRAMES}", f"min-keyint={GOP_FRAMES}", "scenecut=0", "bframes=0",
        "aud=1", "bluray-compat=1", "slices=4", "nal-hrd=vbr",
        "vbv-maxrate=15000", "vbv-bufsize=15000",
        "colorprim=bt709", "transfer=bt709", "colormatrix=bt709",
    ])
    command = [
        "ffmpeg", "-nostdin", "-v", "error",
        "-f", "lavfi",
        "-i", f"testsrc=size={WIDTH}x{HEIGHT}:rate={FRAMES_PER_SECOND}:duration={SECONDS}",
        "-c:v", "libx264", "-threads", "1", "-preset", "slow",
        "-profile:v", "high", "-level:v", "4.1", "-pix_fmt", "yuv420p", "-crf", "28",
        "-x264-params", x264,
        "-f", "h264", "-",
    ]
    try:
        result = subprocess.run(command, stdout=subprocess.PIPE, check=False)
    except FileNotFoundError:
        sys.exit("make_sample.py: ffmpeg not found; install it (Debian package ffmpeg)")
    if result.returncode != 0 or not result.stdout:
        sys.exit(f"make_sample.py: ffmpeg failed (exit status {result.returncode})")
    return result.stdout


def access_units(stream):
    """Splits an Annex B stream at its access unit delimiters.

    Gives (bytes, is_idr) for each access unit, in decoding order.
    """
    starts = []  # (offset of the start code, NAL unit type)
    at = stream.find(b"\x00\x00\x01")
    while at >= 0:
        begin = at - 1 if at > 0 and stream[at - 1] == 0 else at  # 4-byte start codes
        starts.append((begin, stream[at + 3] & 0x1F))
        at = stream.find(b"\x00\x00\x01", at + 3)
    delimiters = [begin for begin, kind in starts if kind == 9]
    if not delimiters or delimiters[0] != 0:
        sys.exit("make_sample.py: the encoded stream does not start with an access unit delimiter")
    units = []
    for i, begin in enumerate(delimiters):
        end = delimiters[i + 1] if i + 1 < len(delimiters) else len(stream)
        is_idr = any(kind == 5 for offset, kind in starts if begin <= offset < end)
        units.append((stream[begin:end], is_idr))
    return units


# ---------------------------------------------------------------------------
# The transport stream


def mpeg_crc32(data):
    """CRC-32 of the MPEG-2 sections: polynomial 0x04C11DB7, not reflected,
    initial value 0xFFFFFFFF, no final inversion."""
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if crc & 0x80000000 else (crc << 1) & 0xFFFFFFFF
    return crc


def psi_section(table_id, table_id_extension, body):
    """A long-form PSI section (version 0, current, section 0 of 0) with its CRC."""
    length = 5 + len(body) + 4  # from after section_length to the end of the CRC
    head = struct.pack(">BHHBBB", table_id, 0xB000 | length, table_id_extension, 0xC1, 0, 0)
    section = head + body
    return section + struct.pack(">I", mpeg_crc32(section))


def pat_section():
    return psi_section(0x00, 0, struct.pack(">HH", PROGRAM_NUMBER, 0xE000 | PMT_PID))


def pmt_section():
    # The registration descriptor "HDMV" marks the program as Blu-ray content.
    program_info = bytes([0x05, 4]) + b"HDMV"
    body = struct.pack(">HH", 0xE000 | VIDEO_PID, 0xF000 | len(program_info)) + program_info
    body += struct.pack(">BHH", CODING_H264, 0xE000 | VIDEO_PID, 0xF000)
    return psi_section(0x02, PROGRAM_NUMBER, body)


def timestamp_field(prefix, value):
    """A 33-bit PES time stamp in its 5-byte form with marker bits."""
    return bytes([
        (prefix << 4) | (((value >> 30) & 0x07) << 1) | 1,
        (value >> 22) & 0xFF,
        (((value >> 15) & 0x7F) << 1) | 1,
        (value >> 7) & 0xFF,
        ((value & 0x7F) << 1) | 1,
    ])


def pes_packet(access_unit, pts):
    """A video PES packet of one access unit: unbounded length (allowed for
    video in a transport stream), aligned, with its presentation time only
    (the decoding time equals it without B-frames)."""
    header = b"\x00\x00\x01\xE0" + struct.pack(">H", 0) + bytes([0x84, 0x80, 5]) + timestamp_field(0x2, pts)
    return header + access_unit


def pcr_field(pcr):
    base, extension = divmod(pcr, 300)
    value = (base << 15) | (0x3F << 9) | extension
    return value.to_bytes(6, "big")


class Multiplexer:
    """Lays source packets one after another, each stamped with its arrival
    time; the clock advances by one packet's transmission time per packet."""

    def __init__(self):
        self.packets = []  # 192-byte source packets
        self.clock = 0  # arrival time of the next packet, 27 MHz
        self.continuity = {}

    def wait_until(self, time):
        self.clock = max(self.clock, time)

    def _emit(self, pid, payload, unit_start, adaptation=b""):
        """One packet: adaptation field bytes (with their length byte) if any,
        then payload; the two fill exactly 184 bytes."""
        assert len(adaptation) + len(payload) == TS_PACKET - 4
        has_payload = len(payload) > 0
        counter = self.continuity.get(pid, 0)
        control = (0x20 if adaptation else 0) | (0x10 if has_payload else 0)
        header = struct.pack(">BHB", 0x47, (0x4000 if unit_start else 0) | pid, control | counter)
        if has_payload:
            self.continuity[pid] = (counter + 1) & 0x0F
        ats = self.clock & 0x3FFFFFFF  # copy permission bits 0: not protected
        self.packets.append(struct.pack(">I", ats) + header + adaptation + payload)
        self.clock += TS_PACKET * BYTE_TICKS

    @staticmethod
    def _adaptation(fields, total):
        """An adaptation field of exactly total bytes (length byte included):
        the flags and their fields, then stuffing."""
        if total == 1:
            return b"\x00"
        flags, data = fields if fields else (0x00, b"")
        body = bytes([flags]) + data
        return bytes([total - 1]) + body + b"\xFF" * (total - 1 - len(body))

    def send(self, pid, data, first_fields=None):
        """Sends data (a PES packet or a pointer field and section) starting
        in a new packet. first_fields: (flags, bytes) of the first packet's
        adaptation field. The last packet is filled up with stuffing."""
        offset = 0
        first = True
        while offset < len(data) or first:
            fields = first_fields if first else None
            needed = 0 if not fields else 2 + len(fields[1])
            room = TS_PACKET - 4 - needed
            chunk = data[offset:offset + room]
            total = TS_PACKET - 4 - len(chunk)
            adaptation = self._adaptation(fields, total) if total > 0 else b""
            self._emit(pid, chunk, first, adaptation)
            offset += len(chunk)
            first = False

    def send_section(self, pid, section):
        data = b"\x00" + section  # pointer field
        stuffed = data + b"\xFF" * (-len(data) % (TS_PACKET - 4))
        for at in range(0, len(stuffed), TS_PACKET - 4):
            self._emit(pid, stuffed[at:at + TS_PACKET - 4], at == 0)

    def pad_to_aligned_unit(self):
        while len(self.packets) % ALIGNED_UNIT_PACKETS:
            self._emit(NULL_PID, b"\xFF" * (TS_PACKET - 4), False)


class Clip:
    """The multiplexed clip and what its navigation files say about it."""

    def __init__(self, stream, entries, start_pts, end_pts):
        self.stream = stream  # the .m2ts bytes
        self.entries = entries  # EP map: (PTS, SPN, I_end_position_offset), one per key frame
        self.start_pts = start_pts  # 90 kHz: the first frame
        self.end_pts = end_pts  # 90 kHz: the end of the last frame

    @property
    def source_packets(self):
        return len(self.stream) // SOURCE_PACKET


def end_position_class(length):
    """How far the key frame reaches past its entry point, in the classes
    of the EP map (bytes from the first packet of the entry)."""
    for code, limit in enumerate([128, 256, 384, 576, 896, 1280], start=1):
        if length < limit * 1024:
            return code
    return 7


def multiplex(units):
    mux = Multiplexer()
    entries = []
    last_psi = -PSI_INTERVAL
    pts = FIRST_PTS
    for access_unit, is_idr in units:
        mux.wait_until(pts * 300 - DECODER_LEAD)
        # PAT and PMT before every key frame, so that an entry point is a
        # place where a player can start; and often enough in between.
        entry_spn = None
        if is_idr or mux.clock - last_psi >= PSI_INTERVAL - SYSTEM_HZ // FRAMES_PER_SECOND:
            entry_spn = len(mux.packets)
            last_psi = mux.clock
            mux.send_section(PAT_PID, pat_section())
            mux.send_section(PMT_PID, pmt_section())
        # The first packet of every frame carries the PCR: the time of the
        # byte that holds the last bit of the PCR base (byte 10 of the packet).
        pcr = mux.clock + 10 * BYTE_TICKS
        flags = 0x10 | (0x40 if is_idr else 0)  # PCR flag, random access indicator
        mux.send(VIDEO_PID, pes_packet(access_unit, pts), (flags, pcr_field(pcr)))
        if mux.clock > pts * 300:
            sys.exit(f"make_sample.py: the frame at PTS {pts} arrives after its decoding time")
        if is_idr:
            reach = (len(mux.packets) - entry_spn) * SOURCE_PACKET
            entries.append((pts, entry_spn, end_position_class(reach)))
        pts += FRAME_PTS
    mux.pad_to_aligned_unit()
    return Clip(b"".join(mux.packets), entries, FIRST_PTS, pts)


# ---------------------------------------------------------------------------
# Navigation files


def with_length(body):
    """A section: its 32-bit length (the bytes after the length field), then body."""
    return struct.pack(">I", len(body)) + body


def pad_words(data):
    """Padding up to a 16-bit word boundary: every section starts on one."""
    return data + b"\x00" * (len(data) % 2)


def index_bdmv():
    """index.bdmv: First Play and one title, both HDMV movie object 0; no top menu."""
    app_info = with_length(
        bytes([0x00, (VIDEO_FORMAT_1080P << 4) | FRAME_RATE_24]) + b"\x00" * 32)

    def hdmv_object(object_id):
        # object_type 1 (HDMV) and 30 reserved bits; playback_type 0 (movie),
        # 14 reserved bits, the movie object id, 32 reserved bits.
        return struct.pack(">IHHI", 0x40000000, 0x0000, object_id, 0)

    first_play = hdmv_object(0)
    top_menu = hdmv_object(0xFFFF)  # none
    title = hdmv_object(0)  # access type 0: selectable, shown
    indexes = with_length(first_play + top_menu + struct.pack(">H", 1) + title)
    indexes_start = 40 + len(app_info)
    header = b"INDX0200" + struct.pack(">II", indexes_start, 0) + b"\x00" * 24
    assert len(header) == 40 and indexes_start == 78
    return header + app_info + indexes


def movie_object_bdmv():
    """MovieObject.bdmv: one object of one command, PlayPL 0."""
    # resume_intention_flag 0, menu_call_mask 0, title_search_mask 0, 13 reserved bits.
    play_pl = bytes([0x22, 0x80, 0x00, 0x00]) + struct.pack(">II", 0, 0)  # branch group, play, immediate playlist 0
    movie_object = struct.pack(">HH", 0x0000, 1) + play_pl
    objects = with_length(struct.pack(">IH", 0, 1) + movie_object)
    header = b"MOBJ0200" + struct.pack(">I", 0) + b"\x00" * 28
    assert len(header) == 40
    return header + objects


def playlist_mpls(clip):
    """00000.mpls: one play item over the whole clip and one entry mark at its start."""
    in_time, out_time = clip.start_pts // 2, clip.end_pts // 2
    app_info = with_length(bytes([0x00, 0x01]) + b"\x00" * 2 + b"\x00" * 8 + b"\x00" * 2)  # sequential playback
    video_entry = bytes([9, 0x01]) + struct.pack(">H", VIDEO_PID) + b"\x00" * 6  # a stream of the main clip
    video_attributes = bytes([5, CODING_H264, (VIDEO_FORMAT_1080P << 4) | FRAME_RATE_24]) + b"\x00" * 3
    stn_body = b"\x00\x00" + bytes([1, 0, 0, 0, 0, 0, 0]) + b"\x00" * 5 + video_entry + video_attributes
    stn_table = struct.pack(">H", len(stn_body)) + stn_body
    play_item_body = (
        CLIP_NAME.encode() + b"M2TS"
        + struct.pack(">H", 0x0001)  # not multi-angle, connection condition 1
        + bytes([0])  # STC sequence 0
        + struct.pack(">II", in_time, out_time)
        + b"\x00" * 8  # user operations: none masked
        + bytes([0x00, 0x00]) + b"\x00\x00"  # no random access restriction, no still
        + stn_table)
    play_item = struct.pack(">H", len(play_item_body)) + play_item_body
    playlist = with_length(struct.pack(">HHH", 0, 1, 0) + play_item)  # one play item, no sub-path
    # Entry mark (type 1) on play item 0 at IN, any elementary stream, no duration.
    mark = bytes([0x00, 0x01]) + struct.pack(">HIHI", 0, in_time, 0xFFFF, 0)
    marks = with_length(struct.pack(">H", 1) + mark)

    body = pad_words(app_info)
    playlist_start = 40 + len(body)
    body = pad_words(body + playlist)
    marks_start = 40 + len(body)
    body += marks
    header = b"MPLS0200" + struct.pack(">III", playlist_start, marks_start, 0) + b"\x00" * 20
    assert len(header) == 40
    return header + body


def ep_map(clip):
    """The EP map of the video stream: coarse entries where the upper bits of
    the PTS (above bit 19) or of the SPN (above bit 17) change, a fine entry
    per key frame."""
    coarse, fine = [], []
    for pts, spn, end_class in clip.entries:
        if not coarse or pts >> 19 != coarse[-1][1] >> 19 or spn >> 17 != coarse[-1][2] >> 17:
            coarse.append((len(fine), pts, spn))
        # is_angle_change_point 0, I_end_position_offset, PTS bits 19..9, SPN bits 16..0.
        fine.append(struct.pack(">I", (end_class << 28) | (((pts >> 9) & 0x7FF) << 17) | (spn & 0x1FFFF)))
    coarse_table = b"".join(
        struct.pack(">II", (fine_id << 14) | ((pts >> 19) & 0x3FFF), spn) for fine_id, pts, spn in coarse)
    fine_start = 4 + len(coarse_table)
    stream_map = struct.pack(">I", fine_start) + coarse_table + b"".join(fine)

    # One stream PID entry: the PID, 10 reserved bits, EP_stream_type 1 (video),
    # the counts and the start of its map from the start of the EP map.
    header_length = 2 + 12
    entry = struct.pack(">H", VIDEO_PID) + (
        (1 << 34) | (len(coarse) << 18) | len(fine)).to_bytes(6, "big") + struct.pack(">I", header_length)
    return bytes([0x00, 1]) + entry + stream_map


def clip_information_clpi(clip):
    """00000.clpi: clip info with the exact source-packet count, one ATC and
    one STC sequence, the program, and the EP map."""
    ts_type_info = struct.pack(">H", 30) + bytes([0x80]) + b"HDMV" + b"\x00" * 25
    clip_info = with_length(
        b"\x00\x00" + bytes([1, 1])  # AV clip; main TS of a movie
        + struct.pack(">III", 0, RECORDING_RATE, clip.source_packets)  # no ATC delta
        + b"\x00" * 128 + ts_type_info)
    sequence_info = with_length(
        bytes([0x00, 1]) + struct.pack(">I", 0) + bytes([1, 0])  # one ATC sequence from SPN 0, one STC sequence
        + struct.pack(">HIII", VIDEO_PID, 0, clip.start_pts // 2, clip.end_pts // 2))
    coding_info = bytes([CODING_H264, (VIDEO_FORMAT_1080P << 4) | FRAME_RATE_24, ASPECT_16_9 << 4]) + b"\x00" * 18
    program_info = with_length(
        bytes([0x00, 1]) + struct.pack(">IHBB", 0, PMT_PID, 1, 0)  # one program from SPN 0
        + struct.pack(">H", VIDEO_PID) + bytes([len(coding_info)]) + coding_info)
    cpi = with_length(struct.pack(">H", 0x0001) + ep_map(clip))  # CPI type 1: EP map
    clip_mark = with_length(b"")

    sections = [clip_info, sequence_info, program_info, cpi, clip_mark]
    body = b""
    starts = []
    for section in sections:
        starts.append(40 + len(body))
        body = pad_words(body + section)
    assert starts[0] == 40
    header = b"HDMV0200" + struct.pack(">IIIII", starts[1], starts[2], starts[3], starts[4], 0) + b"\x00" * 12
    assert len(header) == 40
    return header + body


# ---------------------------------------------------------------------------


def write(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=pathlib.Path, default=pathlib.Path(__file__).resolve().parent / "sample",
                        help="the folder that receives BDMV/ (default: examples/sample)")
    args = parser.parse_args()

    units = access_units(encode_pattern())
    if len(units) != FRAMES_PER_SECOND * SECONDS:
        sys.exit(f"make_sample.py: ffmpeg gave {len(units)} frames, expected {FRAMES_PER_SECOND * SECONDS}")
    if [i for i, (_, idr) in enumerate(units) if idr] != list(range(0, len(units), GOP_FRAMES)):
        sys.exit("make_sample.py: the key frames are not where the EP map expects them")
    clip = multiplex(units)

    bdmv = args.out / "BDMV"
    navigation = {
        "index.bdmv": index_bdmv(),
        "MovieObject.bdmv": movie_object_bdmv(),
        f"PLAYLIST/{CLIP_NAME}.mpls": playlist_mpls(clip),
        f"CLIPINF/{CLIP_NAME}.clpi": clip_information_clpi(clip),
    }
    for name, data in navigation.items():
        write(bdmv / name, data)
        write(bdmv / "BACKUP" / name, data)
    write(bdmv / "STREAM" / f"{CLIP_NAME}.m2ts", clip.stream)
    print(f"{bdmv}: {clip.source_packets} source packets ({len(clip.stream)} bytes), "
          f"{len(units)} frames, {len(clip.entries)} entry points")


if __name__ == "__main__":
    main()
