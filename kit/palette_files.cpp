// A colour table written as a GIMP, JASC or Adobe palette file, byte by
// byte as palette_files.h lays each out.
#include "palette_files.h"

#include <cctype>
#include <cstring>

namespace {

constexpr int kActEntries = 256;
constexpr uint16_t kActNoTransparent = 0xFFFF;

// A table claiming no entries, or more than it has, is written whole.
int EntryCount(const gifpaltype &palette) {
  return palette.totalcolors >= 1 && palette.totalcolors <= 256 ? palette.totalcolors : 256;
}

std::string Triple(const RGBtype &c) {
  return std::to_string(c.red) + ' ' + std::to_string(c.green) + ' ' + std::to_string(c.blue);
}

// A name is one line of the file: a line end in it would start a colour.
std::string OneLine(const char *name) {
  std::string line = name != nullptr ? name : "";
  for (char &c : line)
    if (c == '\n' || c == '\r') c = ' ';
  return line.empty() ? "morvport" : line;
}

std::string Gimp(const gifpaltype &palette, const char *name) {
  std::string out = "GIMP Palette\nName: " + OneLine(name) + "\nColumns: 16\n";
  for (int i = 0; i < EntryCount(palette); ++i)
    out += Triple(palette.color[i]) + "\tIndex " + std::to_string(i) + '\n';
  return out;
}

std::string Jasc(const gifpaltype &palette) {
  const int count = EntryCount(palette);
  std::string out = "JASC-PAL\r\n0100\r\n" + std::to_string(count) + "\r\n";
  for (int i = 0; i < count; ++i) out += Triple(palette.color[i]) + "\r\n";
  return out;
}

std::string Act(const gifpaltype &palette) {
  const int count = EntryCount(palette);
  std::string out;
  for (int i = 0; i < kActEntries; ++i) {
    // Entries past the count are written black, as the table must be whole.
    const RGBtype c = i < count ? palette.color[i] : RGBtype{0, 0, 0};
    out += char(c.red);
    out += char(c.green);
    out += char(c.blue);
  }
  if (count < kActEntries) {
    for (uint16_t field : {uint16_t(count), kActNoTransparent}) {
      out += char(field >> 8);
      out += char(field & 0xFF);
    }
  }
  return out;
}

}  // namespace

std::string PaletteFileBytes(const gifpaltype &palette, PaletteFormat format, const char *name) {
  switch (format) {
    case PaletteFormat::kGimp:
      return Gimp(palette, name);
    case PaletteFormat::kJasc:
      return Jasc(palette);
    case PaletteFormat::kAct:
      return Act(palette);
  }
  return {};
}

bool PaletteFormatFor(const char *filename, PaletteFormat *format) {
  const char *dot = std::strrchr(filename, '.');
  if (dot == nullptr || std::strchr(dot, '/') != nullptr || std::strchr(dot, '\\') != nullptr)
    return false;
  std::string extension;
  for (const char *c = dot + 1; *c != '\0'; ++c)
    extension += char(std::tolower(static_cast<unsigned char>(*c)));
  static const struct {
    const char *extension;
    PaletteFormat format;
  } kFormats[] = {
      {"gpl", PaletteFormat::kGimp}, {"pal", PaletteFormat::kJasc}, {"act", PaletteFormat::kAct}};
  for (const auto &f : kFormats)
    if (extension == f.extension) {
      *format = f.format;
      return true;
    }
  return false;
}
