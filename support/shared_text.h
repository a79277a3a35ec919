// An immutable UTF-16 text whose copies share one counted body: copying a text, or a record
// full of them, allocates nothing, and a copy keeps its body alive whatever happens to the
// text it was copied from. The empty text has no body at all. Counts change atomically, so
// copies of one text may be taken and dropped on any number of threads at once; a text object
// itself is not to be assigned on one thread while another reads it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace vex {

class SharedText {
 public:
  SharedText() noexcept = default;
  SharedText(const wchar_t* text) : body_(Make(text, text ? std::char_traits<wchar_t>::length(text) : 0)) {}
  SharedText(const wchar_t* text, size_t length) : body_(Make(text, length)) {}
  SharedText(const std::wstring& text) : body_(Make(text.data(), text.size())) {}
  explicit SharedText(std::wstring_view text) : body_(Make(text.data(), text.size())) {}

  SharedText(const SharedText& other) noexcept : body_(other.body_) { Retain(body_); }
  SharedText(SharedText&& other) noexcept : body_(other.body_) { other.body_ = nullptr; }
  ~SharedText() { Release(body_); }

  SharedText& operator=(const SharedText& other) noexcept {
    Retain(other.body_);  // first: other may be this text's only other holder
    Release(body_);
    body_ = other.body_;
    return *this;
  }
  SharedText& operator=(SharedText&& other) noexcept {
    if (this != &other) {
      Release(body_);
      body_ = other.body_;
      other.body_ = nullptr;
    }
    return *this;
  }
  // A new text is made before the old one is let go: a failed allocation leaves this as it was.
  SharedText& operator=(const wchar_t* text) { return Replace(SharedText(text)); }
  SharedText& operator=(const std::wstring& text) { return Replace(SharedText(text)); }
  SharedText& operator=(std::wstring_view text) { return Replace(SharedText(text)); }

  size_t size() const noexcept { return body_ ? body_->size : 0; }
  size_t length() const noexcept { return size(); }
  bool empty() const noexcept { return body_ == nullptr; }
  // Always zero-terminated.
  const wchar_t* c_str() const noexcept { return body_ ? Chars(body_) : kNothing; }
  const wchar_t* data() const noexcept { return c_str(); }
  const wchar_t* begin() const noexcept { return c_str(); }
  const wchar_t* end() const noexcept { return c_str() + size(); }
  wchar_t operator[](size_t i) const noexcept { return c_str()[i]; }

  std::wstring_view view() const noexcept { return std::wstring_view(c_str(), size()); }
  operator std::wstring_view() const noexcept { return view(); }
  std::wstring str() const { return std::wstring(c_str(), size()); }

  void clear() noexcept {
    Release(body_);
    body_ = nullptr;
  }
  void swap(SharedText& other) noexcept {
    Body* b = body_;
    body_ = other.body_;
    other.body_ = b;
  }
  // True when both hold the same body (or both are empty): one allocation serves them.
  bool SharesBodyWith(const SharedText& other) const noexcept { return body_ == other.body_; }

  friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
    return a.body_ == b.body_ || a.view() == b.view();
  }
  friend bool operator==(const SharedText& a, std::wstring_view b) noexcept { return a.view() == b; }
  friend bool operator==(std::wstring_view a, const SharedText& b) noexcept { return a == b.view(); }
  friend bool operator==(const SharedText& a, const std::wstring& b) noexcept { return a.view() == b; }
  friend bool operator==(const std::wstring& a, const SharedText& b) noexcept { return b.view() == a; }
  friend bool operator==(const SharedText& a, const wchar_t* b) noexcept { return a.view() == b; }
  friend bool operator==(const wchar_t* a, const SharedText& b) noexcept { return b.view() == a; }
  template <typename T>
  friend bool operator!=(const SharedText& a, const T& b) noexcept(noexcept(a == b)) {
    return !(a == b);
  }
  template <typename T, typename = std::enable_if_t<!std::is_same_v<T, SharedText>>>
  friend bool operator!=(const T& a, const SharedText& b) noexcept(noexcept(b == a)) {
    return !(b == a);
  }
  friend bool operator<(const SharedText& a, const SharedText& b) noexcept { return a.view() < b.view(); }

  template <typename Traits>
  friend std::basic_ostream<wchar_t, Traits>& operator<<(std::basic_ostream<wchar_t, Traits>& out,
                                                         const SharedText& text) {
    return out << text.view();
  }
  // Test output: ASCII as it is, anything else as \x{...}.
  friend void PrintTo(const SharedText& text, std::ostream* out) {
    *out << "L\"";
    for (wchar_t c : text) {
      if (c >= 0x20 && c < 0x7f && c != L'"' && c != L'\\')
        *out << static_cast<char>(c);
      else
        *out << "\\x{" << std::hex << static_cast<unsigned>(c) << std::dec << "}";
    }
    *out << "\"";
  }

 private:
  // One address for every empty text (two evaluations of L"" need not give the same one), so
  // an empty text's begin and end always meet.
  static constexpr wchar_t kNothing[1] = {L'\0'};

  // The characters follow the header, zero-terminated.
  struct Body {
    std::atomic<uint32_t> refs;
    uint32_t size;
  };
  static_assert(sizeof(Body) % alignof(wchar_t) == 0, "characters follow the header");

  static const wchar_t* Chars(const Body* b) noexcept {
    return reinterpret_cast<const wchar_t*>(reinterpret_cast<const char*>(b) + sizeof(Body));
  }
  // Plain operator new, so texts come from wherever the module's allocations do.
  static Body* Make(const wchar_t* text, size_t length) {
    if (length == 0) return nullptr;
    if (length > (SIZE_MAX - sizeof(Body)) / sizeof(wchar_t) - 1 || length > UINT32_MAX)
      throw std::length_error("text too long");
    void* block = ::operator new(sizeof(Body) + (length + 1) * sizeof(wchar_t));
    Body* b = new (block) Body;
    b->refs.store(1, std::memory_order_relaxed);
    b->size = static_cast<uint32_t>(length);
    wchar_t* chars = reinterpret_cast<wchar_t*>(static_cast<char*>(block) + sizeof(Body));
    std::char_traits<wchar_t>::copy(chars, text, length);
    chars[length] = L'\0';
    return b;
  }
  static void Retain(Body* b) noexcept {
    if (b) b->refs.fetch_add(1, std::memory_order_relaxed);
  }
  // The last holder's release sees every other holder's reads done before it frees.
  static void Release(Body* b) noexcept {
    if (b && b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      b->~Body();
      ::operator delete(static_cast<void*>(b));
    }
  }
  SharedText& Replace(SharedText&& fresh) noexcept {
    swap(fresh);
    return *this;
  }

  Body* body_ = nullptr;
};

}  // namespace vex
