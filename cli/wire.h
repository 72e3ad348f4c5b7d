// Bounded readers and writers of big-endian fields, used wherever a datagram,
// a DNS reply or a probe is touched. The bound is always the whole area
// (a receive area, an answer area, the probe buffer), never a length field.
#pragma once

#include <span>
#include <stddef.h>
#include <stdint.h>

// Reads the byte at off; a read that would leave area yields 0 and sets *past.
inline uint8_t read_u8(std::span<const uint8_t> area, size_t off, bool* past = nullptr) {
    if (off >= area.size()) {
        if (past) *past = true;
        return 0;
    }
    return area[off];
}

// Reads a big-endian 16-bit value at off; a read that would leave area yields 0 and sets *past.
inline uint16_t read_be16(std::span<const uint8_t> area, size_t off, bool* past = nullptr) {
    if (off > area.size() || area.size() - off < 2) {
        if (past) *past = true;
        return 0;
    }
    return static_cast<uint16_t>(area[off] << 8 | area[off + 1]);
}

// Reads a big-endian 32-bit value at off; a read that would leave area yields 0 and sets *past.
inline uint32_t read_be32(std::span<const uint8_t> area, size_t off, bool* past = nullptr) {
    if (off > area.size() || area.size() - off < 4) {
        if (past) *past = true;
        return 0;
    }
    return static_cast<uint32_t>(area[off]) << 24 | static_cast<uint32_t>(area[off + 1]) << 16 |
           static_cast<uint32_t>(area[off + 2]) << 8 | area[off + 3];
}

// Reads a 16-bit value at off in host byte order (as the bytes lie in memory);
// out of area yields 0 and sets *past.
inline uint16_t read_host16(std::span<const uint8_t> area, size_t off, bool* past = nullptr) {
    if (off > area.size() || area.size() - off < 2) {
        if (past) *past = true;
        return 0;
    }
    uint16_t v;
    __builtin_memcpy(&v, area.data() + off, 2);
    return v;
}

// Writes the byte v at off; a write that would leave area is dropped.
inline void write_u8(std::span<uint8_t> area, size_t off, uint8_t v) {
    if (off < area.size()) area[off] = v;
}

// Writes v big-endian at off; a write that would leave area is dropped.
inline void write_be16(std::span<uint8_t> area, size_t off, uint16_t v) {
    if (off > area.size() || area.size() - off < 2) return;
    area[off] = static_cast<uint8_t>(v >> 8);
    area[off + 1] = static_cast<uint8_t>(v);
}

// Writes v big-endian at off; a write that would leave area is dropped.
inline void write_be32(std::span<uint8_t> area, size_t off, uint32_t v) {
    if (off > area.size() || area.size() - off < 4) return;
    area[off] = static_cast<uint8_t>(v >> 24);
    area[off + 1] = static_cast<uint8_t>(v >> 16);
    area[off + 2] = static_cast<uint8_t>(v >> 8);
    area[off + 3] = static_cast<uint8_t>(v);
}

// Writes v at off in host byte order (the bytes as v lies in memory); out of area is dropped.
inline void write_host16(std::span<uint8_t> area, size_t off, uint16_t v) {
    if (off > area.size() || area.size() - off < 2) return;
    __builtin_memcpy(area.data() + off, &v, 2);
}

// Copies n bytes of src to off; a copy that would leave area is dropped.
inline void write_bytes(std::span<uint8_t> area, size_t off, const void* src, size_t n) {
    if (off > area.size() || area.size() - off < n) return;
    __builtin_memcpy(area.data() + off, src, n);
}
