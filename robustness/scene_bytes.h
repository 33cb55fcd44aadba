// scene_bytes.h - a scene file taken apart into its header items and voxel
// bytes, edited item by item and put back together with every group length
// and length-to-end field recomputed. The robustness tests build their bad
// inputs from a good scene this way, so that each bad file differs from a
// sound one in exactly the way its test names.
#ifndef ROBUSTNESS_SCENE_BYTES_H
#define ROBUSTNESS_SCENE_BYTES_H

#include <cstdint>
#include <string>
#include <vector>

namespace robustness {

// Group and element of a scene header item, looked up by its field name in
// the scene dictionary under $ORVELAN_ENV ("xysize", "num_of_bits", ...).
struct ItemTag {
    uint16_t group = 0;
    uint16_t element = 0;
};
ItemTag sceneItem(const std::string &name);

class SceneBytes {
public:
    struct Item {
        uint16_t group;
        uint16_t element;
        std::string value;
    };

    // Splits a file written by the library: the items up to the data item
    // of group 0x7FE0, then the voxel bytes. Throws on a file it cannot split.
    static SceneBytes parse(const std::string &fileBytes);

    // The file again, with the group lengths, the data group length and the
    // two length-to-end values made to agree with the items and data.
    std::string serialize() const;

    bool has(const std::string &name) const;
    void remove(const std::string &name);
    void setShorts(const std::string &name, const std::vector<int> &values);
    void setFloats(const std::string &name, const std::vector<float> &values);
    void setText(const std::string &name, const std::string &text);
    void setRaw(const std::string &name, const std::string &value);  // value bytes as given
    std::vector<int> shorts(const std::string &name) const;

    // Offset, in serialize()'s output, of the 32-bit length field of an item.
    size_t lengthFieldOffset(const std::string &name) const;
    // Offset, in serialize()'s output, of the value of a group's length item.
    size_t groupLengthValueOffset(uint16_t group) const;
    // Offset of the first voxel byte in serialize()'s output.
    size_t headerLength() const;

    std::string data;  // the voxel bytes

private:
    Item *find(const ItemTag &tag);
    const Item *find(const ItemTag &tag) const;
    Item &findOrInsert(const ItemTag &tag);
    std::vector<Item> items_;  // every item before the data group
};

// Big-endian 32-bit value written over four bytes at `offset`.
void putBigEndian32(std::string &bytes, size_t offset, uint32_t value);

}  // namespace robustness

#endif
