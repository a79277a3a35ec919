// The import hash of an executable image: the MD5 of the normalised list of every function
// named in its import directory, "module.function" items joined by ",".
#pragma once

#include <stdint.h>

#include <istream>
#include <string>
#include <vector>

// Bytes "A" to "Z" lowered; every other byte, 0x80 and above included, unchanged.
std::string LowerAscii(const std::string& text);
// The module part of an item: lowered, with a last ".ocx", ".sys" or ".dll" cut off.
std::string NormaliseModuleName(const std::string& stored);
// The table that names a module's imports by ordinal, by its lowered stored name (extension
// included), and a table's name for an ordinal (null when it has none).
enum class OrdinalTableKind { None, Ws2_32, OleAut32 };
OrdinalTableKind OrdinalTableFor(const char* lowered, size_t length);
const char* OrdinalTableName(OrdinalTableKind table, uint16_t ordinal);
// The name a function imported by ordinal goes by: the ws2_32/wsock32 or oleaut32 table's,
// else "ord<n>". The module name is the one stored in the image, extension included.
std::string OrdinalName(const std::string& module, uint16_t ordinal);
// The hash text of the image in a binary stream, read as import_hash_scan reads it; false for a
// rejected image, one without an import directory, or any other failure. text is written only
// on success.
bool ImportHashOfStream(std::istream& file, std::string& text) noexcept;

// The in-process computation for a path in the thread's ANSI code page, and for a wide path
// (Windows only).
bool ComputeImportHash(const std::string& path, std::string& text);
bool ComputeImportHash(const std::wstring& path, std::string& text);
