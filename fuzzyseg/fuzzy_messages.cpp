/*
 * fuzzy_messages.cpp - the MPI struct datatypes of the parameter records.
 */
#include "fuzzy_messages.h"

#include <algorithm>

// All three handles are null until build_message_types has run, so that call must come after MPI
// starts and before any record is sent or received.
MPI_Datatype chunk_info_type = MPI_DATATYPE_NULL;
MPI_Datatype object_info_type = MPI_DATATYPE_NULL;
MPI_Datatype scale_info_type = MPI_DATATYPE_NULL;

/* Builds one struct type: block i has counts[i] elements of types[i] and
   starts at fields[i]; displacements are taken relative to fields[0]. */
static MPI_Datatype build_struct_type(int blocks, const int *counts, const MPI_Datatype *types,
                                      void *const *fields)
{
    MPI_Aint base;
    // Four entries, so a caller may describe at most four blocks.
    MPI_Aint displacements[4];
    MPI_Get_address(fields[0], &base);
    for (int i = 0; i < blocks; i++) {
        MPI_Aint address;
        MPI_Get_address(fields[i], &address);
        // Offsets relative to the first field let the type serve any record of the same layout,
        // but the buffer address passed to MPI must then be that of the first listed field.
        displacements[i] = address - base;
    }
    MPI_Datatype type;
    MPI_Type_create_struct(blocks, counts, displacements, types, &type);
    MPI_Type_commit(&type);
    return type;
}

void build_message_types()
{
    {
        // Each count runs over consecutive members starting at the named field. Adding, removing
        // or reordering members of the record means changing these counts and fields too.
        int counts[4] = {7, 3, 2, 3};
        MPI_Datatype types[4] = {MPI_INT, MPI_FLOAT, MPI_INT, MPI_CHAR};
        void *fields[4] = {&chunk_info.pcol, &chunk_info.pixel_size_x, &chunk_info.num_of_bits,
                           &chunk_info.affinity_flag};
        chunk_info_type = build_struct_type(4, counts, types, fields);
    }
    {
        int counts[3] = {6, 5, 10};
        MPI_Datatype types[3] = {MPI_INT, MPI_DOUBLE, MPI_INT};
        void *fields[3] = {&object_info.num_of_objects, &object_info.sigma[0], &object_info.function[0]};
        object_info_type = build_struct_type(3, counts, types, fields);
    }
    {
        int counts[4] = {1, 1, 1, 2};
        MPI_Datatype types[4] = {MPI_INT, MPI_FLOAT, MPI_DOUBLE, MPI_INT};
        void *fields[4] = {&scale_info.max_scale, &scale_info.tolerance, &scale_info.sigma,
                           &scale_info.cutoff_threshold};
        scale_info_type = build_struct_type(4, counts, types, fields);
    }
}

void send_cycle_order(int rank, const cycle_order &order, const seed_record *seeds)
{
    int ints[cycle_order_ints] = {order.seed_count, order.threshold};
    MPI_Send(ints, cycle_order_ints, MPI_INT, rank, TAG_SEED_COUNT, MPI_COMM_WORLD);
    // An order without seeds is one message only; a receiver that waited for seeds after a count
    // of 0 would block.
    if (order.seed_count != 0)
        MPI_Send(seeds, 4 * order.seed_count, MPI_SHORT, rank, TAG_SEEDS, MPI_COMM_WORLD);
}

int receive_cycle_order(cycle_order *order)
{
    // The message that ends the cycles is empty and writes nothing here, so the zeros give the
    // threshold a defined value.
    int ints[cycle_order_ints] = {0, 0};
    MPI_Status status;
    // Any tag is accepted because the end of the cycles arrives in place of an order. Seeds, if
    // announced, are left for the caller to receive.
    MPI_Recv(ints, cycle_order_ints, MPI_INT, MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &status);
    order->seed_count = status.MPI_TAG == TAG_CYCLES_OVER ? 0 : ints[0];
    order->threshold = ints[1];
    return status.MPI_TAG;
}

void encode_slice_update(const uint16_t *slice, uint16_t *reported, size_t area, std::vector<uint16_t> *message)
{
    message->clear();
    size_t changed = 0;
    for (size_t i = 0; i < area; i++)
        changed += slice[i] != reported[i];
    // Triples are used only when they are strictly shorter than the slice, so a length equal to
    // the area can only mean a whole slice. With area 12, 4 changes send all 12 values and 3
    // changes send 9 items; no change sends an empty message.
    if (3 * changed >= area) {
        message->assign(slice, slice + area);
    } else {
        message->reserve(3 * changed);
        for (size_t i = 0; i < area; i++)
            if (slice[i] != reported[i]) {
                // The index is split because it can exceed 16 bits: 70000 becomes 1 and 4464.
                message->push_back(static_cast<uint16_t>(i >> 16));
                message->push_back(static_cast<uint16_t>(i & 0xFFFF));
                message->push_back(slice[i]);
            }
    }
    // The next update is encoded against this copy, so every encoded message must reach the
    // master, in order, or the two sides drift apart.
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
    // All indices are checked before the first write, so a rejected message leaves the held slice
    // as it was.
    for (size_t k = 0; k < length; k += 3)
        if ((static_cast<size_t>(message[k]) << 16 | message[k + 1]) >= area)
            return false;
    for (size_t k = 0; k < length; k += 3)
        held[static_cast<size_t>(message[k]) << 16 | message[k + 1]] = message[k + 2];
    return true;
}

void send_slice_update(const uint16_t *slice, uint16_t *reported, size_t area, std::vector<uint16_t> *message)
{
    encode_slice_update(slice, reported, area, message);
    MPI_Send(message->data(), static_cast<int>(message->size()), MPI_UNSIGNED_SHORT, 0, TAG_CONNECTIVITY,
             MPI_COMM_WORLD);
}

bool receive_slice_update(int rank, uint16_t *held, size_t area, std::vector<uint16_t> *message)
{
    MPI_Status status;
    MPI_Probe(rank, TAG_CONNECTIVITY, MPI_COMM_WORLD, &status);
    int length = 0;
    MPI_Get_count(&status, MPI_UNSIGNED_SHORT, &length);
    // Returning here leaves the probed message unreceived, so the caller cannot simply go on to
    // the next one.
    if (length < 0 || static_cast<size_t>(length) > area)
        return false;
    message->resize(area);
    MPI_Recv(message->data(), length, MPI_UNSIGNED_SHORT, rank, TAG_CONNECTIVITY, MPI_COMM_WORLD, &status);
    return apply_slice_update(message->data(), static_cast<size_t>(length), held, area);
}
