/*
 * Turns an in-memory ITK image into a scene file within a single Write() call. Write() checks the
 * extents, gets the slice locations and the stored value range, lets that range pick the voxel
 * depth, builds the header from these, then sends the header and the converted voxels to one open
 * output. The depth is settled before the file is opened because the header and the voxel loop
 * must agree on it. Until the output is committed or left for TakeOutput(), a local guard object
 * owns it, so an exception at any step in between abandons it.
 */
#ifndef itkIM0VolumeWriter_hxx
#define itkIM0VolumeWriter_hxx

#include "itkIM0VolumeWriter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

#include "distmap_environment.h"
#include "im0_file.h"
#include "im0_voxels.h"
#include "itkImageRegionConstIterator.h"
#include "itkStatisticsImageFilter.h"
#include "vheader.h"
#include "voutput.h"
#include "vprogram.h"
#include "vscene.h"

namespace itk {

namespace im0detail {

// Being noreturn, it can end a failing branch without a return after it.
[[noreturn]] inline void
ThrowWriteError(const std::string & fileName, const std::string & problem)
{
  throw ExceptionObject(__FILE__, __LINE__, fileName + ": " + problem, "IM0VolumeWriter::Write");
}

// The output, written under a temporary name beside the file: abandoned
// (the earlier file left as it was) on every way out of Write() that has
// not committed it.
struct OutputFile
{
  VOutputFile * output = nullptr;
  FILE *        file = nullptr;
  // Runs with a null output too, after a failed open or once Write() has taken the pointer out, so
  // VOutputAbandon has to accept null.
  ~OutputFile() { VOutputAbandon(output); }
};

} // namespace im0detail

template <typename TImage>
void
IM0VolumeWriter<TImage>::SetInput(ImageType * image)
{
  if (m_Input.GetPointer() == image)
    return;
  m_Input = image;
  this->Modified();
}

template <typename TImage>
void
IM0VolumeWriter<TImage>::SetFileName(const char * fileName)
{
  if (fileName && m_FileName == fileName)
    return;
  m_FileName = fileName ? fileName : "";
  this->Modified();
}

template <typename TImage>
std::vector<float>
IM0VolumeWriter<TImage>::SliceLocations(short nz) const
{
  std::vector<float> locations(static_cast<size_t>(nz));
  const float        dz = static_cast<float>(m_Input->GetSpacing()[2]);
  // A placement whose count differs from the number of slices is ignored as a whole, not padded or
  // cut.
  if (m_SliceLocations.size() == locations.size())
    return m_SliceLocations;
  // Element 0 exists because Write() refuses sizes below 1 before calling this. With nz = 4 and dz
  // = 0.5 the result is 0, 0.5, 1, 1.5.
  locations[0] = 0.0f;
  for (size_t i = 1; i < locations.size(); ++i)
    locations[i] = locations[i - 1] + dz;
  return locations;
}

template <typename TImage>
void
IM0VolumeWriter<TImage>::StoredRange(float & minimum, float & maximum) const
{
  using StatisticsType = StatisticsImageFilter<ImageType>;
  typename StatisticsType::Pointer statistics = StatisticsType::New();
  statistics->SetInput(m_Input);
  statistics->Update();
  minimum = static_cast<float>(statistics->GetMinimum());
  maximum = static_cast<float>(statistics->GetMaximum());
  // With magnitudes stored, a range of -7..3 becomes 0..7 and -2..9 becomes 0..9. The maximum is
  // updated first, while minimum still holds the negative value.
  if (m_AbsoluteValue && minimum < 0.0f)
  {
    if (-minimum > maximum)
      maximum = -minimum;
    minimum = 0.0f;
  }
}

template <typename TImage>
void
IM0VolumeWriter<TImage>::InitHeader(VHeader &                 header,
                                    int                       bits,
                                    const std::vector<float> & locations,
                                    float                     minimum,
                                    float                     maximum) const
{
  const typename ImageType::SizeType    size = m_Input->GetBufferedRegion().GetSize();
  const typename ImageType::SpacingType spacing = m_Input->GetSpacing();
  // The casts to short rely on Write() having limited each extent to 32767. The slice spacing is
  // not passed on its own; it reaches the header only through the locations.
  if (VInitSceneHeader(&header, static_cast<short>(size[0]), static_cast<short>(size[1]), static_cast<short>(size[2]),
                       bits, static_cast<float>(spacing[0]), static_cast<float>(spacing[1]),
                       locations.data(), minimum, maximum, V_SCENE_BASIC) != V_OK)
    im0detail::ThrowWriteError(m_FileName, "not enough memory for the header");
}

template <typename TImage>
void
IM0VolumeWriter<TImage>::WriteVoxels(FILE * file, int bits) const
{
  // Converted a piece at a time, so that no second copy of the volume is needed.
  const size_t               pieceVoxels = size_t(1) << 16;
  std::vector<unsigned char> bytes;
  std::vector<uint16_t>      words;
  // Only the buffer for the chosen depth is sized. A double fills two 32-bit entries, so this one
  // holds 131072 of them for 65536 voxels.
  std::vector<uint32_t>      halves;
  if (bits == 8)
    bytes.resize(pieceVoxels);
  else if (bits == 16)
    words.resize(pieceVoxels);
  else
    halves.resize(2 * pieceVoxels);

  ImageRegionConstIterator<ImageType> it(m_Input, m_Input->GetBufferedRegion());
  size_t                              filled = 0;
  auto                                flush = [&]() {
    if (filled == 0)
      return;
    size_t put, wanted;
    if (bits == 8)
      put = distmap::writeItems(bytes.data(), 1, wanted = filled, file);
    else if (bits == 16)
      put = distmap::writeItems(words.data(), 2, wanted = filled, file);
    else
      put = distmap::writeItems(halves.data(), 4, wanted = 2 * filled, file);
    // Both numbers count items, not voxels: a full piece of doubles is 131072 items of 4 bytes. A
    // smaller count than asked for is taken as a failed write.
    if (put != wanted)
      im0detail::ThrowWriteError(m_FileName, std::string("the voxel data cannot be written (") +
                                               std::strerror(errno) + ")");
    filled = 0;
  };
  for (it.GoToBegin(); !it.IsAtEnd(); ++it)
  {
    double v = static_cast<double>(it.Get());
    if (m_AbsoluteValue && v < 0.0)
      v = -v;
    if (bits == 8)
      bytes[filled] = distmap::storedByte(v);
    else if (bits == 16)
      words[filled] = distmap::storedWord(v);
    else
      distmap::halvesOfDouble(v, &halves[2 * filled], &halves[2 * filled + 1]);
    if (++filled == pieceVoxels)
      flush();
  }
  // Writes the last, partly filled piece: 100000 voxels give one piece of 65536 in the loop and
  // 34464 here. After an exact multiple of 65536, filled is 0 and nothing is written.
  flush();
}

template <typename TImage>
void
IM0VolumeWriter<TImage>::Write()
{
  m_LastWriteFailed = false;
  // An uncommitted output that TakeOutput() did not collect is dropped here, so at most one is
  // ever pending.
  VOutputAbandon(m_Written);
  m_Written = nullptr;
  distmap::ensureEnvironment();
  if (!m_Input)
    im0detail::ThrowWriteError(m_FileName, "no image to write (SetInput was not called)");

  const typename ImageType::SizeType size = m_Input->GetBufferedRegion().GetSize();
  for (unsigned int k = 0; k < 3; ++k)
    if (size[k] < 1 || size[k] > 32767)
      im0detail::ThrowWriteError(m_FileName, "an image of " + std::to_string(size[0]) + " x " +
                                               std::to_string(size[1]) + " x " + std::to_string(size[2]) +
                                               " voxels cannot be stored as a scene");
  const std::vector<float> locations = SliceLocations(static_cast<short>(size[2]));
  float                    minimum = 0.0f, maximum = 0.0f;
  StoredRange(minimum, maximum);
  // Printed and flushed before the output is opened, so the line appears even when the file cannot
  // be created.
  std::printf("min=%.2f, max=%.2f \n", static_cast<double>(minimum), static_cast<double>(maximum));
  std::fflush(stdout);

  const int bits = distmap::chooseBitsPerVoxel(minimum, maximum, m_WriteDouble);
  VHeader   header;
  InitHeader(header, bits, locations, minimum, maximum);
  VHeaderGuard headerGuard{ header };
  // The first bit field of distmap's scenes is the voxel depth itself.
  header.scn.bit_fields[0] = static_cast<short>(bits);
  if (m_HasDomain)
  {
    float * domain = VReplaceItem(header.scn.domain, 12);
    if (!domain)
      im0detail::ThrowWriteError(m_FileName, "not enough memory for the header");
    std::memcpy(domain, m_Domain, sizeof(float) * 12);
    header.scn.domain_valid = 1;
  }

  im0detail::OutputFile out;
  out.output = VOutputOpen(m_FileName.c_str(), "wb");
  out.file = VOutputStream(out.output);
  if (!out.file)
  {
    // No call that changes errno may come between the failed open and this report.
    IM0ReportUncreatableOutput(m_FileName, errno);
    m_LastWriteFailed = true;
    return;
  }
  char      group[6] = "", element[6] = "";
  const int headerResult = VWriteRunHeader(out.file, &header, group, element);
  if (!VHeaderResultUsable(headerResult))
    im0detail::ThrowWriteError(m_FileName, "the header cannot be written (result " + std::to_string(headerResult) + ")");
  WriteVoxels(out.file, bits);

  VOutputFile * output = out.output;
  // The guard is emptied before the commit or hand-over; otherwise its destructor would abandon an
  // output it no longer owns.
  out.output = nullptr;
  out.file = nullptr;
  if (!m_CommitOnWrite)
  {
    m_Written = output;
    return;
  }
  // Cleared so that a commit failing without setting errno is not reported with the error of some
  // earlier call.
  errno = 0;
  if (VOutputCommit(output) != 0)
    im0detail::ThrowWriteError(m_FileName, std::string("the scene cannot be completed on close (") +
                                             std::strerror(errno) + ")");
}

template <typename TImage>
void
IM0VolumeWriter<TImage>::PrintSelf(std::ostream & os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "FileName: " << m_FileName << std::endl;
  os << indent << "Input: " << m_Input.GetPointer() << std::endl;
  os << indent << "AbsoluteValue: " << m_AbsoluteValue << std::endl;
  os << indent << "WriteDouble: " << m_WriteDouble << std::endl;
}

} // namespace itk

#endif
