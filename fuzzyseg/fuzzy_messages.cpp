/*
 * fuzzy_messages.cpp - the byte layouts of the parameter records and the
 * messages of the master and slaves, sent and received through the frame.
 */
#include "fuzzy_messages.h"

#include <algorithm>
#include <string>

#include "frame.h"
#include "job_end.h"
#include "message_layout.h"

// Offsets are written out instead of copying the struct, so its padding and field order do not
// reach the message. The seven integers take bytes 0 to 27, three floats 28 to 39, two integers 40
// to 47 and the flags 48 to 50; unpack_chunk_info must change together with this.
void pack_chunk_info(const chunk_info_t &c, unsigned char *message)
{
    MessageWriter m(message, chunk_info_bytes);
    const int32_t ints[7] = {c.pcol, c.prow, c.num_of_slices, c.first_slice, c.last_slice, c.begin_slice,
                             c.overlap_slices};
    for (int k = 0; k < 7; k++)
        m.put(4 * k, ints[k]);
    m.put(28, c.pixel_size_x);
    m.put(32, c.pixel_size_y);
    m.put(36, c.slice_spacing);
    m.put<int32_t>(40, c.num_of_bits);
    m.put<int32_t>(44, c.largest_intensity);
    m.put(48, c.affinity_flag);
    m.put(49, c.scale_flag);
    m.put(50, c.object_affn_flag);
}

chunk_info_t unpack_chunk_info(const unsigned char *message)
{
    MessageReader m(message, chunk_info_bytes);
    chunk_info_t c;
    int *const ints[7] = {&c.pcol, &c.prow, &c.num_of_slices, &c.first_slice, &c.last_slice, &c.begin_slice,
                          &c.overlap_slices};
    for (int k = 0; k < 7; k++)
        *ints[k] = m.get<int32_t>(4 * k);
    c.pixel_size_x = m.get<float>(28);
    c.pixel_size_y = m.get<float>(32);
    c.slice_spacing = m.get<float>(36);
    c.num_of_bits = m.get<int32_t>(40);
    c.largest_intensity = m.get<int32_t>(44);
    c.affinity_flag = m.get<char>(48);
    c.scale_flag = m.get<char>(49);
    c.object_affn_flag = m.get<char>(50);
    return c;
}

// All slots travel whatever num_of_objects says, which keeps the record's length fixed. The
// offsets leave room for five slots per array: means at 4 to 23, sigmas at 24 to 63, functions at
// 64 to 83 and modes from 84; a larger FUZZY_MAX_OBJECTS would need new offsets.
void pack_object_info(const object_info_t &o, unsigned char *message)
{
    MessageWriter m(message, object_info_bytes);
    m.put<int32_t>(0, o.num_of_objects);
    for (int j = 0; j < FUZZY_MAX_OBJECTS; j++) {
        m.put<int32_t>(4 + 4 * j, o.mean[j]);
        m.put(24 + 8 * j, o.sigma[j]);
        m.put<int32_t>(64 + 4 * j, o.function[j]);
        m.put<int32_t>(84 + 4 * j, o.mode[j]);
    }
}

object_info_t unpack_object_info(const unsigned char *message)
{
    MessageReader m(message, object_info_bytes);
    object_info_t o;
    o.num_of_objects = m.get<int32_t>(0);
    for (int j = 0; j < FUZZY_MAX_OBJECTS; j++) {
        o.mean[j] = m.get<int32_t>(4 + 4 * j);
        o.sigma[j] = m.get<double>(24 + 8 * j);
        o.function[j] = m.get<int32_t>(64 + 4 * j);
        o.mode[j] = m.get<int32_t>(84 + 4 * j);
    }
    return o;
}

void pack_scale_info(const scale_info_t &s, unsigned char *message)
{
    MessageWriter m(message, scale_info_bytes);
    m.put<int32_t>(0, s.max_scale);
    m.put(4, s.tolerance);
    m.put(8, s.sigma);
    m.put<int32_t>(16, s.cutoff_threshold);
    m.put<int32_t>(20, s.weight_function);
}

scale_info_t unpack_scale_info(const unsigned char *message)
{
    MessageReader m(message, scale_info_bytes);
    scale_info_t s;
    s.max_scale = m.get<int32_t>(0);
    s.tolerance = m.get<float>(4);
    s.sigma = m.get<double>(8);
    s.cutoff_threshold = m.get<int32_t>(16);
    s.weight_function = m.get<int32_t>(20);
    return s;
}

namespace {

/* Receives a record of exactly `bytes` bytes; any other length is a fault
   of the protocol and ends the job. */
int receive_record(int rank, int tag, unsigned char *message, int bytes, const char *what)
{
    // The length is checked before a caller unpacks the record, and got.source names the sender in
    // the message.
    ProbedMessage got = receiveMessage(rank, tag, message, bytes);
    if (got.count != bytes)
        jobAbort(1, "fuzzyseg: process " + std::to_string(jobRank()) + ": a " + what + " of " +
                        std::to_string(got.count) + " bytes from rank " + std::to_string(got.source) + " (" +
                        std::to_string(bytes) + " expected)");
    return got.count;
}

}  // namespace

void send_chunk_info(const chunk_info_t &info, int rank, int tag)
{
    unsigned char message[chunk_info_bytes];
    pack_chunk_info(info, message);
    sendBytes(message, chunk_info_bytes, rank, tag);
}

void send_parameter_records(const object_info_t &objects, const scale_info_t &scale, int first_rank, int end_rank)
{
    unsigned char object_message[object_info_bytes], scale_message[scale_info_bytes];
    pack_object_info(objects, object_message);
    pack_scale_info(scale, scale_message);
    sendToEach(object_message, object_info_bytes, first_rank, end_rank, TAG_OBJECT_INFO);
    sendToEach(scale_message, scale_info_bytes, first_rank, end_rank, TAG_SCALE_INFO);
}

int receive_chunk_info(int rank, int tag, chunk_info_t *info)
{
    unsigned char message[chunk_info_bytes];
    int bytes = receive_record(rank, tag, message, chunk_info_bytes, "chunk record");
    *info = unpack_chunk_info(message);
    return bytes;
}

int receive_object_info(int rank, int tag, object_info_t *info)
{
    unsigned char message[object_info_bytes];
    int bytes = receive_record(rank, tag, message, object_info_bytes, "object record");
    *info = unpack_object_info(message);
    return bytes;
}

int receive_scale_info(int rank, int tag, scale_info_t *info)
{
    unsigned char message[scale_info_bytes];
    int bytes = receive_record(rank, tag, message, scale_info_bytes, "scale record");
    *info = unpack_scale_info(message);
    return bytes;
}

/* Arrays fit a message: parameters.cpp refuses scenes of more than INT_MAX
   data bytes. */
void send_array(const void *data, size_t bytes, int rank, int tag)
{
    sendBytes(data, static_cast<int>(bytes), rank, tag);
}

int receive_array(int rank, int tag, void *data, size_t bytes)
{
    // Unlike receive_record, this does not compare the length with the one expected; the returned
    // byte count lets the caller do so.
    return receiveMessage(rank, tag, data, static_cast<int>(bytes)).count;
}

void send_empty(int tag, int first_rank, int end_rank)
{
    // No data goes out: the tag alone is the message.
    sendToEach(nullptr, 0, first_rank, end_rank, tag);
}

// The count goes ahead so that the receiver knows whether a seeds message follows and how large it
// is; with no seeds none is sent, and the receiver must then not call receive_seeds.
void send_cycle_order(int rank, const cycle_order &order, const seed_record *seeds)
{
    unsigned char message[4 * cycle_order_ints];
    MessageWriter m(message, sizeof message);
    m.put<int32_t>(0, order.seed_count);
    m.put<int32_t>(4, order.threshold);
    sendBytes(message, sizeof message, rank, TAG_SEED_COUNT);
    if (order.seed_count != 0)
        send_array(seeds, sizeof(seed_record) * static_cast<size_t>(order.seed_count), rank, TAG_SEEDS);
}

int receive_cycle_order(cycle_order *order)
{
    // Any tag is accepted because the message is either an order or the end of the cycles, and the
    // returned tag tells which. The zeroed buffer makes the threshold of an empty message read as
    // 0.
    unsigned char message[4 * cycle_order_ints] = {};
    ProbedMessage got = receiveMessage(anySource, anyTag, message, sizeof message);
    MessageReader m(message, sizeof message);
    order->seed_count = got.tag == TAG_CYCLES_OVER ? 0 : m.get<int32_t>(0);
    order->threshold = m.get<int32_t>(4);
    return got.tag;
}

void receive_seeds(seed_record *seeds, int count)
{
    // Takes the next message of whatever tag, so it has to follow directly on a
    // receive_cycle_order that gave a non-zero count.
    receive_array(anySource, anyTag, seeds, sizeof(seed_record) * static_cast<size_t>(count));
}

void send_queued(int queued)
{
    // The value shares its tag with the slice updates, so only the order of sends and receives
    // tells them apart.
    const int32_t value = queued;
    sendBytes(&value, sizeof value, 0, TAG_CONNECTIVITY);
}

int receive_queued(int rank)
{
    int32_t value = -1;
    receive_array(rank, TAG_CONNECTIVITY, &value, sizeof value);
    return value;
}

// Writes the changes since the last report as triples: high half of the index, low half, value.
// Index 70000 becomes 1 and 4464, as 65536 + 4464 = 70000. Once the triples would be as long as
// the slice, the whole slice goes instead: for area 100, 33 changes give 99 entries, but 34 would
// give 102, so 100 are sent. Triples are therefore always shorter than area, and the length alone
// tells the two forms apart. No change gives an empty message.
void encode_slice_update(const uint16_t *slice, uint16_t *reported, size_t area, std::vector<uint16_t> *message)
{
    message->clear();
    size_t changed = 0;
    for (size_t i = 0; i < area; i++)
        changed += slice[i] != reported[i];
    if (3 * changed >= area) {
        message->assign(slice, slice + area);
    } else {
        message->reserve(3 * changed);
        for (size_t i = 0; i < area; i++)
            if (slice[i] != reported[i]) {
                message->push_back(static_cast<uint16_t>(i >> 16));
                message->push_back(static_cast<uint16_t>(i & 0xFFFF));
                message->push_back(slice[i]);
            }
    }
    // The next difference is taken against this copy, so each message must be sent and applied in
    // order, or the receiver's copy misses changes that are not repeated.
    std::copy(slice, slice + area, reported);
}

bool apply_slice_update(const uint16_t *message, size_t length, uint16_t *held, size_t area)
{
    if (length == area) {
        std::copy(message, message + area, held);
        return true;
    }
    if (length % 3 != 0 || length >= area)
        return false;
    // All indices are checked before the first write, so a refused message leaves held as it was.
    for (size_t k = 0; k < length; k += 3)
        if ((static_cast<size_t>(message[k]) << 16 | message[k + 1]) >= area)
            return false;
    for (size_t k = 0; k < length; k += 3)
        held[static_cast<size_t>(message[k]) << 16 | message[k + 1]] = message[k + 2];
    return true;
}

// For the triples to make sense, reported must start out equal to the array the receiver passes as
// held.
void send_slice_update(const uint16_t *slice, uint16_t *reported, size_t area, std::vector<uint16_t> *message)
{
    encode_slice_update(slice, reported, area, message);
    send_array(message->data(), 2 * message->size(), 0, TAG_CONNECTIVITY);
}

bool receive_slice_update(int rank, uint16_t *held, size_t area, std::vector<uint16_t> *message)
{
    ProbedMessage probe = probeMessage(rank, TAG_CONNECTIVITY);
    // The size is judged from the probe, before anything is stored: more than area entries would
    // overrun the buffer.
    if (probe.count < 0 || probe.count % 2 != 0 || static_cast<size_t>(probe.count / 2) > area)
        return false;
    message->resize(area);
    receiveProbed(probe, message->data());
    // The buffer is sized for the largest update, so the probed count, not message->size(), gives
    // the valid length.
    return apply_slice_update(message->data(), static_cast<size_t>(probe.count / 2), held, area);
}
