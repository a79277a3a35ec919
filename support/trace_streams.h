// Diagnostic trace streams. Trace lines are composed in full and then discarded: the buffers
// below keep nothing and always report success, so an insertion never fails or throws.
#pragma once

#include <ostream>
#include <streambuf>

template <typename Char>
class DiscardingBuffer : public std::basic_streambuf<Char> {
 protected:
  using typename std::basic_streambuf<Char>::int_type;
  using typename std::basic_streambuf<Char>::traits_type;
  // Success with the character itself; end-of-file would put the stream in a bad state.
  int_type overflow(int_type ch) override { return traits_type::not_eof(ch); }
  std::streamsize xsputn(const Char*, std::streamsize n) override { return n; }
};

template <typename Char>
class DiscardingStream : public std::basic_ostream<Char> {
 public:
  DiscardingStream() : std::basic_ostream<Char>(nullptr) { this->rdbuf(&buffer_); }

 private:
  DiscardingBuffer<Char> buffer_;
};

using NullWBuffer = DiscardingBuffer<wchar_t>;
using NullWStream = DiscardingStream<wchar_t>;
using NullBuffer = DiscardingBuffer<char>;
using NullStream = DiscardingStream<char>;

// Module-wide streams, alive from module load to unload.
extern NullWStream g_TraceStartup;    // common start-up and process enumeration
extern NullWStream g_TraceLifecycle;  // Init and Uninit
extern NullWStream g_TraceEngine;     // the process tree
extern NullWStream g_TraceIntake;     // event intake and record assembly
extern NullWStream g_TraceSpareW1;    // never written
extern NullWStream g_TraceSpareW2;    // never written
extern NullStream g_TraceSpareA1;     // never written
extern NullStream g_TraceSpareA2;     // never written
