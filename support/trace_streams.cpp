#include "support/trace_streams.h"

NullWBuffer::int_type NullWBuffer::overflow(int_type ch) {
  // Report success with the character itself; end-of-file would put the stream in a bad state.
  return traits_type::not_eof(ch);
}

std::streamsize NullWBuffer::xsputn(const char_type*, std::streamsize n) { return n; }

NullWStream::NullWStream() : std::wostream(nullptr) { rdbuf(&buffer_); }

NullBuffer::int_type NullBuffer::overflow(int_type ch) { return traits_type::not_eof(ch); }

std::streamsize NullBuffer::xsputn(const char_type*, std::streamsize n) { return n; }

NullStream::NullStream() : std::ostream(nullptr) { rdbuf(&buffer_); }

NullWStream g_TraceStartup;
NullWStream g_TraceLifecycle;
NullWStream g_TraceEngine;
NullWStream g_TraceIntake;
NullWStream g_TraceSpareW1;
NullWStream g_TraceSpareW2;
NullStream g_TraceSpareA1;
NullStream g_TraceSpareA2;
