// Diagnostic trace streams. Trace lines are composed in full and then discarded: the buffers
// below keep nothing and always report success, so an insertion never fails or throws.
#pragma once

#include <ostream>
#include <streambuf>

class NullWBuffer : public std::wstreambuf {
 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char_type* s, std::streamsize n) override;
};

class NullWStream : public std::wostream {
 public:
  NullWStream();

 private:
  NullWBuffer buffer_;
};

class NullBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char_type* s, std::streamsize n) override;
};

class NullStream : public std::ostream {
 public:
  NullStream();

 private:
  NullBuffer buffer_;
};

// Module-wide streams, alive from module load to unload.
extern NullWStream g_TraceStartup;    // common start-up and process enumeration
extern NullWStream g_TraceLifecycle;  // Init and Uninit
extern NullWStream g_TraceEngine;     // the process tree
extern NullWStream g_TraceIntake;     // event intake and record assembly
extern NullWStream g_TraceSpareW1;    // never written
extern NullWStream g_TraceSpareW2;    // never written
extern NullStream g_TraceSpareA1;     // never written
extern NullStream g_TraceSpareA2;     // never written
