/*
 * scale_output.cpp - see scale_output.h.
 */
#include "scale_output.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "scale_kernels.h"
#include "vprogram.h"
#include "vscene.h"

// Writes one volume to its destination, run by run when the opened stream is a regular file,
// otherwise in one pass at the end. Opening decides between the two and records where the voxels
// start; puts and notes then add to a shared voxel count and largest value, which finishing checks
// and writes into the header. The first failure leaves a line in the error field, and that line
// turns later puts and notes into no-ops and makes finishing fail. The last functions let another
// process write slices into the same file, which the owner must then count with a note.
scale_output scale_output_for(const char *file, void *data, int item_size, size_t slice_size, int nz,
                              const char *program)
{
    scale_output o;
    o.file = file;
    o.data = data;
    o.item_size = item_size;
    o.slice_size = slice_size;
    o.nz = nz;
    o.program = program;
    o.output = nullptr;
    o.in_parts = 0;
    o.data_start = 0;
    o.largest = 0;
    o.written = 0;
    return o;
}

/* "<program>: <what> <file>: <detail>". */
static std::string describe(const scale_output *o, const char *what, const char *detail)
{
    return std::string(o->program) + ": " + what + " " + o->file + ": " + detail;
}

/* The header with this output's bits and range at the stream's position.
   Returns 0, or -1 with o->error set. */
static int write_header(scale_output *o, VHeader *header, unsigned largest)
{
    // Changes the caller's header in place: an item size of 2 gives 16 bits and a highest bit of
    // 15.
    VSceneSection &scn = header->scn;
    scn.num_of_bits = (short)(8 * o->item_size);
    scn.bit_fields[1] = (short)(8 * o->item_size - 1);
    scn.smallest_density_value[0] = 0.0f;
    scn.largest_density_value[0] = (float)largest;
    char group[6] = "", element[6] = "";
    const int rc = VWriteRunHeader(VOutputStream(o->output), header, group, element);
    if (!VHeaderResultUsable(rc)) {
        char line[8192];
        std::snprintf(line, sizeof line, "%s: cannot write the header of %s (result %d)", o->program,
                      o->file, rc);
        o->error = line;
        return -1;
    }
    return 0;
}

int scale_output_open(scale_output *o, VHeader *header)
{
    o->output = VOutputOpen(o->file, "wb");
    if (!o->output) {
        o->error = describe(o, "cannot create output file", std::strerror(errno));
        return -1;
    }
    FILE *out = VOutputStream(o->output);
    struct stat st;
    // A failed fstat also counts as not regular, so the output then takes everything at the end.
    o->in_parts = fstat(fileno(out), &st) == 0 && S_ISREG(st.st_mode);
    if (!o->in_parts)
        return 0;
    // The order matters: ftell gives the first byte after the header only once the header is
    // written, and that position becomes the base of every run's offset.
    if (write_header(o, header, 0) != 0 || std::fflush(out) != 0 || (o->data_start = std::ftell(out)) < 0) {
        // write_header has already stored its own line; only a failed flush or ftell still needs
        // one.
        if (o->error.empty())
            o->error = describe(o, "cannot write the header of", std::strerror(errno));
        VOutputAbandon(o->output);
        o->output = nullptr;
        return -1;
    }
    return 0;
}

/* The line of a failed write of the voxels. */
static void note_write_failure(scale_output *o, long long written, int error)
{
    char line[8192];
    std::snprintf(line, sizeof line, "%s: cannot write the voxel data of %s (%lld of %lld voxels): %s",
                  o->program, o->file, written, (long long)(o->slice_size * o->nz), std::strerror(error));
    o->error = line;
}

void scale_output_put(scale_output *o, int first, int count)
{
    if (!o->output || !o->in_parts || !o->error.empty() || count <= 0)
        return;
    const size_t voxels = (size_t)count * o->slice_size;
    char *at = (char *)o->data + (size_t)first * o->slice_size * o->item_size;
    // Taken before the write, because VWriteDataAt can leave 2-byte values in file order, where a
    // 1 may read back as 256.
    const unsigned largest = (unsigned)largest_voxel(at, 8 * o->item_size, voxels);
    if (largest > o->largest)
        o->largest = largest;
    // With data_start 1000, slices of 100 voxels and 2 bytes a voxel, slice 3 goes to 1000 + 3 *
    // 100 * 2 = 1600. Runs may therefore come in any order.
    const long long position = o->data_start + (long long)first * (long long)o->slice_size * o->item_size;
    int written = 0;
    if (VWriteDataAt(at, o->item_size, (int)voxels, VOutputStream(o->output), position, &written) != 0 ||
        written != (int)voxels) {
        note_write_failure(o, o->written + written, errno);
        return;
    }
    o->written += (long long)voxels;
    VOutputStartWriteback(o->output, position, (long long)voxels * o->item_size);
}

int scale_output_finish(scale_output *o, VHeader *header)
{
    // A failed open leaves an error too, so this return also keeps its null output from being used
    // below.
    if (!o->error.empty())
        return -1;
    FILE *out = VOutputStream(o->output);
    const long long volume_size = (long long)o->slice_size * o->nz;
    if (o->in_parts) {
        // Only the total is compared, so each slice must be put or noted exactly once. With 9 of
        // 10 slices of 100 voxels the line says 900 of 1000; EIO stands in because no system call
        // failed here.
        if (o->written != volume_size) {
            note_write_failure(o, o->written, EIO);
            return -1;
        }
        if (std::fseek(out, 0, SEEK_SET) != 0) {
            o->error = describe(o, "cannot write the header of", std::strerror(errno));
            return -1;
        }
        if (write_header(o, header, o->largest) != 0)
            return -1;
        // The voxels already lie from data_start on, so a second header of another length would
        // overlap them or leave a gap before them.
        if (std::ftell(out) != o->data_start) {
            o->error = describe(o, "cannot write the header of", "its length changed");
            return -1;
        }
    } else {
        // The header goes out ahead of the voxels on a stream that may not seek back, so the whole
        // volume is scanned for its largest value first.
        if (write_header(o, header, (unsigned)largest_voxel(o->data, 8 * o->item_size, (size_t)volume_size)) != 0)
            return -1;
        int written = 0;
        if (VWriteData(o->data, o->item_size, (int)volume_size, out, &written) != 0 ||
            written != (int)volume_size) {
            note_write_failure(o, written, errno);
            return -1;
        }
    }
    // fflush must come first, since fsync does not see what stdio still buffers. EINVAL and EROFS
    // are let through because fsync gives them for files that cannot be synced, such as pipes.
    if (std::fflush(out) != 0 || (fsync(fileno(out)) != 0 && errno != EINVAL && errno != EROFS)) {
        o->error = describe(o, "cannot complete output file", std::strerror(errno));
        return -1;
    }
    return 0;
}

void scale_output_note(scale_output *o, int first, int count, unsigned largest)
{
    (void)first;
    if (!o->output || !o->in_parts || !o->error.empty() || count <= 0)
        return;
    if (largest > o->largest)
        o->largest = largest;
    // No data is read or written here; without this count scale_output_finish would take the other
    // process's slices as missing.
    o->written += (long long)count * (long long)o->slice_size;
}

scale_output_target scale_output_target_of(const scale_output *o)
{
    scale_output_target t;
    t.item_size = o->item_size;
    if (!o->output)
        t.state = 0;
    else if (!o->in_parts || !joinTargetOf(o->output, o->data_start, &t.join))
        t.state = 2;
    else
        t.state = 1;
    return t;
}

bool scale_output_join(JoinedOutput *j, const scale_output_target &target)
{
    // Closing first means that a false return never leaves j on an earlier output. The state is
    // tested before join is looked at, and dataStart must be positive because a header precedes
    // the voxels.
    j->close();
    if (target.state != 1 || (target.item_size != 1 && target.item_size != 2) || target.join.dataStart <= 0)
        return false;
    return j->open(target.join);
}

bool scale_output_write_slices(JoinedOutput *j, const scale_output_target &target, size_t slice_size, int first,
                               int count, const void *data)
{
    // Counted from the first voxel, unlike the position in scale_output_put, which includes
    // data_start. The widening to 64 bits comes before the multiplication, so large volumes do not
    // overflow int.
    const int64_t offset = (int64_t)first * (int64_t)slice_size * target.item_size;
    return j->writeCopy(offset, data, target.item_size, (int)((size_t)count * slice_size));
}

int scale_output_run_slices(size_t slice_size, bool filter)
{
    // A voxel gives 1 byte of scale map, plus 2 of filtered scene. Slices of 65536 voxels give
    // runs of 1048576 / 196608 = 5 with the filter and 16 without; a slice above a megabyte
    // divides to 0 and is raised to 1.
    const size_t bytes = slice_size * (filter ? 3 : 1);
    const size_t slices = bytes > 0 ? ((size_t)1 << 20) / bytes : 1;
    return slices < 1 ? 1 : (int)std::min<size_t>(slices, 1 << 20);
}
