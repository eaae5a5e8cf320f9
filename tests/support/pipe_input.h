// A LineReader over a pipe that a background thread fills with a fixed text and then
// closes: the way tests feed answers to questions that read standard input.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "console/line_reader.h"

namespace ostrel::testing {

class PipeInput {
 public:
  explicit PipeInput(std::string input);
  ~PipeInput();
  PipeInput(const PipeInput&) = delete;
  PipeInput& operator=(const PipeInput&) = delete;

  LineReader& reader() { return *reader_; }

 private:
  int readFd_ = -1;
  std::thread writer_;
  std::unique_ptr<LineReader> reader_;
};

}  // namespace ostrel::testing
