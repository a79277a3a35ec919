// Records copied out of the tree flat: the numbers of each record and the texts a query needs,
// all in buffers that stay with the object. A query that reuses one allocates nothing per
// record while it holds the tree lock, once the buffers have grown to its chains.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "engine/process_item.h"

// The record's texts, in the order of the record.
enum class TextField : uint8_t {
  Path,
  CommandLine,
  WorkDirectory,
  SignName,
  Hash,
  ImpHash,
  FileCreationTime,
  FileChangeTime,
  CreationTime,
  ParentPath,
  ParentCommandLine,
  ParentSignName,
  ParentHash,
};
inline constexpr size_t kTextFieldCount = 13;

// Which texts a copy takes: none (only the numbers), those of a ProcessEntry, those of the
// JSON document (the record's own nine), or every one (a ProcessDetail).
enum class TextSet : uint8_t { None, Entry, Own, All };

class FlatChain {
 public:
  struct Record {
    uint32_t ProcessId;
    uint32_t ParentProcessId;
    uint64_t ProcessUid;
    uint64_t ParentProcessUid;
    uint64_t ProcessFileSize;
    uint32_t Offset[kTextFieldCount];  // into the character buffer; texts not taken are empty
    uint32_t Length[kTextFieldCount];
  };

  explicit FlatChain(TextSet texts = TextSet::All) : texts_(texts) {}

  // Forgets the records, keeps the buffers; a buffer grown past `keepChars` is given back.
  void Clear(size_t keepChars = size_t{1} << 20);
  void SetTexts(TextSet texts) { texts_ = texts; }
  // Copies the record's numbers and the texts of the set. May throw std::bad_alloc; the
  // records appended before stay.
  void Append(const ProcessItem& item);
  void Reserve(size_t records, size_t chars);

  size_t Size() const { return records_.size(); }
  bool Empty() const { return records_.empty(); }
  const Record& operator[](size_t i) const { return records_[i]; }
  const wchar_t* Text(size_t i, TextField f) const { return chars_.data() + records_[i].Offset[Index(f)]; }
  size_t Length(size_t i, TextField f) const { return records_[i].Length[Index(f)]; }

 private:
  static size_t Index(TextField f) { return static_cast<size_t>(f); }
  TextSet texts_;
  std::vector<Record> records_;
  std::vector<wchar_t> chars_;
};
