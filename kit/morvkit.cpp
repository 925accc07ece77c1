// morvkit: the companion of morvport. Saves a portrait's colour table as a
// palette file for image editors, makes any picture into a portrait on a
// portrait's palette, and draws a palette's colour-group chart.
//
//   morvkit palette <GIF> <palette file>
//   morvkit fit <picture> --palette <GIF> --output <GIF> [options]
//   morvkit chart <GIF> <output GIF>
//
// Errors go to standard error, one line each, starting "morvkit: ". Status
// 0 on success, 1 when a file cannot be read, is refused or cannot be
// written, 2 for a command line it does not understand. Every file it
// writes is put in place whole, or the old one is left as it was.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agif.h"
#include "fit.h"
#include "group_chart.h"
#include "palette_files.h"
#include "picture.h"
#include "platform.h"
#include "portrait_file.h"

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

const char kHelp[] =
    "Usage: morvkit <command> [options]\n"
    "\n"
    "The companion of morvport: palette files, portraits from pictures and\n"
    "colour-group charts.\n"
    "\n"
    "Commands:\n"
    "  palette <GIF> <palette file> [--name NAME]\n"
    "      Save the GIF's colour table as a palette file for an image editor,\n"
    "      in the format its extension names: .gpl (GIMP, Inkscape, Krita),\n"
    "      .pal (JASC: Paint Shop Pro, Aseprite, Pro Motion, GraphicsGale) or\n"
    "      .act (Adobe). NAME titles a GIMP palette (default: the GIF's name).\n"
    "  fit <picture> --palette <GIF> --output <GIF> [--crop X,Y,SIZE]\n"
    "      [--dither | --no-dither] [--transparent N]\n"
    "      Make a PNG, JPEG or GIF picture into a 95 x 95 portrait whose colour\n"
    "      table is the 256 colours of the palette GIF, ready for morvport.\n"
    "      --crop    the square to take: its top-left corner and side, in\n"
    "                pixels (default: the largest square, centred)\n"
    "      --dither  spread each pixel's error to its neighbours: for\n"
    "                photographs (default: --no-dither, for drawings)\n"
    "      --transparent N  the index for transparent pixels (default: 0)\n"
    "  chart <GIF> <output GIF>\n"
    "      Draw the colour groups of the GIF's colour table, as the README's\n"
    "      chart shows them for the samples.\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help and exit\n"
    "  --version      show the version and exit\n"
    "\n"
    "Status: 0 done, 1 a file could not be read, was refused or could not be\n"
    "written, 2 a command line morvkit does not understand.\n";

int UsageError(const std::string &message) {
  platform::PrintText(stderr, "morvkit: %s\nTry 'morvkit --help'.\n", message.c_str());
  return kUsage;
}

int FileError(const char *name, const std::string &message) {
  platform::PrintText(stderr, "morvkit: %s: %s\n", name, message.c_str());
  return kFailed;
}

// The colour table a GIF's first image is shown with: its own, else the
// screen's. Only the descriptor is read: no pixel is decoded.
bool ReadColourTable(const char *path, gifpaltype *table, std::string *error) {
  gifglbltype *global = nullptr;
  FILE *fp = ReadGIF(&global, path);
  if (fp == nullptr) {
    *error = "is not a readable GIF file";
    return false;
  }
  gifimgtype *image = ReadImageDescriptor(global, fp);
  std::fclose(fp);
  const gifpaltype *found =
      image != nullptr && image->palette != nullptr ? image->palette : global->palette;
  if (found != nullptr) *table = *found;
  if (image != nullptr) {
    if (image->palette != global->palette) DeallocatePalette(image->palette);
    DeallocateImage(image);
  }
  DeallocateGlobal(global);
  if (found == nullptr) *error = "has no colour table";
  return found != nullptr;
}

int Put(const char *path, const std::string &bytes) {
  if (!platform::ReplaceFile(path, bytes.data(), bytes.size()))
    return FileError(path, "cannot be written");
  return 0;
}

int PutImage(const char *path, gifimgtype *image) {
  std::string bytes;
  const bool encoded = PortraitFileBytes(*image, &bytes);
  DeallocatePalette(image->palette);
  DeallocateImage(image);
  if (!encoded) return FileError(path, "cannot be written");
  return Put(path, bytes);
}

// The file's name without its folder and extension, for a palette's title.
std::string BaseName(const char *path) {
  std::string name = path;
  const size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  const size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return name;
}

// An unsigned decimal number of at most `max`, the whole of `text`.
bool Number(const std::string &text, uint64_t max, uint64_t *value) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > max) return false;
  *value = v;
  return true;
}

// The command's words: operands in order, and options with their values.
struct Words {
  std::vector<const char *> operands;
  std::vector<std::pair<std::string, const char *>> options;  // value null for a flag
};

// Splits argv from `first` on. `valued` names the options that take a
// value, given as "--name value" or "--name=value"; `short_names` maps a
// one-letter option to its long name.
bool Split(int argc, char **argv, int first, const std::vector<std::string> &valued,
           const std::vector<std::string> &flags,
           const std::vector<std::pair<char, std::string>> &short_names, Words *words,
           std::string *error) {
  bool only_operands = false;
  for (int i = first; i < argc; ++i) {
    std::string arg = argv[i];
    if (only_operands || arg.size() < 2 || arg[0] != '-') {
      words->operands.push_back(argv[i]);
      continue;
    }
    if (arg == "--") {
      only_operands = true;
      continue;
    }
    if (arg[1] != '-') {
      std::string name;
      for (const auto &s : short_names)
        if (arg.size() == 2 && arg[1] == s.first) name = "--" + s.second;
      if (name.empty()) {
        *error = "unknown option '" + arg + "'";
        return false;
      }
      arg = name;
    }
    std::string name = arg;
    const char *value = nullptr;
    const size_t equals = arg.find('=');
    if (equals != std::string::npos) {
      name = arg.substr(0, equals);
      value = argv[i] + equals + 1;  // a long option, so arg is argv[i] itself
    }
    bool takes_value = false, known = false;
    for (const std::string &v : valued)
      if (name == "--" + v) takes_value = known = true;
    for (const std::string &f : flags)
      if (name == "--" + f) known = true;
    if (!known) {
      *error = "unknown option '" + name + "'";
      return false;
    }
    if (takes_value && value == nullptr) {
      if (i + 1 >= argc) {
        *error = "option '" + name + "' needs a value";
        return false;
      }
      value = argv[++i];
    } else if (!takes_value && value != nullptr) {
      *error = "option '" + name + "' takes no value";
      return false;
    }
    words->options.push_back({name.substr(2), value});
  }
  return true;
}

int PaletteCommand(int argc, char **argv) {
  Words words;
  std::string error;
  if (!Split(argc, argv, 2, {"name"}, {}, {}, &words, &error)) return UsageError(error);
  if (words.operands.size() != 2)
    return UsageError("palette needs a GIF and a palette file to write");
  const char *gif = words.operands[0], *out = words.operands[1];
  std::string name = BaseName(gif);
  for (const auto &option : words.options) name = option.second;
  PaletteFormat format;
  if (!PaletteFormatFor(out, &format))
    return UsageError(std::string("cannot tell the palette format of '") + out +
                      "': name it .gpl, .pal or .act");
  gifpaltype table;
  if (!ReadColourTable(gif, &table, &error)) return FileError(gif, error);
  return Put(out, PaletteFileBytes(table, format, name.c_str()));
}

// X,Y,SIZE into values[0..2]: three numbers of at most a picture's side,
// the size at least 1.
bool ParseCrop(const char *crop, uint64_t values[3]) {
  std::string rest = crop;
  for (int i = 0; i < 3; ++i) {
    const size_t comma = i < 2 ? rest.find(',') : std::string::npos;
    if ((i < 2 && comma == std::string::npos) ||
        !Number(rest.substr(0, comma), kPictureMaxSide, &values[i]) || (i == 2 && values[i] == 0))
      return false;
    rest = i < 2 ? rest.substr(comma + 1) : "";
  }
  return true;
}

int FitCommand(int argc, char **argv) {
  Words words;
  std::string error;
  if (!Split(argc, argv, 2, {"palette", "output", "crop", "transparent"}, {"dither", "no-dither"},
             {{'o', "output"}, {'p', "palette"}}, &words, &error))
    return UsageError(error);
  if (words.operands.size() != 1) return UsageError("fit needs one picture");
  const char *picture_path = words.operands[0];
  const char *palette_path = nullptr, *output = nullptr, *crop = nullptr;
  FitOptions options;
  for (const auto &option : words.options) {
    const std::string &name = option.first;
    if (name == "palette") palette_path = option.second;
    if (name == "output") output = option.second;
    if (name == "crop") crop = option.second;
    if (name == "dither") options.dither = true;
    if (name == "no-dither") options.dither = false;
    if (name == "transparent") {
      uint64_t index;
      if (!Number(option.second, 255, &index))
        return UsageError(std::string("--transparent takes an index 0..255, not '") +
                          option.second + "'");
      options.transparent_index = uint8_t(index);
    }
  }
  if (palette_path == nullptr) return UsageError("fit needs --palette <GIF>");
  if (output == nullptr) return UsageError("fit needs --output <GIF>");
  uint64_t crop_values[3] = {0, 0, 0};
  if (crop != nullptr && !ParseCrop(crop, crop_values))
    return UsageError(std::string("--crop takes X,Y,SIZE in pixels, SIZE at least 1, not '") +
                      crop + "'");

  gifpaltype table;
  if (!ReadColourTable(palette_path, &table, &error)) return FileError(palette_path, error);
  if (table.totalcolors != 256)
    return FileError(palette_path, "has " + std::to_string(table.totalcolors) +
                                       " colours; a portrait's palette has 256");
  Picture picture;
  if (!ReadPicture(picture_path, &picture, &error)) return FileError(picture_path, error);
  if (crop != nullptr) {
    if (crop_values[0] + crop_values[2] > picture.width ||
        crop_values[1] + crop_values[2] > picture.height)
      return FileError(picture_path, "is " + std::to_string(picture.width) + " x " +
                                         std::to_string(picture.height) + " pixels: the square " +
                                         crop + " does not fit");
    options.crop_x = int32_t(crop_values[0]);
    options.crop_y = int32_t(crop_values[1]);
    options.crop_size = uint32_t(crop_values[2]);
  }
  gifimgtype *portrait =
      FitPortrait({picture.width, picture.height, picture.rgba.data()}, table, options);
  if (portrait == nullptr) return FileError(picture_path, "cannot be made into a portrait");
  return PutImage(output, portrait);
}

int ChartCommand(int argc, char **argv) {
  Words words;
  std::string error;
  if (!Split(argc, argv, 2, {}, {}, {}, &words, &error)) return UsageError(error);
  if (words.operands.size() != 2) return UsageError("chart needs a GIF and a GIF to write");
  gifpaltype table;
  if (!ReadColourTable(words.operands[0], &table, &error))
    return FileError(words.operands[0], error);
  gifimgtype *chart = DrawGroupChart(table);
  if (chart == nullptr) return FileError(words.operands[1], "cannot be drawn");
  return PutImage(words.operands[1], chart);
}

}  // namespace

int main(int argc, char **argv) {
  argv = platform::Utf8Arguments(argc, argv);
  // A hostile GIF's storage failure is an error to report, not an exit.
  ReturnOnStorageFailure(true);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) break;
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      platform::PrintText(stdout, "%s", kHelp);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      platform::PrintText(stdout, "morvkit %s\n", MORVPORT_VERSION);
      return 0;
    }
  }
  if (argc < 2) return UsageError("no command given: palette, fit or chart");
  const std::string command = argv[1];
  if (command == "palette") return PaletteCommand(argc, argv);
  if (command == "fit") return FitCommand(argc, argv);
  if (command == "chart") return ChartCommand(argc, argv);
  return UsageError("unknown command '" + command + "': palette, fit or chart");
}
