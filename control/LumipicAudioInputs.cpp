/*
 * Lists the sound inputs once, in the default constructor, and answers from that stored result, so
 * a later change of devices shows only after constructing a fresh list.
 */
#include "control/LumipicAudioInputs.h"

#include <vector>

#include "platform/audio/audio_source.h"

struct TLumipicAudioInputs::Data {
  std::vector<AudioInput> inputs;
  QString error;
};

TLumipicAudioInputs::TLumipicAudioInputs() : data_(std::make_unique<Data>()) {
  CaptureFailure failure;
  data_->inputs = ListAudioInputs(&failure);
  data_->error = failure.text;
}

// Defaulted here because unique_ptr needs the complete Data to delete it.
TLumipicAudioInputs::~TLumipicAudioInputs() = default;

// Copies the Data itself, so assigning to one object later leaves the other unchanged.
TLumipicAudioInputs::TLumipicAudioInputs(const TLumipicAudioInputs& other)
    : data_(std::make_unique<Data>(*other.data_)) {}

TLumipicAudioInputs& TLumipicAudioInputs::operator=(const TLumipicAudioInputs& other) {
  if (this != &other) *data_ = *other.data_;
  return *this;
}

int TLumipicAudioInputs::Count() const { return int(data_->inputs.size()); }

QString TLumipicAudioInputs::Name(int index) const {
  // With two inputs, both 2 and -1 give a null string, so DefaultIndex's -1 may be passed in.
  if (index < 0 || index >= Count()) return {};
  return QString::fromStdString(data_->inputs[std::size_t(index)].name);
}

QString TLumipicAudioInputs::Description(int index) const {
  if (index < 0 || index >= Count()) return {};
  return data_->inputs[std::size_t(index)].description;
}

int TLumipicAudioInputs::DefaultIndex() const {
  // The first flagged input wins.
  for (int i = 0; i < Count(); ++i) {
    if (data_->inputs[std::size_t(i)].isDefault) return i;
  }
  return -1;
}

QString TLumipicAudioInputs::Error() const { return data_->error; }
