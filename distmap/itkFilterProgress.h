// itkFilterProgress.h - the progress observer of distmap.
#ifndef itkFilterProgress_h
#define itkFilterProgress_h

#include "itkCommand.h"

/** \class FilterProgress
 * Observer for ProgressEvent: each event writes one line
 * "<class name of the caller>: <percent>%" on standard output, the percent
 * being the caller's progress times 100, rounded by adding 0.5 and
 * truncating. Events of every other type, and callers that are not process
 * objects, are ignored. Each line is written in one piece, so lines from
 * filter threads do not interleave.
 */
class FilterProgress : public itk::Command
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(FilterProgress);

  using Self = FilterProgress;
  using Superclass = itk::Command;
  using Pointer = itk::SmartPointer<Self>;

  itkNewMacro(Self);
  itkTypeMacro(FilterProgress, Command);

  void
  Execute(itk::Object * caller, const itk::EventObject & event) override;

  void
  Execute(const itk::Object * caller, const itk::EventObject & event) override;

protected:
  FilterProgress() = default;
  ~FilterProgress() override = default;
};

#endif
