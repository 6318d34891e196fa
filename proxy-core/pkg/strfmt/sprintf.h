/*
 * Sprintf copies plain text and cuts out each directive from the percent sign to its verb letter.
 * appendArg walks the argument pack to the one whose turn it is, and appendValue renders it by its
 * C++ type, so the verb shapes the output but never decides how an argument is read from memory.
 */
#pragma once
// printf-style formatting over typed C++ values: %s and %v take any value with a text form,
// %d/%x/%f and friends take numbers, %% is a literal percent sign. A verb without an argument
// renders as "%!v(MISSING)" and surplus arguments are ignored, so a bad format never crashes.
#include <concepts>
#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace strfmt {

namespace detail {

template <class T>
void appendValue(std::string& out, std::string_view directive, const T& v) {
  using D = std::decay_t<T>;
  const char verb = directive.back();
  // bool comes before the arithmetic branch because it is an arithmetic type too and would print
  // as 1 or 0.
  if constexpr (std::is_same_v<D, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<D>) {
    std::string s(directive);
    if (verb == 's' || verb == 'v') {
      s.back() = std::is_floating_point_v<D> ? 'g' : 'd';
    }
    char buf[64];
    if constexpr (std::is_floating_point_v<D>) {
      if (s.back() == 'd') s.back() = 'g';
      std::snprintf(buf, sizeof buf, s.c_str(), static_cast<double>(v));
    } else if constexpr (std::is_signed_v<D>) {
      // The value is widened to long long, so the directive must say so: "%05d" becomes "%05lld".
      s.insert(s.size() - 1, "ll");
      std::snprintf(buf, sizeof buf, s.c_str(), static_cast<long long>(v));
    } else {
      // With %v, 7u goes from 'v' to 'd' to 'u' and is printed by "%llu".
      if (s.back() == 'd') s.back() = 'u';
      s.insert(s.size() - 1, "ll");
      std::snprintf(buf, sizeof buf, s.c_str(), static_cast<unsigned long long>(v));
    }
    out += buf;
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    out += std::string_view(v);
  } else {
    std::ostringstream os;
    os << v;
    out += os.str();
  }
}

// Ends the recursion when the pack runs out. It must stand before the template below, which would
// not find it otherwise.
inline void appendArg(std::string& out, std::string_view directive, std::size_t) {
  out += "%!";
  out += directive.back();
  out += "(MISSING)";
}

template <class T, class... Rest>
void appendArg(std::string& out, std::string_view directive, std::size_t index, const T& first,
               const Rest&... rest) {
  if (index == 0) {
    appendValue(out, directive, first);
  } else {
    appendArg(out, directive, index - 1, rest...);
  }
}

inline bool isVerb(char c) {
  return std::string_view("sdvfgeExXuioqc").find(c) != std::string_view::npos;
}

}  // namespace detail

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  std::string out;
  out.reserve(format.size() + 16 * sizeof...(Args));
  std::size_t argIndex = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // Flags, width and precision are whatever lies before the first verb letter; in "%.2f" j stops
    // at the f.
    std::size_t j = i + 1;
    while (j < format.size() && !detail::isVerb(format[j])) ++j;
    // No verb follows, so the rest of the format is kept as plain text.
    if (j >= format.size()) {
      out.append(format.substr(i));
      break;
    }
    detail::appendArg(out, format.substr(i, j - i + 1), argIndex++, args...);
    i = j;
  }
  return out;
}

}  // namespace strfmt
