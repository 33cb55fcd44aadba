// itkIM0VolumeWriter.h - writes a 3-D ITK image of double pixels as an IM0
// scene.
#ifndef itkIM0VolumeWriter_h
#define itkIM0VolumeWriter_h

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "itkImage.h"
#include "itkObject.h"
#include "itkObjectFactory.h"
#include "vheader.h"
#include "voutput.h"

namespace itk {

/** Reports an output that cannot be created (error: the errno of the
 * attempt) as IM0VolumeWriter::Write() does, on standard error. */
inline void
IM0ReportUncreatableOutput(const std::string & fileName, int error)
{
  std::cerr << "Could not open output file!" << std::endl;
  std::cerr << fileName << ": " << std::strerror(error) << std::endl;
}

/** 0 when Write() will be able to create fileName, else the errno of the
 * attempt: the writer's temporary beside it is created and removed again,
 * for a caller that checks its outputs before the work rather than after. */
inline int
IM0OutputCreationError(const std::string & fileName)
{
  VOutputFile * probe = VOutputOpen(fileName.c_str(), "wb");
  if (!probe)
    return errno != 0 ? errno : EIO;
  VOutputAbandon(probe);
  return 0;
}

/** \class IM0VolumeWriter
 * Writes the buffered region of the input image as a fresh 3-D scene: size
 * and spacing from the image, the domain and slice locations given with
 * SetPlacement (without them no domain and slice locations 0, dz, 2 dz, ...
 * accumulated in single precision), the value range from a StatisticsImageFilter, and
 * 8 bits per voxel when that range lies within 0..255, else 16 (64 with
 * SetWriteDouble, the doubles themselves). Stored values are the pixels
 * truncated toward zero, saturated to 32 bits, then cut to their low 8 or
 * 16 bits; with SetAbsoluteValue negative pixels are stored as their
 * magnitude. Prints "min=..., max=... " before writing.
 *
 * Not a pipeline object: Write() does the work when called, and the writer
 * may be used again with another input and file name.
 *
 * An output that cannot be created is reported as "Could not open output
 * file!" on standard error; Write() then returns normally and
 * GetLastWriteFailed() is true, so that a caller can go on and still report
 * the failure in its status. A failed header write, data write or close
 * throws itk::ExceptionObject naming the file.
 */
template <typename TImage>
class IM0VolumeWriter : public Object
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(IM0VolumeWriter);

  using Self = IM0VolumeWriter;
  using Superclass = Object;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;
  using ImageType = TImage;
  using ImagePointer = typename ImageType::Pointer;

  itkNewMacro(Self);
  itkTypeMacro(IM0VolumeWriter, Object);

  virtual void
  SetInput(ImageType * image);

  virtual void
  SetFileName(const std::string & fileName)
  {
    this->SetFileName(fileName.c_str());
  }

  /** A name equal to the current one changes nothing; null stores "". */
  virtual void
  SetFileName(const char * fileName);

  /** Store negative pixels as their magnitude (off by default). */
  virtual void
  SetAbsoluteValue(bool on)
  {
    m_AbsoluteValue = on;
  }

  /** Store 64-bit doubles instead of 8 or 16 bits (off by default). */
  virtual void
  SetWriteDouble(bool on)
  {
    m_WriteDouble = on;
  }

  /** Where the scene lies in space: a domain of 12 values (origin, then the
   * three axis vectors) written into the header, or none when null; and the
   * slice locations, used when there is one for each slice of the input
   * (otherwise 0, dz, 2 dz, ...). */
  virtual void
  SetPlacement(const float * domain, const std::vector<float> & locations)
  {
    m_HasDomain = domain != nullptr;
    for (int k = 0; k < 12; ++k)
      m_Domain[k] = domain ? domain[k] : 0.0f;
    m_SliceLocations = locations;
  }

  const char *
  GetFileName() const
  {
    return m_FileName.c_str();
  }

  /** Writes the input image to the named file. */
  void
  Write();

  /** With off, Write() leaves the written file uncommitted for TakeOutput,
   * so that a caller commits several outputs in one step (on by default). */
  virtual void
  SetCommitOnWrite(bool on)
  {
    m_CommitOnWrite = on;
  }

  /** The output the last Write() left uncommitted, now the caller's to
   * commit or abandon (voutput.h); null when there is none. */
  VOutputFile *
  TakeOutput()
  {
    VOutputFile * taken = m_Written;
    m_Written = nullptr;
    return taken;
  }

  /** True when the last Write() could not create its output file. */
  bool
  GetLastWriteFailed() const
  {
    return m_LastWriteFailed;
  }

protected:
  IM0VolumeWriter() = default;
  ~IM0VolumeWriter() override { VOutputAbandon(m_Written); }

  void
  PrintSelf(std::ostream & os, Indent indent) const override;

private:
  // The steps of Write: the slice locations (those set, else nz slices
  // spacing[2] apart from 0, accumulated in single precision); the range of
  // the values as stored; the scene header of the image; the voxels in the
  // scene's depth, written to `file` a piece at a time.
  std::vector<float>
  SliceLocations(short nz) const;
  void
  StoredRange(float & minimum, float & maximum) const;
  void
  InitHeader(VHeader & header, int bits, const std::vector<float> & locations, float minimum, float maximum) const;
  void
  WriteVoxels(FILE * file, int bits) const;

  std::string  m_FileName;
  ImagePointer m_Input;
  bool         m_AbsoluteValue{ false };
  bool         m_WriteDouble{ false };
  bool         m_LastWriteFailed{ false };
  bool         m_CommitOnWrite{ true };
  VOutputFile * m_Written{ nullptr };
  bool               m_HasDomain{ false };
  float              m_Domain[12]{};
  std::vector<float> m_SliceLocations;
};

extern template class IM0VolumeWriter<Image<double, 3>>;

} // namespace itk

#endif
