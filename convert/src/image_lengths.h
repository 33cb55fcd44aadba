// image_lengths.h - what is checked of an image before ITK reads it: that it
// is a regular file (ITK would wait for ever on a FIFO and never end on a
// device), and that its voxel data are as long as its header says (ITK's
// NIfTI, MetaImage and DICOM readers fill whatever is missing with zeros and
// report success; NRRD's reports it, but leaks memory on the way). Each
// failure is a ConvertError of one line naming the file.
#ifndef CONVERT_IMAGE_LENGTHS_H
#define CONVERT_IMAGE_LENGTHS_H

#include <string>

namespace im0 {

// Refuses a path that is not a regular file: "<path>: not a regular file
// but a FIFO (named pipe); an image is read from a regular file" (or a
// device, a socket, a directory). A path that cannot be reached is left to
// the reader's own message.
void checkRegularFile(const std::string &path);

// Refuses a DICOM directory with an entry that is neither a regular file nor
// a directory, naming it: the directory scan would stop at that entry and
// silently leave out the files after it.
void checkDicomDirectory(const std::string &dir);

// The voxel data of a NIfTI file (.nii, .nii.gz, or a .hdr with its .img,
// either compressed), of a MetaImage file (.mha, or .mhd with its raw or
// zlib-compressed data file), of a NRRD file (.nrrd, or .nhdr with its data
// file; raw or gzip) and of one DICOM file (uncompressed pixel data)
// against its header: short data give "<path>: the voxel data are
// short: <file> holds H bytes of data, the header promises E", where <file>
// is "the file" or the data file's path and H counts uncompressed bytes;
// an extent of 0 or below along an axis the header uses is refused too. A
// header these checks do not recognise is left to ITK's reader.
void checkNiftiData(const std::string &path);
void checkMetaImageData(const std::string &path);
void checkNrrdData(const std::string &path);
void checkDicomFileData(const std::string &path);

}  // namespace im0

#endif
