// wire.h: the packet stream on the wire, as both programs see it.
//
//   start  1 byte   0xF0
//   type   1 byte   0 to 50
//   length 2 bytes  big-endian: payload length + 5
//   payload         0 to 767 bytes
//   check  1 byte   previous packet's check + 1 (mod 256) for TRAILER and DATA
#ifndef FRAMECAP_WIRE_H
#define FRAMECAP_WIRE_H

constexpr unsigned char pk_start = 0xF0;

constexpr unsigned char pk_header = 0x00;
constexpr unsigned char pk_trailer = 0x01;
constexpr unsigned char pk_keyin = 0x10;
constexpr unsigned char pk_data = 0x20;
constexpr unsigned char pk_maxtype = 50;  // higher type bytes are skipped

constexpr int pk_lenoff = 5;    // length field = payload length + pk_lenoff
constexpr int pk_maxlen = 767;  // largest payload accepted

// framepack begins each stream with a run-in: frames of a type no receiver
// acts on, with zero payloads, 788 bytes in all. A frame cut short by a
// sender that stopped takes at most 768 bytes of what comes next (767 of
// payload and a check byte) from wherever it was cut, and in the run-in no
// 0xF0 but the frames' own start bytes: whatever the cut, the framing is
// back in step before the HEADER. Their check bytes count up to the
// HEADER's, so that a receiver that finds the line's speed from the stream
// may do so before it.
constexpr unsigned char pk_runin = 0x02;
constexpr int runin_frames = 4;
constexpr int runin_len = 192;

#endif
