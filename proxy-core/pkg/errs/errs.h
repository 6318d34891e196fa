#pragma once
// Errors as values with an "outer: inner" chain of texts. Every layer of the proxy core returns
// one of these and adds its own prefix; callers that need the cause (a time-out, the end of a
// stream, a closed connection) ask the chain instead of parsing the text.
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

namespace errs {

class Error {
 public:
  Error() = default;  // no error

  explicit operator bool() const { return node_ != nullptr; }

  // The whole chain as one text; empty when there is no error.
  const std::string& Text() const;
  // The code of this link, or of the nearest inner link that has one; empty when none does.
  std::error_code Code() const;
  // Whether any link carries a code equal (or equivalent) to the given one.
  bool Is(std::error_code code) const;
  bool Is(std::errc code) const { return Is(std::make_error_code(code)); }
  // The wrapped error; none for a leaf.
  Error Unwrap() const;

  friend std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.Text(); }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  friend Error New(std::string text);
  friend Error FromCode(std::error_code code, std::string text);
  friend Error Wrap(std::string_view prefix, const Error& inner);

  std::shared_ptr<const Node> node_;
};

// A leaf error with a text and no code.
Error New(std::string text);
// A leaf error carrying a code; its text is the code's message unless one is given.
Error FromCode(std::error_code code, std::string text = {});
// Puts prefix in front of inner's text and keeps inner in the chain (the usual form is
// Wrap("连接服务器失败: ", err)). Wrapping no error gives no error.
Error Wrap(std::string_view prefix, const Error& inner);

// Causes shared by every connection, with the texts a network stack usually gives them.
const std::error_category& Category();
enum class Code { kEOF = 1, kClosed = 2 };
std::error_code make_error_code(Code c);

Error EndOfStream();      // "EOF": the peer ended the stream
Error Closed();           // "use of closed network connection"
Error Timeout();          // "i/o timeout" (std::errc::timed_out)
inline bool IsEOF(const Error& e) { return e.Is(make_error_code(Code::kEOF)); }
inline bool IsClosed(const Error& e) { return e.Is(make_error_code(Code::kClosed)); }
inline bool IsTimeout(const Error& e) { return e.Is(std::errc::timed_out); }

}  // namespace errs

template <>
struct std::is_error_code_enum<errs::Code> : std::true_type {};
