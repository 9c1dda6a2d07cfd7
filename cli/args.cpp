// args.cpp — the option scan and the debug form of the argument list.
#include "cli/args.hpp"

#include <cstdio>
#include <string_view>

namespace kestrune::cli {
namespace {

// Switches that take no value: the scan steps past each one alone, while any other option also
// takes the next argument. The help text's hint section names the same nine.
constexpr std::string_view kSwitches[] = {"-wcs",    "-log",     "-sip",     "-check",   "-debug",
                                          "-update", "-analyse", "-extract", "-annotate"};

bool is_switch(std::string_view a) {
  for (auto s : kSwitches)
    if (a == s) return true;
  return false;
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i,
// or -1 (i unchanged) for a malformed sequence: a stray or missing
// continuation byte, an overlong form, a surrogate or a value past U+10FFFF.
long next_code_point(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The sequence length comes from the lead byte's high bits: 0xC3 >> 5 is 6, so two bytes; 0xE2
  // >> 4 is 14, so three; 0xF0 >> 3 is 30, so four. Continuation bytes 0x80 to 0xBF and lead bytes
  // 0xF8 to 0xFF give 0.
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return -1;
  // Keeps the lead byte's payload bits: 0x7F >> 2 is 0x1F for two-byte forms, 0x0F for three-byte
  // forms and 0x07 for four-byte forms.
  long cp = len == 1 ? b : b & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (c & 0x3F);
  }
  // The smallest code point that each length may carry. C0 80 decodes to 0, which is below 0x80,
  // so it is rejected as overlong.
  constexpr long kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kShortest[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  i += len;
  return cp;
}

bool printable(long cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
  if (cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
      (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF)
    return false;
  return true;
}

}  // namespace

Args scan_args(std::span<const std::string> args) {
  Args out;
  // Counted over every argument before the scan, so an -f swallowed as another option's value
  // still sets has_f.
  for (const std::string& a : args) out.has_f = out.has_f || a == "-f";
  size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a.empty() || a[0] != '-' || is_switch(a)) {
      ++i;
      continue;
    }
    std::optional<std::string> value;
    // An option in last place gets no value, so -f a.fits -f leaves image empty again.
    if (i + 1 < args.size()) value = args[i + 1];
    if (a == "-f") out.image = value;
    if (a == "-o") out.out = value;
    if (out.info == InfoRequest::None && (a == "-h" || a == "--help")) out.info = InfoRequest::Help;
    if (out.info == InfoRequest::None && a == "--version") out.info = InfoRequest::Version;
    i += 2;
  }
  return out;
}

std::string debug_args(std::span<const std::string> args) {
  std::string out = "[";
  for (size_t n = 0; n < args.size(); ++n) {
    if (n > 0) out += ", ";
    out += '"';
    std::string_view s = args[n];
    for (size_t i = 0; i < s.size();) {
      size_t start = i;
      long cp = next_code_point(s, i);
      if (cp < 0) {  // not text: the byte itself, apart from the code points
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\x{%02x}", static_cast<unsigned char>(s[start]));
        out += buf;
        // Resumes at the very next byte, so one bad lead byte costs one escape: the bytes C3 28
        // show as \x{c3} followed by (.
        i = start + 1;
        continue;
      }
      switch (cp) {
        case '\\':
          out += "\\\\";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\n':
          out += "\\n";
          break;
        case 0:
          out += "\\0";
          break;
        default:
          if (printable(cp)) {
            // Printable code points keep their original bytes, multi-byte sequences included.
            out.append(s.substr(start, i - start));
          } else {
            char buf[32];
            std::snprintf(buf, sizeof buf, "\\u{%lx}", cp);
            out += buf;
          }
      }
    }
    out += '"';
  }
  out += "]";
  return out;
}

}  // namespace kestrune::cli
