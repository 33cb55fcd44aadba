// header_bytes.h - headers as byte strings for the library's tests: a file
// taken apart into its items, changed, and framed again with correct group
// lengths, so that a test can drop, alter or add single items.
#ifndef HEADER_BYTES_H
#define HEADER_BYTES_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "vheader.h"

namespace hb {

struct Item {
    uint16_t group;
    uint16_t element;
    std::string value;
};

inline std::string be16(uint16_t v) {
    return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

inline std::string be32(uint32_t v) { return be16(static_cast<uint16_t>(v >> 16)) + be16(static_cast<uint16_t>(v)); }

inline uint32_t get32(const std::string &b, size_t at) {
    return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
           (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}

inline uint16_t get16(const std::string &b, size_t at) {
    return static_cast<uint16_t>((uint8_t(b[at]) << 8) | uint8_t(b[at + 1]));
}

inline std::string item(uint16_t g, uint16_t e, const std::string &value) {
    return be16(g) + be16(e) + be32(static_cast<uint32_t>(value.size())) + value;
}

// The items of a header written by the library, without the group-length
// items, the two length-to-end items and the trailer.
inline std::vector<Item> parse(const std::string &file) {
    std::vector<Item> items;
    size_t at = 0;
    while (at + 8 <= file.size()) {
        uint16_t g = get16(file, at), e = get16(file, at + 2);
        uint32_t len = get32(file, at + 4);
        if (g == 0x7FE0 || g == 0x8001 || g == 0x8021) break;
        if (e != 0 && !(g == 0 && e == 1) && !(g == 8 && e == 1))
            items.push_back({g, e, file.substr(at + 8, len)});
        at += 8 + len;
    }
    return items;
}

// Frames items (in the order given, consecutive by group) as a header: group
// 0x0000, a group-length item before each group, (0008,0001) in group
// 0x0008, and the trailer of the data group; data follow the trailer.
inline std::string frame(const std::vector<Item> &items, uint16_t dataGroup = 0x7FE0, uint16_t dataElement = 0x0010,
                         const std::string &data = std::string()) {
    std::string out = item(0, 0, be32(12)) + item(0, 1, be32(0));
    size_t i = 0;
    while (i < items.size()) {
        uint16_t g = items[i].group;
        std::string body;
        if (g == 8) body += item(8, 1, be32(0));
        while (i < items.size() && items[i].group == g) {
            body += item(g, items[i].element, items[i].value);
            ++i;
        }
        out += item(g, 0, be32(static_cast<uint32_t>(body.size()))) + body;
    }
    out += item(dataGroup, 0, be32(8 + static_cast<uint32_t>(data.size())));
    out += be16(dataGroup) + be16(dataElement) + be32(0) + data;
    return out;
}

inline Item *find(std::vector<Item> &items, uint16_t g, uint16_t e) {
    for (Item &it : items)
        if (it.group == g && it.element == e) return &it;
    return nullptr;
}

inline void erase(std::vector<Item> &items, uint16_t g, uint16_t e) {
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i].group == g && items[i].element == e) {
            items.erase(items.begin() + static_cast<long>(i));
            return;
        }
}

inline void set(std::vector<Item> &items, uint16_t g, uint16_t e, const std::string &value) {
    if (Item *it = find(items, g, e)) it->value = value;
}

}  // namespace hb

#endif
