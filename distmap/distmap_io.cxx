// The one translation unit that compiles the reader, the writer and the
// progress observer (the templates are instantiated here for the pixel
// types distmap uses, so that other units only include their declarations).
#include <iostream>
#include <string>
#include <typeinfo>

#include "itkFilterProgress.h"
#include "itkIM0VolumeReader.hxx"
#include "itkIM0VolumeWriter.hxx"
#include "itkProcessObject.h"

namespace itk {
template class IM0VolumeReader<unsigned char, Image<unsigned char, 3>>;
template class IM0VolumeWriter<Image<double, 3>>;
} // namespace itk

void
FilterProgress::Execute(itk::Object * caller, const itk::EventObject & event)
{
  this->Execute(static_cast<const itk::Object *>(caller), event);
}

void
FilterProgress::Execute(const itk::Object * caller, const itk::EventObject & event)
{
  // Exactly a ProgressEvent: events derived from it are not progress reports.
  if (typeid(event) != typeid(itk::ProgressEvent))
    return;
  const auto * process = dynamic_cast<const itk::ProcessObject *>(caller);
  if (!process)
    return;
  const int   percent = static_cast<int>(process->GetProgress() * 100 + 0.5);
  std::string line = std::string(process->GetNameOfClass()) + ": " + std::to_string(percent) + "%\n";
  std::cout << line << std::flush;
}
