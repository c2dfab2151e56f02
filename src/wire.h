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

#endif
