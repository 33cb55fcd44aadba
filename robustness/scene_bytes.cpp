/*
 * Splits a scene file into tagged header items and a data block, lets items be changed by name,
 * and joins them again. Names are looked up in the table under ORVELAN_ENV, so that variable must
 * be set for every call that takes one. The setters touch only the item's value; serialize works
 * out the lengths that depend on other items. The offset methods describe the bytes serialize
 * would give for the present items, so take offsets after the last edit.
 */
#include "scene_bytes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace robustness {

namespace {

constexpr uint16_t kDataGroup = 0x7FE0;
constexpr uint16_t kDataElement = 0x0010;

// The cast to unsigned char keeps a byte such as 0x80 from being sign-extended over the higher
// bytes. The caller makes sure that the bytes exist.
uint32_t bigEndian(const std::string &b, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

void appendBigEndian(std::string &out, uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The value of such an item counts the bytes from behind itself to the end of the file, so it is
// known only once everything is written.
bool isLengthToEnd(uint16_t group, uint16_t element) {
    return element == 0x0001 && (group == 0x0000 || group == 0x0008);
}

}  // namespace

// Reads the table anew on each call and takes the first line whose fourth word is the name; the
// first two words are the hexadecimal group and element. Lines with fewer than four words are
// passed over.
ItemTag sceneItem(const std::string &name) {
    const char *env = std::getenv("ORVELAN_ENV");
    if (!env) throw std::runtime_error("ORVELAN_ENV is not set");
    std::string path = std::string(env) + "/FILES/SCENE_V1.0.SPC";
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string group, element, type, field;
        if (!(words >> group >> element >> type >> field)) continue;
        if (field == name) {
            ItemTag tag;
            tag.group = static_cast<uint16_t>(std::stoul(group, nullptr, 16));
            tag.element = static_cast<uint16_t>(std::stoul(element, nullptr, 16));
            return tag;
        }
    }
    throw std::runtime_error("no item " + name + " in " + path);
}

// Each item is a 2-byte group, a 2-byte element, a 4-byte length and then the value, all numbers
// big-endian.
SceneBytes SceneBytes::parse(const std::string &b) {
    SceneBytes s;
    size_t at = 0;
    while (true) {
        if (at + 8 > b.size()) throw std::runtime_error("SceneBytes: no data item in the file");
        uint16_t group = static_cast<uint16_t>(bigEndian(b, at, 2));
        uint16_t element = static_cast<uint16_t>(bigEndian(b, at + 2, 2));
        uint32_t length = bigEndian(b, at + 4, 4);
        // The data item ends the header: everything behind its eight bytes is data, whatever its
        // length field says. It is therefore handled before the length is checked against the file
        // size.
        if (group == kDataGroup && element == kDataElement) {
            s.data = b.substr(at + 8);
            return s;
        }
        if (at + 8 + length > b.size()) throw std::runtime_error("SceneBytes: an item runs past the end");
        // Other items of the data group are dropped because serialize writes that group itself.
        if (group != kDataGroup) s.items_.push_back(Item{group, element, b.substr(at + 8, length)});
        at += 8 + length;
    }
}

std::string SceneBytes::serialize() const {
    // Group lengths first: every byte of a group after its length item.
    std::vector<Item> items = items_;
    // Works on a copy, so the object stays unchanged. A group holding one 6-byte value besides its
    // length item gets 8 + 6 = 14.
    for (Item &it : items) {
        if (it.element != 0x0000) continue;
        uint32_t bytes = 0;
        for (const Item &other : items)
            if (other.group == it.group && other.element != 0x0000)
                bytes += 8 + static_cast<uint32_t>(other.value.size());
        it.value.clear();
        appendBigEndian(it.value, bytes, 4);
    }
    std::string out;
    std::vector<size_t> lengthToEndAt;
    for (const Item &it : items) {
        appendBigEndian(out, it.group, 2);
        appendBigEndian(out, it.element, 2);
        appendBigEndian(out, static_cast<uint32_t>(it.value.size()), 4);
        // Remembers where the value starts; the old bytes written next only hold the place until
        // the total size is known.
        if (isLengthToEnd(it.group, it.element)) lengthToEndAt.push_back(out.size());
        out += it.value;
    }
    appendBigEndian(out, kDataGroup, 2);
    appendBigEndian(out, 0x0000, 2);
    appendBigEndian(out, 4, 4);
    // The group length covers the data item's own eight bytes too: 100 bytes of data give 108.
    appendBigEndian(out, 8 + static_cast<uint32_t>(data.size()), 4);
    appendBigEndian(out, kDataGroup, 2);
    appendBigEndian(out, kDataElement, 2);
    appendBigEndian(out, 0, 4);
    out += data;
    // With a value at 20 in a 1000-byte result, 1000 - 24 = 976 is stored.
    for (size_t at : lengthToEndAt) putBigEndian32(out, at, static_cast<uint32_t>(out.size() - (at + 4)));
    return out;
}

// The pointer is good only until an item is inserted or removed, since items_ may then move its
// elements.
SceneBytes::Item *SceneBytes::find(const ItemTag &tag) {
    for (Item &it : items_)
        if (it.group == tag.group && it.element == tag.element) return &it;
    return nullptr;
}

const SceneBytes::Item *SceneBytes::find(const ItemTag &tag) const {
    for (const Item &it : items_)
        if (it.group == tag.group && it.element == tag.element) return &it;
    return nullptr;
}

// Keeps items ordered by group, then element, by inserting before the first larger tag; this
// relies on the list being in order already. A new item starts with an empty value.
SceneBytes::Item &SceneBytes::findOrInsert(const ItemTag &tag) {
    if (Item *it = find(tag)) return *it;
    auto pos = std::find_if(items_.begin(), items_.end(), [&](const Item &it) {
        return it.group > tag.group || (it.group == tag.group && it.element > tag.element);
    });
    bool groupKnown = std::any_of(items_.begin(), items_.end(), [&](const Item &it) { return it.group == tag.group; });
    // A new group first gets a length item, whose zeros serialize replaces. The insertion
    // invalidates pos, so it is taken again from the result, one further on, to put the new item
    // behind the length item.
    if (!groupKnown) pos = items_.insert(pos, Item{tag.group, 0x0000, std::string(4, '\0')}) + 1;
    return *items_.insert(pos, Item{tag.group, tag.element, std::string()});
}

bool SceneBytes::has(const std::string &name) const { return find(sceneItem(name)) != nullptr; }

// Removes every item with the tag and does nothing if there is none; the group's length item stays
// even when the group is otherwise empty.
void SceneBytes::remove(const std::string &name) {
    ItemTag tag = sceneItem(name);
    items_.erase(std::remove_if(items_.begin(), items_.end(),
                                [&](const Item &it) { return it.group == tag.group && it.element == tag.element; }),
                 items_.end());
}

// Stores the low 16 bits of each value in two's complement: -1 becomes FF FF.
void SceneBytes::setShorts(const std::string &name, const std::vector<int> &values) {
    Item &it = findOrInsert(sceneItem(name));
    it.value.clear();
    for (int v : values) appendBigEndian(it.value, static_cast<uint16_t>(static_cast<int16_t>(v)), 2);
}

// Floats are stored as text with backslashes between them: 1.5 and 2 give
// "1.500000e+00\2.000000e+00", 25 characters, which setText pads to 26.
void SceneBytes::setFloats(const std::string &name, const std::vector<float> &values) {
    std::string text;
    char buf[64];
    for (size_t i = 0; i < values.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%e", static_cast<double>(values[i]));
        if (i) text += '\\';
        text += buf;
    }
    setText(name, text);
}

void SceneBytes::setText(const std::string &name, const std::string &text) {
    Item &it = findOrInsert(sceneItem(name));
    it.value = text;
    if (it.value.size() % 2) it.value += ' ';
}

// Unlike setText this adds no padding, so a value of odd length stays odd.
void SceneBytes::setRaw(const std::string &name, const std::string &value) { findOrInsert(sceneItem(name)).value = value; }

// Values come back signed, FF FF as -1; an odd last byte is ignored.
std::vector<int> SceneBytes::shorts(const std::string &name) const {
    const Item *it = find(sceneItem(name));
    if (!it) throw std::runtime_error("SceneBytes: no item " + name);
    std::vector<int> v;
    for (size_t i = 0; i + 1 < it->value.size(); i += 2)
        v.push_back(static_cast<int16_t>(bigEndian(it->value, i, 2)));
    return v;
}

// The length field follows the four bytes of group and element, hence at + 4.
size_t SceneBytes::lengthFieldOffset(const std::string &name) const {
    ItemTag tag = sceneItem(name);
    size_t at = 0;
    for (const Item &it : items_) {
        if (it.group == tag.group && it.element == tag.element) return at + 4;
        at += 8 + it.value.size();
    }
    throw std::runtime_error("SceneBytes: no item " + name);
}

// Skips the item's eight leading bytes to reach the value itself.
size_t SceneBytes::groupLengthValueOffset(uint16_t group) const {
    size_t at = 0;
    for (const Item &it : items_) {
        if (it.group == group && it.element == 0x0000) return at + 8;
        at += 8 + it.value.size();
    }
    throw std::runtime_error("SceneBytes: no group length item");
}

size_t SceneBytes::headerLength() const {
    size_t at = 0;
    for (const Item &it : items_) at += 8 + it.value.size();
    // The 20 bytes are the data group's length item (8 + 4) and the data item's tag and length
    // (8), so the result is the offset of the first data byte.
    return at + 20;
}

// Overwrites four bytes in place, highest first, without growing the string; offset + 4 must not
// exceed its size.
void putBigEndian32(std::string &bytes, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * (3 - i))) & 0xFF);
}

}  // namespace robustness
