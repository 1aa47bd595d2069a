// The buffer that both file backends read files into. Only they include this.
#pragma once

#include <cstddef>
#include <memory>

// A piece's worth of memory for one read of a file in pieces. Each thread makes its buffer once
// and reads every later file into the same memory, never filled or cleared: a check of many
// small files would otherwise spend its time making and zeroing buffers. A read started from
// within another one's consumer gets a buffer of its own.
class ReadBuffer {
 public:
  ReadBuffer();
  ~ReadBuffer();
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  char* data() const { return data_; }
  static constexpr std::size_t size = 256 << 10;

 private:
  std::unique_ptr<char[]> own_;  // only while the thread's buffer is taken
  char* data_ = nullptr;
};
