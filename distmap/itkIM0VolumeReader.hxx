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
  unsigned char * voxels = nullptr;

  ~ReadResources() { std::free(voxels); }
};

[[noreturn]] inline void
ThrowReadError(const std::string & fileName, const std::string & problem)
{
  throw ExceptionObject(__FILE__, __LINE__, fileName + ": " + problem, "IM0VolumeReader::Read");
}

} // namespace im0detail

template <typename TPixel, typename TImage>
void
IM0VolumeReader<TPixel, TImage>::SetFileName(const char * fileName)
{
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
  m_Image = image;
  this->Modified();
}

template <typename TPixel, typename TImage>
void
IM0VolumeReader<TPixel, TImage>::Read()
{
  distmap::ensureEnvironment();
  if (!m_Image)
    im0detail::ThrowReadError(m_FileName, "no image to fill (SetImage was not called)");

  im0detail::ReadResources res;
  if (res.input.open(m_FileName.c_str()) == VInputScene::NOT_OPENED)
    im0detail::ThrowReadError(m_FileName,
                              std::string("cannot open the scene file (") + std::strerror(res.input.openError()) + ")");
  const VHeader & header = res.input.header();
  const std::string problem =
    distmap::sceneHeaderProblem(res.input.result(), header, res.input.group(), res.input.element());
  // A file of another format, or dictionaries missing: the line says so and what mends it.
  if (const char * hint = res.input.hint())
    throw ExceptionObject(__FILE__, __LINE__, hint, "IM0VolumeReader::Read");
  if (!problem.empty())
    im0detail::ThrowReadError(m_FileName, problem);

  const distmap::SceneGeometry geometry = distmap::sceneGeometry(header);
  const size_t columns = static_cast<size_t>(geometry.columns);
  const size_t rows = static_cast<size_t>(geometry.rows);
  const size_t slices = static_cast<size_t>(geometry.slices);
  const size_t sliceSize = columns * rows;
  const size_t volume = sliceSize * slices;
  const size_t dataBytes = distmap::sceneDataBytes(geometry);

  if (dataBytes > 0)
  {
    const int located = VLocateData(res.input.stream(), 0);
    if (located != 0)
      im0detail::ThrowReadError(m_FileName, "the voxel data cannot be located (result " +
                                              std::to_string(located) + ")");
    res.voxels = static_cast<unsigned char *>(std::malloc(dataBytes));
    if (!res.voxels)
      im0detail::ThrowReadError(m_FileName, "not enough memory for the voxel data (" +
                                              std::to_string(dataBytes) + " bytes)");
    int          itemSize = 1;
    size_t       items = dataBytes;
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
      im0detail::ThrowReadError(m_FileName, "voxel data shorter than the header says (" + std::to_string(got) +
                                              " of " + std::to_string(items) + " items)");
  }
  res.input.closeStream();

  typename ImageType::IndexType  start;
  typename ImageType::SizeType   size;
  typename ImageType::SpacingType spacing;
  start.Fill(0);
  size[0] = columns;
  size[1] = rows;
  size[2] = slices;
  for (unsigned int k = 0; k < 3; ++k)
    spacing[k] = geometry.spacing[k];
  typename ImageType::RegionType region(start, size);

  // Allocate into a fresh image first, so that a failure leaves the
  // caller's image as it was.
  typename ImageType::Pointer filled = ImageType::New();
  filled->SetRegions(region);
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
    im0detail::ThrowReadError(m_FileName, text.str());
  }
  try
  {
    filled->Allocate();
  }
  catch (const std::bad_alloc &)
  {
    im0detail::ThrowReadError(m_FileName, "not enough memory for an image of " + std::to_string(columns) + " x " +
                                            std::to_string(rows) + " x " + std::to_string(slices) + " voxels");
  }
  catch (const MemoryAllocationError &)
  {
    im0detail::ThrowReadError(m_FileName, "not enough memory for an image of " + std::to_string(columns) + " x " +
                                            std::to_string(rows) + " x " + std::to_string(slices) + " voxels");
  }

  unsigned char * pixels = filled->GetBufferPointer();
  if (m_Labels)
  {
    std::vector<uint16_t> & labels = *m_Labels;
    labels.assign(volume, 0);
    if (geometry.bitsPerVoxel == 16)
      std::memcpy(labels.data(), res.voxels, 2 * volume);
    else if (geometry.bitsPerVoxel == 8)
      std::copy(res.voxels, res.voxels + volume, labels.begin());
    else if (geometry.bitsPerVoxel == 64)
      for (size_t i = 0; i < volume; ++i)
      {
        const auto * halves = reinterpret_cast<const uint32_t *>(res.voxels);
        labels[i] = distmap::storedWord(distmap::doubleFromHalves(halves[2 * i], halves[2 * i + 1]));
      }
  }
  switch (geometry.bitsPerVoxel)
  {
    case 1:
      distmap::unpackBitSlices(res.voxels, columns, rows, slices, pixels);
      break;
    case 8:
      std::memcpy(pixels, res.voxels, volume);
      break;
    case 16:
      distmap::lowBytesOf16(reinterpret_cast<const uint16_t *>(res.voxels), volume, pixels);
      break;
    case 64:
      distmap::bytesFromDoubleHalves(reinterpret_cast<const uint32_t *>(res.voxels), volume, pixels);
      break;
    default:
      std::memset(pixels, 0, volume);
      break;
  }
  std::free(res.voxels);
  res.voxels = nullptr;
  if (m_Labels && geometry.bitsPerVoxel == 1)
    std::copy(pixels, pixels + volume, m_Labels->begin());

  m_HasDomain = header.scn.domain_valid && header.scn.domain;
  for (int k = 0; k < 12; ++k)
    m_Domain[k] = m_HasDomain ? header.scn.domain[k] : 0.0f;
  m_SliceLocations.assign(header.scn.loc_of_subscenes, header.scn.loc_of_subscenes + slices);

  m_Size[0] = geometry.columns;
  m_Size[1] = geometry.rows;
  m_Size[2] = geometry.slices;

  m_Image->SetRegions(region);
  m_Image->SetSpacing(spacing);
  m_Image->SetPixelContainer(filled->GetPixelContainer());
}

template <typename TPixel, typename TImage>
void
IM0VolumeReader<TPixel, TImage>::PrintSelf(std::ostream & os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "FileName: " << m_FileName << std::endl;
  os << indent << "Size: " << m_Size[0] << " " << m_Size[1] << " " << m_Size[2] << std::endl;
  os << indent << "Image: " << m_Image.GetPointer() << std::endl;
}

} // namespace itk

#endif
