/*
 * Loads a scene file into an ITK image in stages: check the header, load the voxels as stored,
 * allocate an image, convert into it, and only then pass region, spacing and buffer to the
 * caller's image. Read() drives free helper functions that share one ReadResources, which holds
 * the open scene and the raw buffer, and a SceneGeometry that sizes every later step. Problems the
 * helpers detect leave as ExceptionObject. SetImage has to come before Read(), and the members
 * describing the scene are replaced only once conversion is done.
 */
#ifndef itkIM0VolumeReader_hxx
#define itkIM0VolumeReader_hxx

#include "itkIM0VolumeReader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>

#include "distmap_environment.h"
#include "vprogram.h"
#include "im0_file.h"
#include "im0_voxels.h"
#include "itkImageRegionIterator.h"
#include "vheader.h"
#include "vscene.h"

namespace itk {

namespace im0detail {

// Owns what Read() opens and allocates, so that every way out releases it.
struct ReadResources
{
  VInputScene     input;
  // Comes from malloc, hence the free in the destructor; it stays null for a scene without data,
  // which free accepts.
  unsigned char * voxels = nullptr;

  ~ReadResources() { std::free(voxels); }
};

[[noreturn]] inline void
ThrowReadError(const std::string & fileName, const std::string & problem)
{
  throw ExceptionObject(__FILE__, __LINE__, fileName + ": " + problem, "IM0VolumeReader::Read");
}

// Opens the scene and checks its header; a failure throws with the line
// that names the file and the problem.
inline void
OpenScene(ReadResources & res, const std::string & fileName)
{
  // Only a file that did not open ends here; one that opened with a faulty header goes on, and
  // sceneHeaderProblem judges its result.
  if (res.input.open(fileName.c_str()) == VInputScene::NOT_OPENED)
    ThrowReadError(fileName, std::string("cannot open the scene file (") + std::strerror(res.input.openError()) + ")");
  // A hint takes precedence over this phrase and is thrown as it stands, without the prefix
  // ThrowReadError adds.
  const std::string problem =
    distmap::sceneHeaderProblem(res.input.result(), res.input.header(), res.input.group(), res.input.element());
  // A file of another format, or dictionaries missing: the line says so and what mends it.
  if (const char * hint = res.input.hint())
    throw ExceptionObject(__FILE__, __LINE__, hint, "IM0VolumeReader::Read");
  if (!problem.empty())
    ThrowReadError(fileName, problem);
}

// Reads the scene's voxel data as stored into res.voxels (nothing for a
// scene without data) and closes the file.
inline void
ReadVoxelData(ReadResources & res, const distmap::SceneGeometry & geometry, const std::string & fileName)
{
  // Each factor is widened before multiplying, because 2048 x 2048 x 1024 is already 2^32 and
  // would overflow an int.
  const size_t volume = static_cast<size_t>(geometry.columns) * static_cast<size_t>(geometry.rows) *
                        static_cast<size_t>(geometry.slices);
  const size_t dataBytes = distmap::sceneDataBytes(geometry);
  // For an unsupported depth the size is 0, so voxels stays null and UnpackVoxels fills the pixels
  // with zeros instead.
  if (dataBytes > 0)
  {
    const int located = VLocateData(res.input.stream(), 0);
    if (located != 0)
      ThrowReadError(fileName, "the voxel data cannot be located (result " + std::to_string(located) + ")");
    res.voxels = static_cast<unsigned char *>(std::malloc(dataBytes));
    if (!res.voxels)
      ThrowReadError(fileName, "not enough memory for the voxel data (" + std::to_string(dataBytes) + " bytes)");
    // The item size follows the stored units: bytes for 1 and 8 bits, one 2-byte item per 16-bit
    // voxel, two 4-byte halves per 64-bit voxel. Ten 64-bit voxels are thus 20 items, or 80 bytes,
    // and itemSize times items has to equal dataBytes, the size of the buffer.
    int    itemSize = 1;
    size_t items = dataBytes;
    switch (geometry.bitsPerVoxel)
    {
      case 16:
        itemSize = 2;
        items = volume;
        break;
      case 64:
        itemSize = 4;
        items = 2 * volume;
        break;
      default:
        break;
    }
    const size_t got = distmap::readItems(res.voxels, itemSize, items, res.input.stream());
    if (got != items)
      ThrowReadError(fileName, "voxel data shorter than the header says (" + std::to_string(got) + " of " +
                                 std::to_string(items) + " items)");
  }
  // Only the stream is closed; Read() still takes the domain and slice locations from the header
  // held by res.input.
  res.input.closeStream();
}

// A fresh image of the scene's size and spacing, its buffer allocated; a
// spacing ITK cannot take or a failed allocation throws.
template <typename ImageType>
typename ImageType::Pointer
AllocateImage(const distmap::SceneGeometry & geometry, const std::string & fileName)
{
  typename ImageType::IndexType   start;
  typename ImageType::SizeType    size;
  typename ImageType::SpacingType spacing;
  start.Fill(0);
  size[0] = static_cast<size_t>(geometry.columns);
  size[1] = static_cast<size_t>(geometry.rows);
  size[2] = static_cast<size_t>(geometry.slices);
  for (unsigned int k = 0; k < 3; ++k)
    spacing[k] = geometry.spacing[k];

  typename ImageType::Pointer filled = ImageType::New();
  filled->SetRegions(typename ImageType::RegionType(start, size));
  try
  {
    filled->SetSpacing(spacing);
  }
  catch (const ExceptionObject &)
  {
    // ITK takes no zero spacing (two slices at the same location, or a
    // pixel size of 0).
    std::ostringstream text;
    text << "voxel spacing " << spacing[0] << " x " << spacing[1] << " x " << spacing[2]
         << " cannot be used (a spacing of 0)";
    ThrowReadError(fileName, text.str());
  }
  const std::string tooLarge = "not enough memory for an image of " + std::to_string(size[0]) + " x " +
                               std::to_string(size[1]) + " x " + std::to_string(size[2]) + " voxels";
  // Two handlers are needed because ITK reports a failed pixel buffer with its own
  // MemoryAllocationError, which does not derive from std::bad_alloc.
  try
  {
    // Called without asking for initialisation, so the pixels are undefined until UnpackVoxels has
    // written every one of them.
    filled->Allocate();
  }
  catch (const std::bad_alloc &)
  {
    ThrowReadError(fileName, tooLarge);
  }
  catch (const MemoryAllocationError &)
  {
    ThrowReadError(fileName, tooLarge);
  }
  return filled;
}

// The stored voxels as one byte each into pixels and, when labels is given,
// as the stored 16-bit values into *labels.
inline void
UnpackVoxels(const unsigned char *          voxels,
             const distmap::SceneGeometry & geometry,
             unsigned char *                pixels,
             std::vector<uint16_t> *        labels)
{
  const size_t columns = static_cast<size_t>(geometry.columns);
  const size_t rows = static_cast<size_t>(geometry.rows);
  const size_t slices = static_cast<size_t>(geometry.slices);
  const size_t volume = columns * rows * slices;
  if (labels)
  {
    // Zeros remain for depths without a branch below; 1-bit scenes are filled at the end of the
    // function.
    labels->assign(volume, 0);
    if (geometry.bitsPerVoxel == 16)
      std::memcpy(labels->data(), voxels, 2 * volume);
    else if (geometry.bitsPerVoxel == 8)
      std::copy(voxels, voxels + volume, labels->begin());
    else if (geometry.bitsPerVoxel == 64)
      for (size_t i = 0; i < volume; ++i)
      {
        // The buffer's malloc alignment suits 32-bit access. A stored 70000.0 gives the label
        // 70000 - 65536 = 4464, and -1.5 truncates to -1 and gives 65535.
        const auto * halves = reinterpret_cast<const uint32_t *>(voxels);
        (*labels)[i] = distmap::storedWord(distmap::doubleFromHalves(halves[2 * i], halves[2 * i + 1]));
      }
  }
  // Pixels keep only 8 bits where labels keep 16: a 16-bit voxel of 300 becomes pixel 44 while its
  // label stays 300.
  switch (geometry.bitsPerVoxel)
  {
    case 1:
      distmap::unpackBitSlices(voxels, columns, rows, slices, pixels);
      break;
    case 8:
      std::memcpy(pixels, voxels, volume);
      break;
    case 16:
      distmap::lowBytesOf16(reinterpret_cast<const uint16_t *>(voxels), volume, pixels);
      break;
    case 64:
      distmap::bytesFromDoubleHalves(reinterpret_cast<const uint32_t *>(voxels), volume, pixels);
      break;
    default:
      std::memset(pixels, 0, volume);
      break;
  }
  // Has to follow the switch, since the 0/1 bytes copied here exist only after unpackBitSlices has
  // run.
  if (labels && geometry.bitsPerVoxel == 1)
    std::copy(pixels, pixels + volume, labels->begin());
}

} // namespace im0detail

template <typename TPixel, typename TImage>
void
IM0VolumeReader<TPixel, TImage>::SetFileName(const char * fileName)
{
  // Null is tested first because comparing a std::string with a null pointer is undefined; a null
  // name therefore always reaches Modified().
  if (fileName && m_FileName == fileName)
    return;
  m_FileName = fileName ? fileName : "";
  this->Modified();
}

template <typename TPixel, typename TImage>
void
IM0VolumeReader<TPixel, TImage>::SetImage(ImageType * image)
{
  if (m_Image.GetPointer() == image)
    return;
  // The smart pointer takes a reference to the new image and drops the one to the old.
  m_Image = image;
  this->Modified();
}

template <typename TPixel, typename TImage>
void
IM0VolumeReader<TPixel, TImage>::Read()
{
  // Has to come before OpenScene, so that the fallback environment is in place when the scene is
  // opened.
  distmap::ensureEnvironment();
  if (!m_Image)
    im0detail::ThrowReadError(m_FileName, "no image to fill (SetImage was not called)");

  im0detail::ReadResources res;
  im0detail::OpenScene(res, m_FileName);
  // Refers into res.input, so it is valid only while res lives.
  const VHeader &                header = res.input.header();
  const distmap::SceneGeometry geometry = distmap::sceneGeometry(header);
  im0detail::ReadVoxelData(res, geometry, m_FileName);

  // Filled into a fresh image first, so that a failure leaves the caller's
  // image as it was.
  typename ImageType::Pointer filled = im0detail::AllocateImage<ImageType>(geometry, m_FileName);
  // Labels go straight into the caller's vector, in the same order as the pixels.
  im0detail::UnpackVoxels(res.voxels, geometry, filled->GetBufferPointer(), m_Labels);
  // Frees the raw copy as soon as it is converted; the null keeps ~ReadResources from freeing it a
  // second time.
  std::free(res.voxels);
  res.voxels = nullptr;

  // Needs both the flag and the pointer; without a domain the array is zeroed, so nothing from an
  // earlier Read() lingers.
  m_HasDomain = header.scn.domain_valid && header.scn.domain;
  for (int k = 0; k < 12; ++k)
    m_Domain[k] = m_HasDomain ? header.scn.domain[k] : 0.0f;
  // In bounds because sceneHeaderProblem has required one location per slice.
  m_SliceLocations.assign(header.scn.loc_of_subscenes,
                          header.scn.loc_of_subscenes + static_cast<size_t>(geometry.slices));

  m_Size[0] = geometry.columns;
  m_Size[1] = geometry.rows;
  m_Size[2] = geometry.slices;

  m_Image->SetRegions(filled->GetLargestPossibleRegion());
  m_Image->SetSpacing(filled->GetSpacing());
  // The buffer is shared by reference count, not copied, and outlives `filled`; the regions set
  // above have to describe this same buffer.
  m_Image->SetPixelContainer(filled->GetPixelContainer());
}

template <typename TPixel, typename TImage>
void
IM0VolumeReader<TPixel, TImage>::PrintSelf(std::ostream & os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "FileName: " << m_FileName << std::endl;
  os << indent << "Size: " << m_Size[0] << " " << m_Size[1] << " " << m_Size[2] << std::endl;
  // Prints the address only, not the image's contents.
  os << indent << "Image: " << m_Image.GetPointer() << std::endl;
}

} // namespace itk

#endif
