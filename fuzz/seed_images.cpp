// Writes the seed corpus of the digest fuzzers: small images from the test fixture builder,
// copies of the real images named on the command line, and a few messages for MD5.
//   seed_images PE_DIR MD5_DIR [REAL_IMAGE...]
#include <stdio.h>

#include <fstream>
#include <sstream>
#include <string>

#include "digests/pe_builder.h"

namespace {

// Binary mode keeps the image bytes from newline translation. The directory must exist already,
// since ofstream creates only the file.
void Write(const std::string& dir, const std::string& name, const std::string& bytes) {
  std::ofstream out(dir + "/" + name, std::ios::binary);
  out << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string pe_dir = argv[1], md5_dir = argv[2];
  using fixture::PeBuilder;
  const std::vector<fixture::ImportModule> imports = {
      {"KERNEL32.dll", {{"ExitProcess", 0x11A}, {"GetLastError", 2}}},
      {"OLEAUT32.dll", {{"", 2}, {"", 444}}},
      {"WS2_32.dll", {{"", 23}, {"WSAStartup", 0}}},
  };
  for (bool plus : {false, true}) {
    const std::string kind = plus ? "pe32plus" : "pe32";
    PeBuilder b(plus);
    b.AddSection(std::string(0x40, '\x90'));
    b.AddImports(imports);
    Write(pe_dir, kind + "-imports", b.Build());

    PeBuilder iat_only(plus);
    iat_only.AddImports(imports, true);
    Write(pe_dir, kind + "-iat-only", iat_only.Build());

    PeBuilder terminator(plus);
    terminator.AddImports({});
    Write(pe_dir, kind + "-terminator", terminator.Build());

    PeBuilder tiny(plus);
    tiny.section_alignment = tiny.file_alignment = 0x200;
    tiny.AddImports({{"a.dll", {{"F", 0}}}});
    Write(pe_dir, kind + "-tiny-alignment", tiny.Build());
  }
  for (int i = 3; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) continue;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // The whole path goes into the name with its slashes flattened, so "/opt/a.dll" is stored as
    // "real_opt_a.dll" directly in PE_DIR.
    std::string name = argv[i];
    for (char& c : name)
      if (c == '/') c = '_';
    Write(pe_dir, "real" + name, bytes.str());
  }
  // MD5 seeds follow md5_fuzz's layout: a count, that many chunk sizes, the message. Here three
  // sizes 1, 2, 5 repeat over 18 message bytes.
  Write(md5_dir, "abc", std::string("\x03\x01\x02\x05", 4) + "abc message digest");
  // Sizes 63 and 65 fall one short of and one past MD5's 64-byte block.
  Write(md5_dir, "blocks", std::string("\x02\x3f\x41", 3) + std::string(300, 'q'));
  // The explicit length 2 keeps the zero byte, which would otherwise end the literal. A lone size
  // of 0 drives the fuzzer's finish-in-one-go branch.
  Write(md5_dir, "zeros", std::string("\x01\x00", 2) + std::string(130, 'z'));
  return 0;
}
