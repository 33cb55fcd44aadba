/*
 * scale_messages.cpp - see scale_messages.h.
 */
#include "scale_messages.h"

#include <cstdint>

#include "message_layout.h"

// Copies the work and result records to and from flat byte messages, field by field at explicit
// offsets, so struct padding never enters a message. Each pack function has an unpack twin that
// must use the same offsets and types, and the slab_info and slab_range helpers take a start
// offset because the same group sits at different places. Nothing here checks the values, so a
// receiver has to judge them itself.
static void put_slab_info(MessageWriter &m, size_t at, const slab_info &info)
{
    // The order of this array is the layout: entry k lands at at + 4 * k, so num_of_bits (k = 4)
    // is at at + 16, where get_slab_info reads it.
    const int fields[6] = {info.slice_begin, info.slice_end,   info.ysize,
                           info.xsize,       info.num_of_bits, info.largest_density};
    for (int k = 0; k < 6; k++)
        m.put<int32_t>(at + 4 * k, fields[k]);
}

static slab_info get_slab_info(const MessageReader &m, size_t at)
{
    slab_info info;
    info.slice_begin = m.get<int32_t>(at);
    info.slice_end = m.get<int32_t>(at + 4);
    info.ysize = m.get<int32_t>(at + 8);
    info.xsize = m.get<int32_t>(at + 12);
    info.num_of_bits = m.get<int32_t>(at + 16);
    info.largest_density = m.get<int32_t>(at + 20);
    return info;
}

static void put_range(MessageWriter &m, size_t at, slab_range range)
{
    m.put<int32_t>(at, range.slice_begin);
    m.put<int32_t>(at + 4, range.slice_end);
}

static slab_range get_range(const MessageReader &m, size_t at)
{
    return slab_range{m.get<int32_t>(at), m.get<int32_t>(at + 4)};
}

void pack_slab_work(const slab_work &work, unsigned char message[SLAB_WORK_BYTES])
{
    MessageWriter m(message, SLAB_WORK_BYTES);
    m.put<float>(0, work.homogeneity_value);
    put_slab_info(m, 4, work.info);
    // Each range takes 8 bytes, so the three fill 28-35, 36-43 and 44-51 and the targets begin at
    // 52.
    put_range(m, 28, work.lower);
    put_range(m, 36, work.upper);
    put_range(m, 44, work.planned);
    for (int k = 0; k < 2; k++) {
        // A target is two 4-byte integers and its join target: the first starts at 52, the second
        // at 60 + joinTargetBytes, and the second ends exactly at SLAB_WORK_BYTES. A new field
        // must change this stride here, in unpack_slab_work and in that constant.
        const size_t at = 52 + k * (8 + joinTargetBytes);
        m.put<int32_t>(at, work.targets[k].state);
        m.put<int32_t>(at + 4, work.targets[k].item_size);
        packJoinTarget(work.targets[k].join, m, at + 8);
    }
}

slab_work unpack_slab_work(const unsigned char message[SLAB_WORK_BYTES])
{
    MessageReader m(message, SLAB_WORK_BYTES);
    slab_work work;
    work.homogeneity_value = m.get<float>(0);
    work.info = get_slab_info(m, 4);
    work.lower = get_range(m, 28);
    work.upper = get_range(m, 36);
    work.planned = get_range(m, 44);
    for (int k = 0; k < 2; k++) {
        const size_t at = 52 + k * (8 + joinTargetBytes);
        work.targets[k].state = m.get<int32_t>(at);
        work.targets[k].item_size = m.get<int32_t>(at + 4);
        work.targets[k].join = unpackJoinTarget(m, at + 8);
    }
    return work;
}

void pack_slab_result(const slab_result &result, unsigned char message[SLAB_RESULT_BYTES])
{
    MessageWriter m(message, SLAB_RESULT_BYTES);
    put_slab_info(m, 0, result.info);
    // The slab_info before it fills bytes 0-23, six integers of 4 bytes.
    m.put<int32_t>(24, result.written);
    m.put<int32_t>(28, result.largest_filtered);
    m.put<int32_t>(32, result.largest_scale);
}

slab_result unpack_slab_result(const unsigned char message[SLAB_RESULT_BYTES])
{
    MessageReader m(message, SLAB_RESULT_BYTES);
    slab_result result;
    result.info = get_slab_info(m, 0);
    result.written = m.get<int32_t>(24);
    result.largest_filtered = m.get<int32_t>(28);
    result.largest_scale = m.get<int32_t>(32);
    return result;
}
