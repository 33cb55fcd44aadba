// itkIM0VolumeReader.h - reads an IM0 scene into a 3-D ITK image of unsigned
// 8-bit pixels.
#ifndef itkIM0VolumeReader_h
#define itkIM0VolumeReader_h

#include <string>
#include <vector>

#include "itkImage.h"
#include "itkObject.h"
#include "itkObjectFactory.h"

namespace itk {

/** \class IM0VolumeReader
 * Fills an image that the caller created and handed over with SetImage from
 * the IM0 scene named by SetFileName: size (columns, rows, slices), spacing
 * (xypixsz[0], xypixsz[1], loc_of_subscenes[1] - loc_of_subscenes[0]; 1 for
 * a scene of one slice), origin 0 and identity direction. Pixels are
 * converted to 8 bits: 1-bit voxels to 0/1, 8-bit as they are, 16-bit to
 * their low 8 bits, 64-bit doubles truncated (saturated) to 32 bits and then
 * cut to their low 8 bits, every other depth to 0.
 *
 * The header's domain and slice locations are kept (GetDomain,
 * GetSliceLocations) so that the outputs can be placed where the input lies.
 *
 * Not a pipeline source: Read() does the work when called. The image is
 * shared with the caller through its smart pointer.
 *
 * Read() throws itk::ExceptionObject, with a one-line description naming the
 * file, when the file cannot be opened, when the header is not a readable
 * 3-D scene (any header result other than 0, 106 and 107, including a
 * missing item the reader uses), when the extents are not positive, when
 * memory runs out or when the voxel data are shorter than the header says.
 * The image is left untouched in those cases.
 */
template <typename TPixel, typename TImage>
class IM0VolumeReader : public Object
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(IM0VolumeReader);

  using Self = IM0VolumeReader;
  using Superclass = Object;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;
  using PixelType = TPixel;
  using ImageType = TImage;
  using ImagePointer = typename ImageType::Pointer;

  itkNewMacro(Self);
  itkTypeMacro(IM0VolumeReader, Object);

  virtual void
  SetFileName(const std::string & fileName)
  {
    this->SetFileName(fileName.c_str());
  }

  /** A name equal to the current one changes nothing; null stores "". */
  virtual void
  SetFileName(const char * fileName);

  virtual void
  SetImage(ImageType * image);

  const char *
  GetFileName() const
  {
    return m_FileName.c_str();
  }

  /** Reads the file into the image set by SetImage. */
  void
  Read();

  /** Where the scene last read lies in space: its domain (origin, then the
   * three axis vectors) when the header gives one, and its slice locations,
   * for the writer to put into the outputs. */
  bool
  GetDomain(float domain[12]) const
  {
    for (int k = 0; k < 12 && m_HasDomain; ++k)
      domain[k] = m_Domain[k];
    return m_HasDomain;
  }
  const std::vector<float> &
  GetSliceLocations() const
  {
    return m_SliceLocations;
  }

  /** When given, Read() also fills `labels` with every voxel's whole value
   * (1-bit voxels 0/1, 8 and 16 bits as they are, 64-bit doubles truncated
   * (saturated) to 32 bits and then cut to their low 16 bits). */
  void
  SetLabels(std::vector<uint16_t> * labels)
  {
    m_Labels = labels;
  }

  /** Columns, rows and slices of the scene last read. */
  const int *
  GetSize() const
  {
    return m_Size;
  }

protected:
  IM0VolumeReader() = default;
  ~IM0VolumeReader() override = default;

  void
  PrintSelf(std::ostream & os, Indent indent) const override;

private:
  int          m_Size[3]{ 0, 0, 0 };
  std::string  m_FileName;
  ImagePointer m_Image;
  bool               m_HasDomain{ false };
  float              m_Domain[12]{};
  std::vector<float> m_SliceLocations;
  std::vector<uint16_t> * m_Labels = nullptr;
};

extern template class IM0VolumeReader<unsigned char, Image<unsigned char, 3>>;

} // namespace itk

#endif
