// Reads what a trace stream was given during a test: swaps the stream's buffer for a
// capturing one and puts the discarding buffer back at the end.
#pragma once

#include <ostream>
#include <sstream>
#include <string>

class TraceCapture {
 public:
  explicit TraceCapture(std::wostream& stream) : stream_(stream), previous_(stream.rdbuf(&buffer_)) {}
  ~TraceCapture() { stream_.rdbuf(previous_); }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  std::wstring Text() const { return buffer_.str(); }
  void Clear() { buffer_.str(std::wstring()); }
  bool Contains(const std::wstring& piece) const { return Text().find(piece) != std::wstring::npos; }

 private:
  std::wostream& stream_;
  std::wstringbuf buffer_;
  std::wstreambuf* previous_;
};
