// How the digest readers borrow a caller's stream.
#pragma once

#include <istream>

namespace pe {

// The stream never throws while the reader works on it; afterwards its exception mask and
// position are as they were, whichever way the reader leaves.
class StreamDiscipline {
 public:
  explicit StreamDiscipline(std::istream& file)
      : file_(file), mask_(file.exceptions()), state_(file.rdstate()) {
    file_.exceptions(std::ios::goodbit);
    position_ = file_.tellg();
  }
  ~StreamDiscipline() {
    try {
      if (position_ != std::streampos(-1)) {
        file_.clear();
        file_.seekg(position_);
      }
      file_.clear(state_ | (file_.rdstate() & std::ios::badbit));
      file_.exceptions(mask_);
    } catch (...) {
      // The caller's mask asked for an exception on a state the caller already had.
    }
  }
  StreamDiscipline(const StreamDiscipline&) = delete;
  StreamDiscipline& operator=(const StreamDiscipline&) = delete;

 private:
  std::istream& file_;
  std::ios::iostate mask_;
  std::ios::iostate state_;
  std::streampos position_;
};

}  // namespace pe
