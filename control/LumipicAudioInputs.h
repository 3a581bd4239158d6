// The desktop's sound inputs, as a recording with CaptureAudio set can take them.
#pragma once

#include "platform/public_header_begin.h"

#include <QString>
#include <memory>

// The inputs the desktop's sound server offers (the monitors of its outputs left out), as they
// were when this was made: making it asks the server, for a few seconds at most. Any thread.
class LUMIPIC_EXPORT TLumipicAudioInputs {
 public:
  TLumipicAudioInputs();
  ~TLumipicAudioInputs();
  TLumipicAudioInputs(const TLumipicAudioInputs& other);
  TLumipicAudioInputs& operator=(const TLumipicAudioInputs& other);

  int Count() const;
  // The server's name for input `index`, which TLumipic::setAudioInput takes, and the input
  // as the desktop shows it; empty for an index out of range.
  QString Name(int index) const;
  QString Description(int index) const;
  // The desktop's default input, or -1 when none is listed.
  int DefaultIndex() const;
  // Why none is listed (no sound server answered); empty when the server answered.
  QString Error() const;

 private:
  struct Data;
  std::unique_ptr<Data> data_;
};

#include "platform/public_header_end.h"
