/*
 * Errors are chains of immutable, shared nodes. Wrapping builds the joined text at once and links
 * the inner error, so reading the text needs only the outermost node. Codes are instead found by
 * walking inwards.
 */
#include "pkg/errs/errs.h"

namespace errs {

struct Error::Node {
  std::string text;
  std::error_code code;
  Error inner;
};

const std::string& Error::Text() const {
  // Text returns a reference, so the no-error case needs a string that outlives the call.
  static const std::string empty;
  return node_ ? node_->text : empty;
}

std::error_code Error::Code() const {
  for (const Node* n = node_.get(); n; n = n->inner.node_.get()) {
    if (n->code) return n->code;
  }
  return {};
}

bool Error::Is(std::error_code code) const {
  for (const Node* n = node_.get(); n; n = n->inner.node_.get()) {
    // Plain equality also compares categories; the condition test lets a system-category ETIMEDOUT
    // match std::errc::timed_out. Links without a code are skipped, so an empty code matches
    // nothing.
    if (n->code && (n->code == code || n->code == code.default_error_condition())) return true;
  }
  return false;
}

Error Error::Unwrap() const { return node_ ? node_->inner : Error(); }

Error New(std::string text) {
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(text), {}, {}}));
}

Error FromCode(std::error_code code, std::string text) {
  if (text.empty()) text = code.message();
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(text), code, {}}));
}

Error Wrap(std::string_view prefix, const Error& inner) {
  if (!inner) return {};
  std::string text(prefix);
  text += inner.Text();
  // The new link carries no code of its own, so Code and Is fall through to inner's.
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(text), {}, inner}));
}

namespace {
class CategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "errs"; }
  std::string message(int c) const override {
    switch (static_cast<errs::Code>(c)) {
      case Code::kEOF: return "EOF";
      case Code::kClosed: return "use of closed network connection";
    }
    return "unknown error";
  }
};
}  // namespace

const std::error_category& Category() {
  // Error categories compare by address, so every code must refer to this one instance.
  static const CategoryImpl c;
  return c;
}

std::error_code make_error_code(Code c) { return {static_cast<int>(c), Category()}; }

// The shared errors below are never destroyed: connection threads still use them while the
// process exits.
Error EndOfStream() {
  static const Error* e = new Error(FromCode(Code::kEOF));
  return *e;
}

Error Closed() {
  static const Error* e = new Error(FromCode(Code::kClosed));
  return *e;
}

Error Timeout() {
  static const Error* e =
      new Error(FromCode(std::make_error_code(std::errc::timed_out), "i/o timeout"));
  return *e;
}

}  // namespace errs
